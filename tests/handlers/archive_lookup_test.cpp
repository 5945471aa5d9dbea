/*
 * Tests how a component handler works out an archive's name and finds the file: in the Kelmora
 * folder, in the Dunvale folder, through the catalogue's archive list, from a remote source or by
 * asking the operator. Each test fills the catalogue tables first, then builds a handler on
 * options that point into a temporary folder and a local HTTP server. The server's request list
 * shows whether a download was tried, and captured log lines show which branch was taken. The
 * catalogue and the pause flag live outside the fixture, so they are reset after each test.
 */
#include "handlers/archive_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/process_runner.h"
#include "handlers/component_handler.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/credentials/credential_manager.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::HttpTestServer;
using test::TempDir;

// Gives the overrides fixed answers so that the inherited lookup methods can be called on a real
// object. The inherited constructors let it take HandlerOptions directly.
class LookupHandler : public ComponentHandler {
 public:
  using ComponentHandler::ComponentHandler;
  bool install(const std::string&, const Json&) override { return true; }
  bool uninstall(const std::string&, const Json&) override { return true; }
  bool check_status(const std::string&, const Json&) override { return false; }
  std::string get_category() const override { return "wine_application"; }
};

using test::LogCapture;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Kelmora, Dunvale and the remote source's HTTP server in one test folder.
class ArchiveLookupTest : public ::testing::Test {
 protected:
  // The Dunvale folder is not made here; the test that needs it writes its own file there.
  void SetUp() override {
    fs::create_directories(dir / "Kelmora");
    fs::create_directories(dir / "tmp");
    env.set("TMPDIR", (dir / "tmp").string());
    archive_seams::set_script_dir_for_tests(dir.path().string());
    server.set_route("/files/pkg/app.tar.gz", {.body = "remote-archive"});
  }
  // These settings outlast the fixture object, so without the reset a catalogue or a pause would
  // leak into the next test.
  void TearDown() override {
    archive_seams::set_script_dir_for_tests("");
    build_catalog_tables(Json::parse(R"({"components": [], "archives": []})"), std::nullopt);
    store_process_paused(false);
  }

  // Describes a download that matches the route set in SetUp: base_url ends in /files, folder_path
  // adds pkg and file_name adds app.tar.gz. The port is read from the running server. Global
  // sources are switched off, so the one custom source is all there is to try.
  Json remote(const std::string& local_path = "apps/app.tar.gz") {
    return {{"folder_path", "pkg"},
            {"file_name", "app.tar.gz"},
            {"local_path", local_path},
            {"use_global_sources", false},
            {"custom_sources",
             {{{"id", "web"},
               {"name", "web"},
               {"type", "http"},
               {"priority", 1},
               {"params", {{"base_url", "http://127.0.0.1:" + std::to_string(server.port()) + "/files"}}}}}}};
  }

  // Replaces the catalogue for the whole process, so a test calls it once with all the components
  // it needs.
  void catalog(const Json& components, const Json& archives = Json::array()) {
    build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
  }

  // The options hold pointers to fixture members and lambdas that capture this, so a handler built
  // from them must not outlive the fixture; the tests keep theirs as locals. By default no dialog
  // is available, and the sleep hook returns at once so that a wait costs no time.
  HandlerOptions options() {
    HandlerOptions o;
    o.universal_runner = &runner;
    o.kelmora_dir = (dir / "Kelmora").string();
    o.file_sources.kelmora_folder = [this] { return (dir / "Kelmora").string(); };
    o.file_sources.dunvale_folder = [this] { return (dir / "Dunvale").string(); };
    o.file_sources.remote_hooks.kelmora_dir = [this] { return dir / "Kelmora"; };
    o.file_sources.remote_hooks.credential_store = [this] { return &store; };
    o.file_sources.remote_hooks.sleep_one_second = [] {};
    o.file_sources.remote_hooks.global_sources = &no_globals;
    o.file_sources.dialog_available = [] { return false; };
    return o;
  }

  std::string kelmora() const { return (dir / "Kelmora").string(); }

  // Must stay ahead of store, whose initializer uses this path: members are built in order of
  // declaration and destroyed in reverse.
  TempDir dir;
  test::ScopedEnv env;
  HttpTestServer server;
  UniversalProcessRunner runner;
  CredentialManager store{dir / "store.json"};
  Json no_globals = Json::array();
};

TEST_F(ArchiveLookupTest, ArchiveNameTable) {
  // Rows a and b each hold two possible names, so their results show the order:
  // winetricks_archive_name before archive_name, and archive_name before the remote file_name. Row
  // c puts the remote name ahead of source_dir, and row d leaves only source_dir.
  catalog(Json::array({
      {{"id", "a"}, {"winetricks_archive_name", "wt.tar.gz"}, {"archive_name", "n.tar.gz"}},
      {{"id", "b"}, {"archive_name", "n.tar.gz"}, {"remote_source", {{"file_name", "r.tar.gz"}}}},
      {{"id", "c"}, {"remote_source", {{"file_name", "  r.tar.gz "}}}, {"source_dir", "s"}},
      {{"id", "d"}, {"source_dir", "s"}},
      {{"id", "e"}},
  }));
  LookupHandler handler(options());
  LogCapture capture;
  EXPECT_EQ(handler._resolve_archive_name("a"), "wt.tar.gz");
  EXPECT_EQ(handler._resolve_archive_name("b"), "n.tar.gz");
  // The blanks around the configured name are trimmed.
  EXPECT_EQ(handler._resolve_archive_name("c"), "r.tar.gz");
  // With no name given anywhere, source_dir "s" plus ".tar.gz" makes one.
  EXPECT_EQ(handler._resolve_archive_name("d"), "s.tar.gz");
  EXPECT_EQ(handler._resolve_archive_name("e"), std::nullopt);
  EXPECT_EQ(handler._resolve_archive_name("unknown"), std::nullopt);
  EXPECT_EQ(handler._resolve_archive_name(""), std::nullopt);
  const std::string log = capture.finish();
  EXPECT_TRUE(contains(log, "[INSTALL LOG] Имя архива сформировано из source_dir: s.tar.gz"));
  EXPECT_TRUE(contains(log, "[INSTALL LOG] Не удалось определить имя архива для компонента e"));
  // An unknown component gives no name and no message, unlike e, which is known but has nothing to
  // build a name from.
  EXPECT_FALSE(contains(log, "unknown"));
}

// A Kelmora hit is returned without any download; a remote hit lands at the
// remote source's canonical local_path.
TEST_F(ArchiveLookupTest, FindArchiveKelmoraBeforeRemote) {
  catalog(Json::array({{{"id", "app"}, {"archive_group", "apps"}, {"remote_source", remote()}}}));
  LookupHandler handler(options());

  const std::string canonical = kelmora() + "/apps/app.tar.gz";
  // The Kelmora folder is still empty, so this first lookup has to download.
  EXPECT_EQ(handler._find_archive(kelmora(), "app"), canonical);
  ASSERT_TRUE(fs::is_regular_file(canonical));
  EXPECT_EQ(TempDir::read(canonical), "remote-archive");
  EXPECT_EQ(server.requests().size(), 1u);

  // Now the file is in the Kelmora folder: found there, nothing fetched.
  server.clear_requests();
  LogCapture capture;
  EXPECT_EQ(handler._find_archive(kelmora(), "app"), canonical);
  const std::string log = capture.finish();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(contains(log, "[INSTALL LOG] Найден указанный архив: app.tar.gz (")) << log;
}

TEST_F(ArchiveLookupTest, FindArchiveOtherPlacesAndRefusals) {
  dir.write("Dunvale/kit/k.tar.gz", "kit");
  dir.write("Kelmora/catalog/c.tar.gz", "catalog-archive");
  // Four components, one for each outcome. dun is found under Dunvale as source_dir/archive_name.
  // cat has no file of its own name and gets there through archive_id c1. nowhere has usable
  // sources but neither archive_group nor source_dir. missing passes that check and depends on the
  // remote source alone.
  catalog(Json::array({
              {{"id", "dun"}, {"source_dir", "kit"}, {"archive_name", "k.tar.gz"}},
              {{"id", "cat"}, {"source_dir", "x"}, {"archive_id", "c1"}},
              {{"id", "nowhere"}, {"remote_source", remote()}, {"archive_id", "c1"}},
              {{"id", "missing"}, {"source_dir", "x"}, {"remote_source", remote()}},
          }),
          Json::array({{{"id", "c1"}, {"local_path", "catalog/c.tar.gz"}}}));
  // Takes the place of the good route from SetUp, so every download in this test fails.
  server.set_route("/files/pkg/app.tar.gz", {.status = 404});
  LookupHandler handler(options());

  EXPECT_EQ(handler._find_archive(kelmora(), "dun"), (dir / "Dunvale/kit/k.tar.gz").string());
  EXPECT_EQ(handler._find_archive(kelmora(), "cat"), (dir / "Kelmora/catalog/c.tar.gz").string());

  // Starts after the two successful lookups, so that their messages cannot affect the checks on
  // the log.
  LogCapture capture;
  // Neither archive_group nor source_dir: nothing is tried at all.
  EXPECT_EQ(handler._find_archive(kelmora(), "nowhere"), std::nullopt);
  // dun was found above, so the missing result here comes from the empty folder argument alone.
  EXPECT_EQ(handler._find_archive("", "dun"), std::nullopt);
  EXPECT_EQ(handler._find_archive(kelmora(), ""), std::nullopt);
  EXPECT_EQ(handler._find_archive(kelmora(), "unknown"), std::nullopt);
  // Has to come before the lookup of missing, which does send a request.
  EXPECT_TRUE(server.requests().empty());
  // A failed remote download.
  EXPECT_EQ(handler._find_archive(kelmora(), "missing"), std::nullopt);
  const std::string log = capture.finish();
  EXPECT_FALSE(server.requests().empty());
  EXPECT_TRUE(contains(log, "[INSTALL LOG] Для компонента nowhere не указан ни archive_group, ни source_dir"));
  // c1 exists and served cat, so its absence from the log shows that nowhere was turned away
  // before the archive list was consulted.
  EXPECT_FALSE(contains(log, "Архив c1 получен"));
  EXPECT_TRUE(contains(log, "[INSTALL LOG] Kelmora директория не указана"));
  EXPECT_TRUE(contains(log, "[INSTALL LOG] component_id не указан"));
  EXPECT_TRUE(contains(log, "[INSTALL LOG] Конфигурация компонента unknown не найдена"));
  EXPECT_TRUE(contains(log, "[INSTALL LOG] Не удалось скачать файл из remote_source"));
}

// The pick of the operator: paused while the dialog is open, unpaused after it
// whatever the answer.
TEST_F(ArchiveLookupTest, DialogPausesAndAlwaysUnpauses) {
  dir.write("picked.tar.gz", "picked");
  // Only apps exists; the deeper folders of the expected path are left out on purpose for the
  // check of the dialog's starting folder.
  fs::create_directories(dir / "Kelmora/apps");
  // Without a remote_source there is no download to try, so each empty path leads straight to the
  // dialog.
  catalog(Json::array({{{"id", "app"}, {"archive_group", "apps"}}}));
  HandlerOptions o = options();
  o.file_sources.dialog_available = [] { return true; };
  std::vector<FileDialogRequest> requests;
  std::vector<bool> paused_during;
  // The dialog hook reads this variable by reference, so one handler can serve all the cases while
  // the loop swaps the answer.
  std::function<FileDialogAnswer()> answer;
  o.file_sources.ask_file = [&](const FileDialogRequest& r) {
    requests.push_back(r);
    // The pause flag is sampled while the dialog is open, since it is cleared again by the time
    // the call returns.
    paused_during.push_back(get_process_paused());
    return answer();
  };
  LookupHandler handler(o);
  const std::string picked = (dir / "picked.tar.gz").string();
  const std::string expected = kelmora() + "/apps/deeper/still";

  struct Case {
    std::function<FileDialogAnswer()> answer;
    std::optional<std::string> result;
  };
  // A file that exists, a cancelled dialog, a chosen file that does not exist and a dialog that
  // throws. Only the first gives a path; the exception must not reach the caller.
  const Case cases[] = {
      {[&] { return FileDialogAnswer(picked); }, picked},
      {[] { return FileDialogAnswer(); }, std::nullopt},
      {[&] { return FileDialogAnswer((dir / "gone.tar.gz").string()); }, std::nullopt},
      {[]() -> FileDialogAnswer { throw std::runtime_error("нет окна"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(handler._resolve_archive_path_with_dialog("", "app", "app.tar.gz", expected), c.result);
    // Checked after every case, so a pause left behind by the throwing dialog would show up here
    // too.
    EXPECT_FALSE(get_process_paused());
  }
  // Four entries, all true: the dialog opened exactly once per case, each time with the process
  // paused.
  EXPECT_EQ(paused_during, std::vector<bool>(4, true));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].title, "Выберите архив для компонента 'app'\n(Ожидался: app.tar.gz)");
  // The dialog starts in the nearest folder that exists: of Kelmora/apps/deeper/still, only
  // Kelmora/apps is there.
  EXPECT_EQ(requests[0].initial_dir, kelmora() + "/apps");
  ASSERT_EQ(requests[0].file_types.size(), 5u);
  EXPECT_EQ(requests[0].file_types.front(), std::make_pair(std::string("Архивы tar.gz"), std::string("*.tar.gz")));
  EXPECT_EQ(requests[0].file_types.back(), std::make_pair(std::string("Все файлы"), std::string("*.*")));

  // A given path that names no file: no download, no dialog.
  requests.clear();
  EXPECT_EQ(handler._resolve_archive_path_with_dialog((dir / "nope.tar.gz").string(), "app"), std::nullopt);
  EXPECT_TRUE(requests.empty());
  // A given path that does name a file is returned unchanged.
  EXPECT_EQ(handler._resolve_archive_path_with_dialog(picked, "app"), picked);
}

// The second remote attempt comes before the dialog; in console mode (no
// window) no dialog is ever opened.
TEST_F(ArchiveLookupTest, RemoteAttemptBeforeDialogAndConsoleMode) {
  catalog(Json::array({{{"id", "app"}, {"archive_group", "apps"}, {"remote_source", remote()}}}));
  // A precondition for the rest: with a window present, the default availability test could allow
  // a dialog.
  ASSERT_EQ(get_gui_instance(), nullptr);
  HandlerOptions o = options();
  o.file_sources.dialog_available = nullptr;  // the real test: no window here
  bool asked = false;
  o.file_sources.ask_file = [&](const FileDialogRequest&) {
    asked = true;
    return FileDialogAnswer();
  };
  LookupHandler handler(o);

  // The download succeeds, so the result is the canonical local_path and the dialog hook stays
  // unused.
  EXPECT_EQ(handler._resolve_archive_path_with_dialog("", "app", "app.tar.gz"), kelmora() + "/apps/app.tar.gz");
  EXPECT_EQ(server.requests().size(), 1u);

  // Removes the copy just downloaded, and the route below then fails, so neither the disk nor the
  // server can supply the archive.
  fs::remove(kelmora() + "/apps/app.tar.gz");
  server.set_route("/files/pkg/app.tar.gz", {.status = 404});
  LogCapture capture;
  EXPECT_EQ(handler._resolve_archive_path_with_dialog("", "app", "app.tar.gz"), std::nullopt);
  EXPECT_TRUE(contains(capture.finish(),
                       "[INSTALL LOG] Не удалось скачать файл из remote_source, показываем диалог выбора файла"));
  // The log line announces the dialog even in console mode, so this flag is what proves that none
  // was opened.
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace qvt
