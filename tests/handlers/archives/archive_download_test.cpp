/*
 * Tests batch download, removal and implicit-dependency fetching of catalog archives against real
 * files in a temporary start folder and a loopback HTTP server. The fixture sets shared state
 * (start folder, catalog tables, cancel flag, progress sink) and fills hooks that lead to that
 * server and to a fake kit build. A test serves files or writes them to disk, runs the code, then
 * compares the results with the callbacks, server requests and log text recorded on the way. The
 * shared state has to be in place before the call, and TearDown resets it for the next test.
 */
#include "handlers/archives/archive_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "handlers/archives/archive_lookup.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_downloads.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_manifest.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::catalog_archive;
using test::count_of;
using test::HttpTestServer;
using test::LogCapture;
using test::TempDir;

// A catalog in a test start folder, its archives served by a loopback HTTP
// source, and a recording stand-in for the local build of the update kit.
class ArchiveDownload : public testing::Test {
 protected:
  // Runs before each test and again by hand for each row of EdgeCases, so it must stay repeatable:
  // it assigns state and appends to none. It leaves the build counter, the build flags and the
  // server's routes alone.
  void SetUp() override {
    set_cancel_operation(false);
    archive_seams::set_script_dir_for_tests(dir_.path().string());
    archive_seams::set_progress_sink([](auto&&...) {});
    // A manifest remembered from an earlier kit would describe a Dunvale.tar.gz that is no longer
    // in the start folder.
    clear_monolith_manifest_cache();
    Json c;
    c["components"] = Json::array();
    // Only dunvale is based at the start folder itself; the others are expected under Kelmora.
    // Only upd has a local_prepare_kind, which the local-build rows rely on. The id list of parent
    // holds a padded duplicate, an empty text and a number, and just "a" and "b" may survive.
    c["archives"] = Json::array({
        catalog_archive("dunvale", "Dunvale.tar.gz", {{"local_base", "root"}}),
        catalog_archive("a", "Pkg/a.tar.gz"),
        catalog_archive("b", "Pkg/b.tar.gz"),
        catalog_archive("kitonly", "Kit/kitonly.tar.gz"),
        catalog_archive("upd", "Update/upd.tar.gz", {{"local_prepare_kind", "offline_repo"}}),
        catalog_archive("top", "top.tar.gz"),
        catalog_archive("parent", "Pkg/parent.tar.gz",
                {{"implicit_dependency_archive_ids", Json::array({"a", " a ", "", 5, "b"})}}),
    });
    build_catalog_tables(c, std::nullopt);
    net_.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, server_.port())});
    hooks_.settings = net_.settings();
    hooks_.download = net_.hooks();
    // The members are read when the hook is called, so a row may still change build_writes_file_
    // or build_message_ after SetUp has installed it. The returned flag and the written file are
    // independent: a build can report success and leave nothing behind.
    hooks_.build_offline_update_kit = [this] {
      ++builds_;
      if (build_writes_file_) dir_.write("Kelmora/Update/upd.tar.gz", "built locally");
      return std::pair<bool, std::string>{build_ok_, build_message_};
    };
  }
  // The GUI slot, cancel flag, start folder and catalog outlive the fixture object, so each is put
  // back here. Otherwise a test that cancels, for example, would make the next one start
  // cancelled.
  void TearDown() override {
    set_gui_instance(nullptr);
    set_cancel_operation(false);
    archive_seams::set_progress_sink({});
    archive_seams::set_script_dir_for_tests("");
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
  }

  fs::path kelmora() const { return dir_ / "Kelmora"; }
  // The route uses the bare file name: Pkg/a.tar.gz and the root-based Dunvale.tar.gz are both
  // served from the same remote folder.
  void serve(const std::string& file, const std::string& body) { server_.set_route("/files/pkg/" + file, {.body = body}); }
  // Starts and stages are cleared first, so they describe the last batch alone, while builds_
  // keeps counting. The empty EnabledSources is still a given value, so the window's tick boxes
  // are not consulted; that needs std::nullopt, as in TickBoxesOfTheWindow.
  std::vector<ArchiveResult> download(const std::vector<std::string>& ids, bool local_build = true,
                                      const ArchiveDoneCallback& done = {}) {
    starts_.clear();
    stages_.clear();
    return download_archives(
        ids, [this](const ProgressReport& r) { stages_.push_back(r.stage_name); }, EnabledSources{}, local_build,
        [this](const std::string& id) { starts_.push_back(id); }, done, hooks_);
  }
  // Reduces each request path to its last component, in the order the server lists them, so that
  // tests can compare which archives were asked for and in what order.
  std::vector<std::string> requested_files() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(fs::path(r.path).filename().string());
    return out;
  }

  // Declared first because net_ builds its folder from dir_ in its own initializer, and members
  // are initialized in declaration order.
  TempDir dir_;
  HttpTestServer server_;
  test::LoopbackDownloads net_{dir_ / "net"};
  ArchiveDownloadHooks hooks_;
  std::vector<std::string> starts_;
  std::vector<std::string> stages_;  // progress stage names of the last download()
  int builds_ = 0;
  bool build_ok_ = true;
  bool build_writes_file_ = true;
  std::string build_message_ = "Архив создан";
};

// Runs a table of independent scenarios through one loop. Each row prepares files or routes,
// performs one action and states the results, start callbacks, build count and log fragments it
// expects. Routes set by one row stay in place for later ones, so the order of the rows matters.
TEST_F(ArchiveDownload, EdgeCases) {
  const std::string a = (kelmora() / "Pkg/a.tar.gz").string();
  const std::string upd = (kelmora() / "Update/upd.tar.gz").string();
  // Filled by the act step of the dependency rows and read by their check step, since what those
  // rows test does not come back as a list of ArchiveResult.
  std::vector<std::string> implicit_ids, requested;
  std::vector<std::pair<bool, std::string>> implicit;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<std::vector<ArchiveResult>()> act;
    std::vector<ArchiveResult> expected;
    std::vector<std::string> started;  // on_archive_start, in order
    int builds;
    std::vector<std::string> logged;
    // The defaults let rows without forbidden log text or a follow-up check leave out the last two
    // fields.
    std::vector<std::string> not_logged = {};
    std::function<void()> check = {};
  };
  const std::vector<Case> cases = {
      {"empty list: nothing at all", [] {}, [&] { return download({}); }, {}, {}, 0, {}, {"монолита"}},
      {"unknown id fails alone, the batch goes on",
       [&] { serve("a.tar.gz", "A"); },
       [&] { return download({"ghost", "a"}); },
       {{"ghost", false, "Архив не найден в каталоге"}, {"a", true, a}},
       {"a"},
       0,
       {"[WARNING] Архив с id 'ghost' не найден или не настроен. Пропуск.",
        "Подготовка автономных пакетов из монолита…"}},
      {"a file already there is not fetched",
       [&] { dir_.write(a, "local"); },
       [&] { return download({"a"}); },
       {{"a", true, a}},
       {},
       0,
       {}},
      {"only in the kit: the batch pass places it, no download",
       [&] {
         // The kit sits where the catalog places dunvale. Its member path starts with Astra/,
         // which is dropped on extraction: Astra/Kelmora/Kit/kitonly.tar.gz ends up as
         // Kelmora/Kit/kitonly.tar.gz in the start folder.
         test::write_kit((dir_ / "Dunvale.tar.gz").string(),
                         test::kit_manifest({{"kitonly", "Astra/Kelmora/Kit/kitonly.tar.gz"},
                                             {"dunvale", "Astra/Kelmora/Dunvale.tar.gz"}}),
                         {test::tar_file("Astra/Kelmora/Kit/kitonly.tar.gz", "from the kit")});
       },
       [&] { return download({"kitonly"}); },
       {{"kitonly", true, (kelmora() / "Kit/kitonly.tar.gz").string()}},
       {},
       0,
       {"Извлекаю автономные пакеты из монолита (1 шт.)…"},
       {"[MONOLITH_READ] Архив kitonly"},
       [&] { EXPECT_EQ(TempDir::read(kelmora() / "Kit/kitonly.tar.gz"), "from the kit"); }},
      {"dunvale is never taken from itself: downloaded like any other",
       [&] { serve("Dunvale.tar.gz", "the kit"); },
       [&] { return download({"dunvale"}); },
       {{"dunvale", true, (dir_ / "Dunvale.tar.gz").string()}},
       {"dunvale"},
       0,
       {},
       {"Извлекаю автономные пакеты"}},
      {"update kit: local build after a failed download",
       [] {},
       [&] { return download({"upd"}); },
       {{"upd", true, upd}},
       {"upd"},
       1,
       {},
       {}},
      {"update kit: no local build without the flag",
       [] {},
       [&] { return download({"upd"}, false); },
       {{"upd", false, "Ошибка загрузки"}},
       {"upd"},
       0,
       {}},
      {"update kit: a build that leaves no file is a warning",
       [&] {
         // build_ok_ stays true, so the row shows that a reported success does not count without
         // the file. The empty message makes the warning fall back to its "unknown error" text.
         build_writes_file_ = false;
         build_message_ = "";
       },
       [&] { return download({"upd"}); },
       {{"upd", false, "Ошибка загрузки"}},
       {"upd"},
       1,
       {"[WARNING] Не удалось собрать офлайн-архив обновления локально: неизвестная ошибка"}},
      {"update kit: a throwing build is an error",
       [&] { hooks_.build_offline_update_kit = [] () -> std::pair<bool, std::string> { throw std::runtime_error("сбой"); }; },
       [&] { return download({"upd"}); },
       {{"upd", false, "Ошибка загрузки"}},
       {"upd"},
       0,
       {"[ERROR] Ошибка fallback-сборки офлайн-архива обновления: сбой"}},
      {"removal: missing file and unknown id",
       [] {},
       [&] { return remove_archives({"a", "ghost"}); },
       {{"a", true, "Файл отсутствует"}, {"ghost", false, "Архив не найден в каталоге"}},
       {},
       0,
       {}},
      {"removal: the emptied folder goes, its parent stays",
       [&] {
         // Both archives share Pkg, so the folder becomes empty, and may be removed, only once the
         // second one is gone.
         dir_.write(a, "A");
         dir_.write("Kelmora/Pkg/b.tar.gz", "B");
       },
       [&] { return remove_archives({"a", "b"}); },
       {{"a", true, "Удалено"}, {"b", true, "Удалено"}},
       {},
       0,
       {"[INFO] Удалена пустая папка архива: " + (kelmora() / "Pkg").string()},
       {},
       [&] {
         // Cleanup stops at the folder that held the archive. Kelmora contained just Pkg in this
         // row and still stays.
         EXPECT_FALSE(fs::exists(kelmora() / "Pkg"));
         EXPECT_TRUE(fs::is_directory(kelmora()));
       }},
      {"removal: also the Kelmora folder itself, never the start folder",
       [&] { dir_.write("Kelmora/top.tar.gz", "T"); },
       [&] { return remove_archives({"top"}); },
       {{"top", true, "Удалено"}},
       {},
       0,
       {"[INFO] Удалена пустая папка архива: " + kelmora().string()},
       {},
       [&] {
         // Here the archive lies directly in Kelmora, so Kelmora is the archive's own folder and
         // goes by the same rule, one level and no further.
         EXPECT_FALSE(fs::exists(kelmora()));
         EXPECT_TRUE(fs::is_directory(dir_.path()));
       }},
      {"implicit dependencies: texts only, trimmed, once each, in list order",
       [&] {
         serve("a.tar.gz", "A");
         serve("b.tar.gz", "B");
       },
       [&] {
         // The id is padded as well: " parent " has to find the entry "parent".
         implicit_ids = get_implicit_dependency_archive_ids(" parent ");
         implicit.push_back(ensure_implicit_dependency_archives_locally("parent", {}, hooks_));
         // Snapshot between the two calls. Comparing it with the list taken after the second call
         // shows whether that call sent any request.
         requested = requested_files();
         implicit.push_back(ensure_implicit_dependency_archives_locally("parent", {}, hooks_));
         return std::vector<ArchiveResult>{};
       },
       {},
       {},
       0,
       {},
       {},
       [&] {
         // From "a", " a ", "", 5, "b": the second entry trims to a duplicate of the first, the
         // empty text and the number are dropped, which leaves a and b.
         EXPECT_EQ(implicit_ids, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(implicit, (std::vector<std::pair<bool, std::string>>{{true, ""}, {true, ""}}));
         // Both present after the first call: the second fetches nothing.
         EXPECT_EQ(requested, (std::vector<std::string>{"a.tar.gz", "b.tar.gz"}));
         EXPECT_EQ(requested_files(), requested);
       }},
      {"implicit dependencies: the failures named",
       [&] { server_.set_route("/files/pkg/b.tar.gz", {.status = 404}); },
       [&] {
         // The route for a.tar.gz is still the one set by earlier rows, so a downloads and b alone
         // appears in the message.
         implicit.push_back(ensure_implicit_dependency_archives_locally("parent", {}, hooks_));
         return std::vector<ArchiveResult>{};
       },
       {},
       {},
       0,
       {},
       {},
       [&] {
         EXPECT_EQ(implicit, (std::vector<std::pair<bool, std::string>>{{false, "b: Ошибка загрузки"}}));
         // An archive without dependencies and an id missing from the catalog both give an empty
         // list.
         EXPECT_TRUE(get_implicit_dependency_archive_ids("a").empty());
         EXPECT_TRUE(get_implicit_dependency_archive_ids("ghost").empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share one start folder. A file left by the previous row would count as already present
    // and hide a missing download.
    fs::remove_all(kelmora());
    fs::remove(dir_ / "Dunvale.tar.gz");
    clear_monolith_manifest_cache();
    server_.clear_requests();
    starts_.clear();
    implicit.clear();
    builds_ = 0;
    build_ok_ = build_writes_file_ = true;
    build_message_ = "Архив создан";
    // Must come before arrange: it also restores the build hook that the throwing row replaces,
    // and arrange may override what it sets.
    SetUp();  // the catalog and hooks afresh
    c.arrange();
    // Capturing starts after arrange, so the log checks see just what the action itself wrote.
    LogCapture capture;
    auto got = c.act();
    const std::string log = capture.finish();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(starts_, c.started);
    EXPECT_EQ(builds_, c.builds);
    for (const auto& l : c.logged) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    for (const auto& l : c.not_logged) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
    if (c.check) c.check();
  }
}

// Sets the cancel flag from inside the done callback and checks that the remaining ids fail
// without a start callback, a request or a build, yet still get a result and a done callback each.
TEST_F(ArchiveDownload, CancelFailsTheRestAtOnce) {
  // 20 ids: served ones, kit members and the update kit, cancelled after the third.
  std::vector<std::string> ids;
  Json c;
  c["components"] = Json::array();
  c["archives"] = Json::array({catalog_archive("dunvale", "Dunvale.tar.gz", {{"local_base", "root"}}),
                               catalog_archive("upd", "Update/upd.tar.gz", {{"local_prepare_kind", "offline_repo"}})});
  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<test::TarEntry> members;
  for (int i = 0; i < 19; ++i) {
    const std::string id = "x" + std::to_string(i);
    ids.push_back(id);
    c["archives"].push_back(catalog_archive(id, "Pkg/" + id + ".tar.gz"));
    serve(id + ".tar.gz", "served " + id);
  }
  // Puts upd at index 10, between x9 and x10 and so well after the cancel. A local build would
  // show up in builds_.
  ids.insert(ids.begin() + 10, "upd");
  build_catalog_tables(c, std::nullopt);

  std::vector<std::string> done;
  LogCapture capture;
  auto results = download(ids, true, [&](const std::string& id, bool, const std::string&) {
    done.push_back(id);
    // The third done callback belongs to x2, whose download is complete by then. Indexes 0 to 2
    // therefore succeed and the cancel takes effect from x3 on.
    if (done.size() == 3) set_cancel_operation(true);
  });
  const std::string log = capture.finish();

  ASSERT_EQ(results.size(), 20u);
  // Callers can rely on one done callback per id, in list order, even for the ids that were
  // cancelled.
  EXPECT_EQ(done, ids);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].archive_id, ids[i]);
    if (i < 3) {
      EXPECT_TRUE(results[i].success) << ids[i];
    } else {
      EXPECT_EQ(results[i], (ArchiveResult{ids[i], false, "Операция отменена пользователем"}));
    }
  }
  EXPECT_EQ(starts_, (std::vector<std::string>{"x0", "x1", "x2"}));
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(builds_, 0);
  // Cancelled ids must not be reported as missing from the catalog.
  EXPECT_EQ(count_of(log, "не найден или не настроен"), 0u);
  EXPECT_EQ(count_of(log, "[MONOLITH_READ]"), 0u) << log;
  // No kit lookup for the ids after the cancel.
  for (const auto& stage : stages_) EXPECT_TRUE(stage.find("x3") == std::string::npos && stage.find("upd") == std::string::npos) << stage;
  // Keeps the loop above meaningful: stage names do carry the archive id, so the absence of x3 and
  // upd says something.
  EXPECT_NE(std::find(stages_.begin(), stages_.end(), "Загрузка архива: x2"), stages_.end());
}

TEST_F(ArchiveDownload, DoneCallbackFailureEndsTheBatch) {
  serve("a.tar.gz", "A");
  serve("b.tar.gz", "B");
  // The exception leaves download_archives itself instead of becoming a failed result, so no
  // result list is returned for the batch.
  EXPECT_THROW(download({"a", "b"}, true, [](const std::string&, bool, const std::string&) {
                 throw std::runtime_error("окно закрыто");
               }),
               std::runtime_error);
  // a was fetched before its done callback threw; b was served too but never asked for.
  EXPECT_EQ(requested_files(), (std::vector<std::string>{"a.tar.gz"}));
  // A failing start callback is ignored.
  auto r = download_archives({"b"}, [](const ProgressReport&) {}, EnabledSources{}, true,
                             [](const std::string&) { throw std::runtime_error("x"); }, {}, hooks_);
  EXPECT_TRUE(r.at(0).success);
}

// The window's tick boxes are read when the caller passes none.
TEST_F(ArchiveDownload, TickBoxesOfTheWindow) {
  // The key "web" is the id of the source that SetUp registers. With it unticked, no source is
  // left.
  struct Window : GuiInstance, EnabledSourcesHost {
    std::optional<EnabledSources> source_checkboxes() override { return EnabledSources{{"web", false}}; }
  } window;
  // The archive is available on the server, so the first failure below can come only from the tick
  // box.
  serve("a.tar.gz", "A");
  set_gui_instance(&window);
  EXPECT_EQ(_get_gui_download_settings(), (EnabledSources{{"web", false}}));
  // std::nullopt for the sources is what makes the batch read the window's settings.
  auto r = download_archives({"a"}, [](const ProgressReport&) {}, std::nullopt, true, {}, {}, hooks_);
  EXPECT_FALSE(r.at(0).success);
  // A switched-off source is skipped before any request, not tried and then discarded.
  EXPECT_TRUE(server_.requests().empty());
  // Without a window there are no settings, and the same call now downloads the same archive.
  set_gui_instance(nullptr);
  EXPECT_EQ(_get_gui_download_settings(), std::nullopt);
  r = download_archives({"a"}, [](const ProgressReport&) {}, std::nullopt, true, {}, {}, hooks_);
  EXPECT_TRUE(r.at(0).success);
}

}  // namespace
}  // namespace qvt
