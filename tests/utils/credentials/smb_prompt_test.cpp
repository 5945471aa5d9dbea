// The SMB login prompt flow against smbd with a user share; the window is a
// scripted fake that answers the login dialog.
#include "utils/credentials/smb_prompt.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/download/downloader.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "utils/credentials/credential_manager.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::count_of;
using test::SmbTestServer;
using test::TempDir;

using test::LogCapture;

// The window: answers the login dialog from a script and records each showing.
class ScriptedGui : public GuiInstance, public SmbAuthPrompter {
 public:
  // One record per call, pushed before the fake fails or answers, so a showing that throws is
  // still counted.
  struct Shown {
    std::string source_name;
    int attempt;
    int max_attempts;
  };
  bool has_main_window() const override { return true; }
  // The order matters: record the call, throw if told to, then answer. With an empty script it
  // returns a value-initialised result, because front() on an empty deque is undefined behaviour.
  SmbAuthDialogResult request_smb_credentials(const std::string& source_name, int attempt,
                                              int max_attempts) override {
    shown.push_back({source_name, attempt, max_attempts});
    if (fail) throw std::runtime_error("Таймаут ожидания UI-диалога (180.0 сек)");
    if (answers.empty()) return {};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // Used up from front to back, one per dialog. A failing showing leaves the script untouched.
  std::deque<SmbAuthDialogResult> answers;
  std::vector<Shown> shown;
  bool fail = false;
};

// RIGHT carries the test server's own account. WRONG keeps that user name and changes only the
// password, so a refusal can only come from the password.
const SmbAuthDialogResult RIGHT{SmbTestServer::USER, SmbTestServer::PASSWORD};
const SmbAuthDialogResult WRONG{SmbTestServer::USER, "not-the-password"};

// Each test starts with one source, the password-protected "user" share, and calls fetch() as
// often as its story needs. The scripted window, the decline flag and the source list live on
// between those calls.
class SmbPrompt : public testing::Test {
 protected:
  // A skip here leaves out the test body, but TearDown still runs. The same relative path gets
  // different text on each share, so the downloaded content tells which share served it.
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << "smbd test server unavailable: " << server_.error();
    set_cancel_operation(false);
    hooks_ = net_.hooks();
    // The process-wide slot now points at a member of this fixture, so TearDown has to clear it
    // before the fixture is destroyed.
    set_gui_instance(&gui_);
    reset_smb_auth_dialog_declined();
    server_.put(server_.user_dir() / "dist/f.tgz", "user share file");
    server_.put(server_.guest_dir() / "dist/f.tgz", "guest share file");
  }
  void TearDown() override {
    reset_smb_auth_dialog_declined();
    set_gui_instance(nullptr);
    set_cancel_operation(false);
  }

  // The name built here, such as "SMB user", is what the log lines show. The path "dist" plus the
  // file name "f.tgz" leads to the dist/f.tgz that SetUp puts on both shares.
  static Json smb_source(const std::string& id, const std::string& share, int priority) {
    return {{"id", id},
            {"name", "SMB " + share},
            {"type", "smb"},
            {"priority", priority},
            {"params", {{"server", "127.0.0.1"}, {"share", share}, {"path", "dist"}}}};
  }

  // Runs one whole download with a new downloader and overwrites *log, so counts taken from the
  // log cover the latest call only. The namespace scope is a local and therefore lasts until the
  // download has ended.
  ComponentDownloadResult fetch(std::string* log, std::optional<EnabledSources> enabled = std::nullopt) {
    SmbTestServer::NetnsScope in_ns(server_);
    EXPECT_TRUE(in_ns.ok());
    UniversalDownloader downloader(net_.settings());
    LogCapture capture;
    auto r = download_component_with_smb_gui(downloader, Json{{"file_name", "f.tgz"}}, "tovrix", dir_ / "out/f.tgz",
                                             nullptr, enabled, hooks_);
    *log = capture.finish();
    return r;
  }

  SmbTestServer server_;
  // Declared before net_, whose initialiser already uses its path; members are built in
  // declaration order.
  TempDir dir_;
  test::LoopbackDownloads net_{dir_.path()};
  CredentialManager& store_ = net_.store;
  ComponentDownloadHooks hooks_;
  // The assignment fills net_.globals and yields a reference to it, so later edits through
  // globals_ change the list net_ holds. CancelDeclinesUntilReset relies on this when it adds a
  // source after hooks_ was made.
  Json& globals_ = net_.globals = Json::array({smb_source("smb_main", "user", 1)});
  ScriptedGui gui_;
};

TEST_F(SmbPrompt, RightAnswerOnFirstDialogSucceedsAndIsStored) {
  gui_.answers = {RIGHT};
  std::string log;
  auto r = fetch(&log);
  ASSERT_TRUE(r.ok) << log;
  EXPECT_EQ(TempDir::read(*r.path), "user share file");
  ASSERT_EQ(gui_.shown.size(), 1u);
  // The dialog gets this general label, not the configured name "SMB user" seen in the log.
  EXPECT_EQ(gui_.shown[0].source_name, "SMB источник");
  EXPECT_EQ(gui_.shown[0].attempt, 1);
  EXPECT_EQ(gui_.shown[0].max_attempts, 3);
  // One pass is refused before the dialog and one succeeds after it. Both say 1/1, because the
  // dialog's count of three is separate from the download's own attempts.
  EXPECT_EQ(count_of(log, "[INFO] Попытка скачивания 1/1 из SMB user"), 2u);

  // A path that was never downloaded still finds the login: the entry is kept per server, not per
  // share.
  auto stored = store_.get_credentials_for_source("smb://127.0.0.1/anything");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username.value_or(""), SmbTestServer::USER);
  EXPECT_EQ(stored->password.value_or(""), SmbTestServer::PASSWORD);
  EXPECT_TRUE(store_.load_credentials()["credentials"].contains("smb://127.0.0.1"));
  // Comparing the whole file also proves that nothing else was written to it.
  EXPECT_EQ(TempDir::read(dir_ / "home/.smbcredentials"),
            std::string("username=") + SmbTestServer::USER + "\npassword=" + SmbTestServer::PASSWORD + "\n");
  EXPECT_EQ(log.find(SmbTestServer::PASSWORD), std::string::npos);
}

// Passes run to one more than the dialogs: one before the first dialog, then one after each
// answer, so 3 + 1 = 4.
TEST_F(SmbPrompt, ThreeWrongAnswersThenOneQuietPass) {
  gui_.answers = {WRONG, WRONG, WRONG};
  std::string log;
  auto r = fetch(&log);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(gui_.shown.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gui_.shown[i].attempt, i + 1);
  EXPECT_NE(log.find("[ERROR] Ошибка SMB авторизации при скачивании: Ошибка авторизации SMB"), std::string::npos);
  // Three interactive passes and exactly one quiet one after the ERROR line.
  EXPECT_EQ(count_of(log, "[INFO] Попытка скачивания"), 4u);
  // Cutting the log at the error line leaves only the passes that come after the dialogs are used
  // up.
  const auto error_at = log.find("[ERROR] Ошибка SMB авторизации при скачивании");
  EXPECT_EQ(count_of(log.substr(error_at), "[INFO] Попытка скачивания"), 1u);
  // Four passes are refused but the per-source warning appears once, so the interactive passes do
  // not write it.
  EXPECT_EQ(count_of(log, "[WARNING] Ошибка авторизации при скачивании из SMB user: Ошибка авторизации SMB"), 1u);
  // Running out of attempts is not a cancel, so a later download may ask again.
  EXPECT_FALSE(_is_smb_auth_dialog_declined());
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

TEST_F(SmbPrompt, CancelDeclinesUntilReset) {
  // A user name without a password counts as a cancel.
  gui_.answers = {SmbAuthDialogResult{SmbTestServer::USER, std::nullopt}};
  std::string log;
  EXPECT_FALSE(fetch(&log).ok);
  EXPECT_EQ(gui_.shown.size(), 1u);
  EXPECT_TRUE(_is_smb_auth_dialog_declined());
  EXPECT_NE(log.find("[INFO] SMB авторизация отменена: дальше в этой сессии диалог не показываем, пробуем все "
                     "источники без интерактива"),
            std::string::npos);
  // One pass led to the cancelled dialog and one ran without it.
  EXPECT_EQ(count_of(log, "[INFO] Попытка скачивания"), 2u);

  // While declined: no dialog; the refusing source is logged and the next one serves.
  globals_.push_back(smb_source("smb_guest", "guest", 2));
  // The guest source has priority 2 against 1 for the user share, so the refusing source is tried
  // first and its warning can be checked.
  auto r = fetch(&log);
  ASSERT_TRUE(r.ok) << log;
  EXPECT_EQ(TempDir::read(*r.path), "guest share file");
  EXPECT_EQ(gui_.shown.size(), 1u);
  EXPECT_NE(log.find("[WARNING] Ошибка авторизации при скачивании из SMB user"), std::string::npos);

  // A new installation resets the flag: the dialog comes back.
  reset_smb_auth_dialog_declined();
  EXPECT_FALSE(_is_smb_auth_dialog_declined());
  // Index 1 is the guest source. With it gone only the user share is left, so success depends on
  // the dialog's answer.
  globals_.erase(1);
  gui_.answers = {RIGHT};
  ASSERT_TRUE(fetch(&log).ok) << log;
  EXPECT_EQ(gui_.shown.size(), 2u);
}

TEST_F(SmbPrompt, NoDialogWhereItCannotOrMustNotBeShown) {
  struct Case {
    const char* what;
    bool console;
    bool dialog_fails;
    // The "smb_components" box rules the dialog, not the source: with it unticked one pass still
    // runs and its refusal is logged.
    std::optional<EnabledSources> enabled;
    // Two where a quiet pass follows the first one, one where the unticked box leaves only a
    // single pass.
    std::size_t passes;
    const char* logged;
  };
  const Case cases[] = {
      {"console mode", true, false, std::nullopt, 2, "[WARNING] Ошибка авторизации при скачивании из SMB user"},
      {"SMB box unticked", false, false, EnabledSources{{"smb_components", false}}, 1,
       "[WARNING] Ошибка авторизации при скачивании из SMB user"},
      {"dialog cannot be shown", false, true, std::nullopt, 2,
       "[WARNING] Не удалось открыть SMB-диалог через UI-поток: Таймаут ожидания UI-диалога (180.0 сек)"},
  };
  for (const auto& c : cases) {
    // All rows share one window, so its record and failure switch are set afresh each time.
    gui_.shown.clear();
    gui_.fail = c.dialog_fails;
    set_gui_instance(c.console ? nullptr : &gui_);
    std::string log;
    EXPECT_FALSE(fetch(&log, c.enabled).ok) << c.what;
    // The failing dialog counts as one showing because the fake records before it throws.
    EXPECT_EQ(gui_.shown.size(), c.dialog_fails ? 1u : 0u) << c.what;
    EXPECT_EQ(count_of(log, "[INFO] Попытка скачивания"), c.passes) << c.what << "\n" << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
    // In none of these rows did the user cancel, so the flag has to stay clear.
    EXPECT_FALSE(_is_smb_auth_dialog_declined()) << c.what;
  }
}

}  // namespace
}  // namespace qvt
