/*
 * Drives download_and_apply from end to end, with servers on the loopback address and the install
 * folder of an UpdateScene. A test prepares the published release and its sources, creates the
 * updater, chooses a version, captures the log during the run, and then checks the result, the log
 * lines and the installed files. Successful updates of both variants share expect_headline, while
 * the refusals are a table of releases or states spoiled in one way each. The cancel flag and the
 * process state outlive a scene, so the tests that touch them also deal with their value
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/state.h"
#include "support/apt/apt_kit.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/release_fixture.h"
#include "support/files/scoped_env.h"
#include "support/fakes/self_update_fakes.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"
#include "updater/self_updater.h"
#include "support/peers/update_scene.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::HttpRoute;
using test::HttpTestServer;
using test::LoopbackDownloads;
using test::TempDir;
using test::UpdateScene;
using test::NEW_BUILD;
using test::NEW_VERSION;

bool contains_self_updater_apply(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write_apply_bytes(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of the statement, so a signing step that
  // follows reads the complete file.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> names_in_self_updater_apply(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Shared by the HTTP, FTP and SMB tests, so all three must give the same files, log lines and
// window behaviour. It uses EXPECT throughout, so one missing line doesn't hide the others.
void expect_headline(UpdateScene& scene, bool ok, const std::string& log) {
  EXPECT_TRUE(ok) << log;
  scene.expect_swapped();
  EXPECT_TRUE(contains_self_updater_apply(log, "Обновление нескольких вариантов: QVT-Morvane, QVT-Morvane-Min")) << log;
  EXPECT_TRUE(contains_self_updater_apply(log, "QVT-Morvane-1-8.tmp.full")) << log;
  EXPECT_TRUE(contains_self_updater_apply(log, "QVT-Morvane-Min-1-8.tmp.light")) << log;
  EXPECT_TRUE(contains_self_updater_apply(log, "Скачано VurIvaviz/QVT-Morvane-1-8: ")) << log;
  EXPECT_TRUE(contains_self_updater_apply(log, "Скачано VurIvaviz/QVT-Morvane-Min-1-8: ")) << log;
  EXPECT_TRUE(contains_self_updater_apply(log, "Новые файлы готовы; перезапуск: " + (scene.install() / "QVT-Morvane").string())) << log;
  // Comparing the whole list also catches a second post, not just a wrong delay.
  EXPECT_EQ(scene.window.posted_delays(), std::vector<int>{100}) << "close-and-exit posted once, 100 ms on";
}

TEST(SelfUpdaterApply, BothVariantsOverHttp) {
  UpdateScene scene;
  scene.serve_http();
  auto u = scene.updater();
  UpdateScene::choose(*u);
  set_cancel_operation(true);  // left over from an earlier operation: the update starts afresh
  test::LogCapture capture;
  // The result is stored first because the order in which function arguments are evaluated is
  // unspecified: capture.finish() inside the same call could otherwise run before the update.
  const bool ok = u->download_and_apply();
  expect_headline(scene, ok, capture.finish());
  EXPECT_FALSE(get_cancel_operation());
}

TEST(SelfUpdaterApply, BothVariantsOverFtp) {
  UpdateScene scene;
  // Declared after the scene, so the server is destroyed before the scene whose release folder it
  // serves.
  test::FtpTestServer ftp(scene.release());
  ASSERT_TRUE(ftp.ok()) << ftp.error();
  // Replaces the scene's sources before the updater is created, leaving FTP as the only way to the
  // release.
  scene.sources = Json::array({LoopbackDownloads::source("main", "ftp", 1, {{"host", "127.0.0.1"}, {"port", ftp.port()}})});
  auto u = scene.updater();
  UpdateScene::choose(*u);
  test::LogCapture capture;
  const bool ok = u->download_and_apply();
  expect_headline(scene, ok, capture.finish());
}

TEST(SelfUpdaterApply, BothVariantsOverSmbAndARefusedLogin) {
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  // Declared outside the inner block, so the scene and both updaters are destroyed before this
  // scope ends.
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  {
    UpdateScene scene;
    // Copies the release into the share under rel, keeping relative paths: VurIvaviz/SHA256SUMS
    // becomes rel/VurIvaviz/SHA256SUMS, which fits the source's path below.
    for (const auto& e : fs::recursive_directory_iterator(scene.release()))
      if (e.is_regular_file()) smb.put(smb.user_dir() / "rel" / fs::relative(e.path(), scene.release()), TempDir::read(e.path()));
    scene.sources = Json::array(
        {LoopbackDownloads::source("main", "smb", 1, {{"server", "127.0.0.1"}, {"share", "user"}, {"path", "rel"}})});
    // The refused login comes first and must leave the files untouched, so the second updater
    // starts from the same installed state.
    auto refused = scene.updater(nullptr, std::string(test::SmbTestServer::USER), std::string("wrong"));
    UpdateScene::choose(*refused);
    test::LogCapture quiet;
    EXPECT_THROW(
        {
          try {
            // EXPECT_THROW checks only the type, so the inner catch compares the message and
            // throws the exception on for the outer check.
            refused->download_and_apply();
          } catch (const UpdateLoginError& e) {
            EXPECT_STREQ(e.what(), "Ошибка авторизации");
            throw;
          }
        },
        UpdateLoginError);
    quiet.finish();
    scene.expect_untouched();

    auto u = scene.updater(nullptr, std::string(test::SmbTestServer::USER), std::string(test::SmbTestServer::PASSWORD));
    UpdateScene::choose(*u);
    test::LogCapture capture;
    const bool ok = u->download_and_apply();
    expect_headline(scene, ok, capture.finish());
  }
}

TEST(SelfUpdaterApply, RefusalsLeaveTheInstalledFiles) {
  // prepare changes the release before it is served; after_serving changes the server's answers
  // once the routes exist. line is looked for anywhere in the log, so it may stop before a
  // variable part.
  struct Case {
    const char* what;
    std::function<void(UpdateScene&)> prepare;  // before serving
    std::function<void(UpdateScene&)> after_serving = {};
    std::string line;
    std::string chosen_version = NEW_VERSION;
  };
  // Signs again after replacing the file, so the checksum list matches the bad bytes and the
  // refusal has to come from a different check. ASSERT_EQ returns from the enclosing function,
  // which is why the lambda returns nothing.
  auto resign = [](UpdateScene& s, const std::string& name, const std::string& bytes) {
    write_apply_bytes(s.published(name), bytes);
    ASSERT_EQ(test::sign_release(s.release()), "");
  };
  const std::string refused = "[ERROR] Обновление отклонено: ";
  // The first row has the four ELF magic bytes plus 995 letters, 999 bytes in all, so only the
  // size is wrong; the second is long enough at 2000 but lacks the magic. The literal is split
  // after \x7f because the E would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"999 bytes", [&](UpdateScene& s) { resign(s, "QVT-Morvane-1-8", "\x7f" "ELF" + std::string(995, 'a')); }, {},
       "[ERROR] Файл слишком маленький: 999 байт"},
      {"not ELF", [&](UpdateScene& s) { resign(s, "QVT-Morvane-1-8", std::string(2000, 'x')); }, {},
       "[ERROR] Файл не является ELF"},
      {"a size lie", [](UpdateScene&) {},
       [](UpdateScene& s) {
         // The file itself stays intact; only the length announced for it is wrong, so the
         // mismatch shows when the download is compared with it.
         s.http.set_route("/rel/VurIvaviz/QVT-Morvane-1-8",
                          {.file = s.published("QVT-Morvane-1-8"), .head_length = 12345});
       },
       "[ERROR] Размер скачанного файла не совпадает (VurIvaviz/QVT-Morvane-1-8): "},
      {"the second variant failing", [](UpdateScene& s) { fs::remove(s.published("QVT-Morvane-Min-1-8")); }, {},
       "[WARNING] Ошибка скачивания VurIvaviz/QVT-Morvane-Min-1-8: "},
      {"no SHA256SUMS", [](UpdateScene& s) { fs::remove(s.published("SHA256SUMS")); }, {},
       refused + "нет подписанного списка контрольных сумм"},
      {"no .sig", [](UpdateScene& s) { fs::remove(s.published("SHA256SUMS.sig")); }, {},
       refused + "нет подписанного списка контрольных сумм"},
      {"another key",
       [](UpdateScene& s) {
         // The other key is kept beside the release folder, not in it, so it doesn't become part
         // of what is published.
         ASSERT_EQ(test::make_release_key(s.release().parent_path() / "other.pem"), "");
         ASSERT_EQ(test::sign_release(s.release(), s.release().parent_path() / "other.pem"), "");
       },
       {}, refused + "подпись списка контрольных сумм не подтверждена"},
      {"the list edited after signing",
       [](UpdateScene& s) {
         // The added line is well formed and the lines of the two downloaded files stay correct,
         // so only the signature, which isn't renewed, can fail.
         std::string list = TempDir::read(s.published("SHA256SUMS"));
         list += std::string(64, '0') + "  QVT-Morvane-Auto-1-8\n";
         write_apply_bytes(s.published("SHA256SUMS"), list);
       },
       {}, refused + "подпись списка контрольных сумм не подтверждена"},
      {"a file off its line",
       [](UpdateScene& s) { write_apply_bytes(s.published("QVT-Morvane-1-8"), test::release_executable("tampered")); }, {},
       refused + "контрольная сумма QVT-Morvane-1-8 не совпадает с подписанным списком"},
      {"a name not listed",
       [](UpdateScene& s) {
         // The file is taken away while the list is signed and put back afterwards. It can then be
         // downloaded, but has no line in a correctly signed list.
         const std::string min = TempDir::read(s.published("QVT-Morvane-Min-1-8"));
         fs::remove(s.published("QVT-Morvane-Min-1-8"));
         ASSERT_EQ(test::sign_release(s.release()), "");
         write_apply_bytes(s.published("QVT-Morvane-Min-1-8"), min);
       },
       {}, refused + "QVT-Morvane-Min-1-8 нет в подписанном списке"},
      {"an older signed release under a newer Version.txt",
       [](UpdateScene& s) {
         // The list is signed for V5.5.300, then the release is written again with the new version
         // and not signed. The signed list keeps the old version while Version.txt announces the
         // new one.
         test::write_release(s.release(), "V5.5.300", "2026-01-01 00:00", {});
         ASSERT_EQ(test::sign_release(s.release()), "");
         test::write_release(s.release(), NEW_VERSION, NEW_BUILD, {});
       },
       {}, refused + "подписанная версия V5.5.300 не новее установленной"},
      {"a signed version not the chosen one",
       [](UpdateScene& s) {
         // Signature and list are in order here; what fails is that the signed V5.6.1 differs from
         // the version chosen in the updater.
         test::write_release(s.release(), "V5.6.1", NEW_BUILD, {});
         ASSERT_EQ(test::sign_release(s.release()), "");
       },
       {}, refused + "подписанная версия V5.6.1 не совпадает с выбранной"},
      {"the second variant signed but cut short",
       [&](UpdateScene& s) {
         // The first 4096 bytes keep the ELF magic, pass the size limit and match the newly signed
         // list, so the fault appears only when the new version is started. Being the second
         // variant, it also shows that the first isn't swapped in on its own.
         const std::string whole = test::release_executable("new min");
         resign(s, "QVT-Morvane-Min-1-8", whole.substr(0, 4096));
       },
       {}, "[ERROR] обновление не установлено: новая версия не запускается"},
      {"an install running before the swap", [](UpdateScene&) { store_process_state(ProcessState::installing); }, {},
       refused + "выполняется установка компонентов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scene for each row keeps one row's spoiled release away from the next.
    UpdateScene scene;
    c.prepare(scene);
    scene.serve_http();
    if (c.after_serving) c.after_serving(scene);
    auto u = scene.updater();
    UpdateScene::choose(*u, c.chosen_version);
    test::LogCapture capture;
    const bool ok = u->download_and_apply();
    const std::string log = capture.finish();
    // One row sets the state to installing. It is reset right after the run and before the checks,
    // so the next row doesn't inherit it.
    store_process_state(ProcessState::idle);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains_self_updater_apply(log, c.line)) << log;
    // The window's failure box quotes that line.
    EXPECT_EQ(u->failure_reason().rfind(c.line.substr(c.line.find("] ") + 2), 0), 0u) << u->failure_reason();
    scene.expect_untouched();
  }
}

TEST(SelfUpdaterApply, ForcedRecordTakesAnOlderSignedBuild) {
  UpdateScene scene;
  // This version is refused in the table above as not newer than the installed one. Here the list,
  // the release and the choice agree on it, and the "forced" record lets it through.
  test::write_release(scene.release(), "V5.5.300", "2026-01-01 00:00", {});
  ASSERT_EQ(test::sign_release(scene.release()), "");
  scene.serve_http();
  auto u = scene.updater();
  UpdateScene::choose(*u, "V5.5.300", "2026-01-01 00:00", "forced");
  test::LogCapture capture;
  const bool ok = u->download_and_apply();
  const std::string log = capture.finish();
  EXPECT_TRUE(ok) << log;
  scene.expect_swapped();
}

// A failed swap step: the installed file stays the old executable, no
// temporary file is left and the update reports the failure.
TEST(SelfUpdaterApply, FailedSwapKeepsTheOldExecutable) {
  // Only rename fails; the other steps use the real file system, so the update gets as far as the
  // swap. ops is declared before the updater and therefore outlives it.
  struct FailingRename : SwapFileOps {
    int rename(const fs::path&, const fs::path&) override { return EIO; }
  } ops;
  UpdateScene scene;
  scene.serve_http();
  auto u = scene.updater(&ops);
  UpdateScene::choose(*u);
  test::LogCapture capture;
  EXPECT_FALSE(u->download_and_apply());
  const std::string log = capture.finish();
  EXPECT_TRUE(contains_self_updater_apply(log, "[ERROR] Ошибка подмены бинарника " + (scene.install() / "QVT-Morvane").string() + ": "))
      << log;
  EXPECT_TRUE(contains_self_updater_apply(log, "[ERROR] Ошибка: ")) << log;
  scene.expect_untouched();
}

// Nothing canonical in the install folder: the running variant alone, under
// its canonical name.
TEST(SelfUpdaterApply, EmptyInstallFolderUpdatesTheRunningVariant) {
  UpdateScene scene;
  // With both canonical names gone, the folder no longer tells which variants to update.
  for (const char* name : {"QVT-Morvane", "QVT-Morvane-Min"}) fs::remove(scene.install() / name);
  scene.serve_http();
  auto u = scene.updater();
  UpdateScene::choose(*u);
  test::LogCapture capture;
  const bool ok = u->download_and_apply();
  const std::string log = capture.finish();
  ASSERT_TRUE(ok) << log;
  EXPECT_EQ(names_in_self_updater_apply(scene.install()), std::vector<std::string>{"QVT-Morvane"});
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both executables in full on a
  // mismatch.
  EXPECT_TRUE(TempDir::read(scene.install() / "QVT-Morvane") == TempDir::read(scene.published("QVT-Morvane-1-8")));
  EXPECT_FALSE(contains_self_updater_apply(log, "Обновление нескольких вариантов"));
  EXPECT_TRUE(contains_self_updater_apply(log, "Новые файлы готовы; перезапуск: " + (scene.install() / "QVT-Morvane-1-8").string())) << log;
  EXPECT_TRUE(contains_self_updater_apply(log, "Файл переименован: QVT-Morvane-1-8 -> QVT-Morvane")) << log;
}

// Two requests at once: the second is refused while the first downloads.
TEST(SelfUpdaterApplyThreads, OneUpdateAtATime) {
  UpdateScene scene;
  scene.serve_http();
  auto first = scene.updater();
  auto second = scene.updater();
  UpdateScene::choose(*first);
  UpdateScene::choose(*second);
  // Holding the answers keeps the first update inside its download while the second one is tried.
  scene.http.hold_answers();
  test::LogCapture capture;
  // Starts as true, so the final EXPECT_FALSE passes only if the worker has really stored a
  // failure.
  bool first_ok = true;
  std::thread worker([&] { first_ok = first->download_and_apply(); });
  // The first request reaching the server proves that the first update is under way; calling the
  // second earlier would leave it to chance which one is refused.
  const bool arrived = test::wait_until([&] { return !scene.http.requests().empty(); });
  const bool second_ok = second->download_and_apply();
  // Must come before join: the worker is waiting for these answers, and joining first could block
  // the test.
  scene.http.release_answers();
  worker.join();
  const std::string log = capture.finish();
  // Asserted only after the join. A failed ASSERT returns at once, and destroying a thread that is
  // still joinable would terminate the whole test program.
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(second_ok);
  EXPECT_TRUE(contains_self_updater_apply(log, "[ERROR] Обновление уже выполняется; повторный запуск отклонён")) << log;
  EXPECT_FALSE(first_ok) << "the held answers were refusals";
  scene.expect_untouched();
}

}  // namespace
}  // namespace qvt
