/*
 * Tests how a component's archive is found: its name is worked out from the catalog, then local
 * folders, the catalog's archives, a remote source and finally a file dialog supply the file. The
 * fixture builds Kelmora in a temporary folder and serves one remote archive over loopback HTTP;
 * each test loads its own catalog before it asks ComponentFiles for anything. Fake pickers and
 * windows record what they were asked, which together with the server's request list and the
 * captured log shows which steps ran and which were skipped. The GUI slot, catalog and pause flag
 * are shared state and are reset after use.
 */
#include "handlers/archives/archive_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "handlers/component_files.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "utils/credentials/credential_manager.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::HttpTestServer;
using test::TempDir;

using test::LogCapture;

// A file picker that answers from a function and records what it was asked.
struct RecordingPicker : FilePicker {
  bool available() override { return offered; }
  FileDialogAnswer pick_file(const FileDialogRequest& request) override {
    // Recorded before the answer is produced, so a dialog whose answer throws is counted too.
    requests.push_back(request);
    // Samples the pause flag while the dialog counts as open; after the call returns it could no
    // longer be observed.
    paused_during.push_back(get_process_paused());
    // Calling an empty std::function would throw, so a picker without a set answer returns a
    // default one, which the lookup treats as no choice.
    return answer ? answer() : FileDialogAnswer();
  }
  bool offered = true;
  std::function<FileDialogAnswer()> answer;
  std::vector<FileDialogRequest> requests;
  std::vector<bool> paused_during;
};

// A window as the lookup sees it through the GUI instance slot: a file
// picker and the download-source tick boxes.
struct FakeWindow : GuiInstance, RecordingPicker, EnabledSourcesHost {
  // Covers three states of a window: the read fails, there are no tick boxes yet (nullopt), or
  // there is a set of them.
  std::optional<EnabledSources> source_checkboxes() override {
    if (fail_tick_boxes) throw std::runtime_error("окно закрыто");
    return tick_boxes;
  }
  std::optional<EnabledSources> tick_boxes;
  bool fail_tick_boxes = false;
};

// Publishes a window for one scope.
struct PublishedWindow {
  // Stores a bare pointer. Declare the window before this object, so that the slot is emptied
  // before the window is destroyed.
  explicit PublishedWindow(GuiInstance* window) { set_gui_instance(window); }
  // Empties the slot instead of restoring an earlier window, so these scopes must not be nested.
  ~PublishedWindow() { set_gui_instance(nullptr); }
};

bool log_mentions(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Kelmora, Dunvale and the remote source's HTTP server in one test folder.
class ArchiveLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "Kelmora");
    fs::create_directories(dir / "tmp");
    env.set("TMPDIR", (dir / "tmp").string());
    archive_seams::set_script_dir_for_tests(dir.path().string());
    // By default the remote download succeeds; tests of a failure replace this route with a 404.
    server.set_route("/files/pkg/app.tar.gz", {.body = "remote-archive"});
  }
  void TearDown() override {
    archive_seams::set_script_dir_for_tests("");
    // The catalog tables are shared by the whole process, so the next test must not see this one's
    // components.
    build_catalog_tables(Json::parse(R"({"components": [], "archives": []})"), std::nullopt);
    store_process_paused(false);
  }

  // Describes a component's own source, with the global ones turned off. Base URL, folder and file
  // name combine to /files/pkg/app.tar.gz, the route set in SetUp, while local_path decides where
  // the file lands below Kelmora. The id "web" is the key the tick boxes refer to.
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

  void catalog(const Json& components, const Json& archives = Json::array()) {
    build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
  }

  // No picker unless one is given: none is offered while no window is published.
  FileSourceSettings settings(FilePicker* picker = nullptr) {
    // The lambdas and the pointers into the fixture stay valid only while the fixture lives, so a
    // ComponentFiles made from these settings must not outlast the test.
    FileSourceSettings s;
    s.kelmora_folder = [this] { return (dir / "Kelmora").string(); };
    s.dunvale_folder = [this] { return (dir / "Dunvale").string(); };
    s.remote_hooks.kelmora_dir = [this] { return dir / "Kelmora"; };
    s.remote_hooks.credential_store = [this] { return &store; };
    // Waits between attempts cost no time, which keeps the 404 tests fast.
    s.remote_hooks.sleep_one_second = [] {};
    s.remote_hooks.global_sources = &no_globals;
    // With null here the lookup turns to the published window's picker, if there is one.
    s.file_picker = picker;
    return s;
  }
  ComponentFiles make_files(FilePicker* picker = nullptr) { return ComponentFiles(kelmora(), settings(picker)); }

  std::string kelmora() const { return (dir / "Kelmora").string(); }

  TempDir dir;
  test::ScopedEnv env;
  HttpTestServer server;
  // Kept in the test folder, so no credentials of the user running the tests are touched. Needs
  // dir to be initialized first.
  CredentialManager store{dir / "store.json"};
  Json no_globals = Json::array();
};

// Checks the order of the name fields: winetricks_archive_name, then archive_name, then the remote
// file name, then source_dir with .tar.gz added. Without any of them there is no name.
TEST_F(ArchiveLookupTest, ArchiveNameTable) {
  // Components a, b and c each carry two competing fields, so the result shows which one wins. The
  // remote name in c is padded and must come back trimmed.
  catalog(Json::array({
      {{"id", "a"}, {"winetricks_archive_name", "wt.tar.gz"}, {"archive_name", "n.tar.gz"}},
      {{"id", "b"}, {"archive_name", "n.tar.gz"}, {"remote_source", {{"file_name", "r.tar.gz"}}}},
      {{"id", "c"}, {"remote_source", {{"file_name", "  r.tar.gz "}}}, {"source_dir", "s"}},
      {{"id", "d"}, {"source_dir", "s"}},
      {{"id", "e"}},
  }));
  ComponentFiles files = make_files();
  LogCapture capture;
  EXPECT_EQ(files._resolve_archive_name("a"), "wt.tar.gz");
  EXPECT_EQ(files._resolve_archive_name("b"), "n.tar.gz");
  EXPECT_EQ(files._resolve_archive_name("c"), "r.tar.gz");
  EXPECT_EQ(files._resolve_archive_name("d"), "s.tar.gz");
  EXPECT_EQ(files._resolve_archive_name("e"), std::nullopt);
  EXPECT_EQ(files._resolve_archive_name("unknown"), std::nullopt);
  EXPECT_EQ(files._resolve_archive_name(""), std::nullopt);
  const std::string log = capture.finish();
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Имя архива сформировано из source_dir: s.tar.gz"));
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Не удалось определить имя архива для компонента e"));
  // A component without name fields is logged, an id missing from the catalog is not.
  EXPECT_FALSE(log_mentions(log, "unknown"));
}

// A Kelmora hit is returned without any download; a remote hit lands at the
// remote source's canonical local_path.
TEST_F(ArchiveLookupTest, FindArchiveKelmoraBeforeRemote) {
  catalog(Json::array({{{"id", "app"}, {"archive_group", "apps"}, {"remote_source", remote()}}}));
  ComponentFiles files = make_files();

  const std::string canonical = kelmora() + "/apps/app.tar.gz";
  // Kelmora has no apps folder yet, so the local search misses and the file must come from the
  // server.
  EXPECT_EQ(files._find_archive(kelmora(), "app"), canonical);
  ASSERT_TRUE(fs::is_regular_file(canonical));
  EXPECT_EQ(TempDir::read(canonical), "remote-archive");
  EXPECT_EQ(server.requests().size(), 1u);

  // Now the file is in the Kelmora folder: found there, nothing fetched.
  server.clear_requests();
  LogCapture capture;
  EXPECT_EQ(files._find_archive(kelmora(), "app"), canonical);
  const std::string log = capture.finish();
  EXPECT_TRUE(server.requests().empty());
  // This line names the local hit, so the second result did not come from a silent repeat of the
  // download.
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Найден указанный архив: app.tar.gz (")) << log;
}

TEST_F(ArchiveLookupTest, FindArchiveOtherPlacesAndRefusals) {
  dir.write("Dunvale/kit/k.tar.gz", "kit");
  dir.write("Kelmora/catalog/c.tar.gz", "catalog-archive");
  // Each component leads to a different place: dun to source_dir under Dunvale, cat to the
  // local_path of catalog archive c1. nowhere has a remote source and an archive_id but no group
  // or source_dir; missing has just the remote source to fall back on.
  catalog(Json::array({
              {{"id", "dun"}, {"source_dir", "kit"}, {"archive_name", "k.tar.gz"}},
              {{"id", "cat"}, {"source_dir", "x"}, {"archive_id", "c1"}},
              {{"id", "nowhere"}, {"remote_source", remote()}, {"archive_id", "c1"}},
              {{"id", "missing"}, {"source_dir", "x"}, {"remote_source", remote()}},
          }),
          Json::array({{{"id", "c1"}, {"local_path", "catalog/c.tar.gz"}}}));
  // Replaces the working route, so the remote attempt for missing has to fail.
  server.set_route("/files/pkg/app.tar.gz", {.status = 404});
  ComponentFiles files = make_files();

  EXPECT_EQ(files._find_archive(kelmora(), "dun"), (dir / "Dunvale/kit/k.tar.gz").string());
  // The name derived from source_dir would be x.tar.gz, which does not exist; the file is found
  // through archive_id instead.
  EXPECT_EQ(files._find_archive(kelmora(), "cat"), (dir / "Kelmora/catalog/c.tar.gz").string());

  // Starts after the lookup of cat, which uses the same c1. A message about c1 in this log could
  // then only come from a component that must not reach it.
  LogCapture capture;
  // Neither archive_group nor source_dir: nothing is tried at all.
  EXPECT_EQ(files._find_archive(kelmora(), "nowhere"), std::nullopt);
  EXPECT_EQ(files._find_archive("", "dun"), std::nullopt);
  EXPECT_EQ(files._find_archive(kelmora(), ""), std::nullopt);
  EXPECT_EQ(files._find_archive(kelmora(), "unknown"), std::nullopt);
  // Has to be checked before the lookup of missing, which does contact the server.
  EXPECT_TRUE(server.requests().empty());
  // A failed remote download.
  EXPECT_EQ(files._find_archive(kelmora(), "missing"), std::nullopt);
  const std::string log = capture.finish();
  EXPECT_FALSE(server.requests().empty());
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Для компонента nowhere не указан ни archive_group, ни source_dir"));
  EXPECT_FALSE(log_mentions(log, "Архив c1 получен"));
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Kelmora директория не указана"));
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] component_id не указан"));
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Конфигурация компонента unknown не найдена"));
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Не удалось скачать файл из remote_source"));
}

// The pick of the operator: paused while the dialog is open, unpaused after it
// whatever the answer.
TEST_F(ArchiveLookupTest, DialogPausesAndAlwaysUnpauses) {
  dir.write("picked.tar.gz", "picked");
  // The expected path below is apps/deeper/still, of which only apps exists. The dialog must
  // therefore open in apps, the nearest existing folder.
  fs::create_directories(dir / "Kelmora/apps");
  // Without a remote source nothing can supply the file before the dialog is reached.
  catalog(Json::array({{{"id", "app"}, {"archive_group", "apps"}}}));
  RecordingPicker picker;
  ComponentFiles files = make_files(&picker);
  const std::string picked = (dir / "picked.tar.gz").string();
  const std::string expected = kelmora() + "/apps/deeper/still";

  struct Case {
    std::function<FileDialogAnswer()> answer;
    std::optional<std::string> result;
  };
  // The four answers are a real file, no choice, a path that does not exist and an exception. Only
  // the first gives a result; the exception must not reach the caller.
  const Case cases[] = {
      {[&] { return FileDialogAnswer(picked); }, picked},
      {[] { return FileDialogAnswer(); }, std::nullopt},
      {[&] { return FileDialogAnswer((dir / "gone.tar.gz").string()); }, std::nullopt},
      {[]() -> FileDialogAnswer { throw std::runtime_error("нет окна"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    picker.answer = c.answer;
    EXPECT_EQ(files._resolve_archive_path_with_dialog("", "app", "app.tar.gz", expected), c.result);
    // Checked in each round, since a flag left set by the throwing answer would keep the process
    // paused for good.
    EXPECT_FALSE(get_process_paused());
  }
  // Four entries, all true: one dialog per answer, each opened while the process was paused.
  EXPECT_EQ(picker.paused_during, std::vector<bool>(4, true));
  auto& requests = picker.requests;
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].title, "Выберите архив для компонента 'app'\n(Ожидался: app.tar.gz)");
  EXPECT_EQ(requests[0].initial_dir, kelmora() + "/apps");
  ASSERT_EQ(requests[0].file_types.size(), 5u);
  EXPECT_EQ(requests[0].file_types.front(), std::make_pair(std::string("Архивы tar.gz"), std::string("*.tar.gz")));
  EXPECT_EQ(requests[0].file_types.back(), std::make_pair(std::string("Все файлы"), std::string("*.*")));

  // A given path that names no file: no download, no dialog.
  requests.clear();
  // A path passed in by the caller is final: it is returned if the file exists, and otherwise the
  // call gives up without falling back to other places.
  EXPECT_EQ(files._resolve_archive_path_with_dialog((dir / "nope.tar.gz").string(), "app"), std::nullopt);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(files._resolve_archive_path_with_dialog(picked, "app"), picked);
}

// The second remote attempt comes before the dialog; in console mode (no
// window) no dialog is ever opened, with a window its picker is asked.
TEST_F(ArchiveLookupTest, RemoteAttemptBeforeDialogAndConsoleMode) {
  catalog(Json::array({{{"id", "app"}, {"archive_group", "apps"}, {"remote_source", remote()}}}));
  // The first half depends on console mode; a window left in the slot would be asked for a file.
  ASSERT_EQ(get_gui_instance(), nullptr);
  ComponentFiles files = make_files();  // no picker of its own: the window's, if any

  EXPECT_EQ(files._resolve_archive_path_with_dialog("", "app", "app.tar.gz"), kelmora() + "/apps/app.tar.gz");
  EXPECT_EQ(server.requests().size(), 1u);

  // The download above put the file into Kelmora, where the next call would find it without trying
  // the remote source.
  fs::remove(kelmora() + "/apps/app.tar.gz");
  server.set_route("/files/pkg/app.tar.gz", {.status = 404});
  LogCapture capture;
  // The log announces the dialog as the next step after the failed download, but with no picker to
  // ask, the call ends there and the opening message must be absent.
  EXPECT_EQ(files._resolve_archive_path_with_dialog("", "app", "app.tar.gz"), std::nullopt);
  const std::string log = capture.finish();
  EXPECT_TRUE(log_mentions(log, "[INSTALL LOG] Не удалось скачать файл из remote_source, показываем диалог выбора файла"));
  EXPECT_FALSE(log_mentions(log, "Открываем диалог выбора файла")) << log;

  FakeWindow window;
  PublishedWindow published(&window);
  // files was created before the window was published and still reaches its picker, so the slot is
  // read at call time. The window has no answer set, hence no result.
  EXPECT_EQ(files._resolve_archive_path_with_dialog("", "app", "app.tar.gz"), std::nullopt);
  ASSERT_EQ(window.requests.size(), 1u);
  // No expected path was passed this time, so the dialog starts in Kelmora itself.
  EXPECT_EQ(window.requests[0].initial_dir, kelmora());
  // A window that offers no dialog now is not asked.
  window.offered = false;
  EXPECT_EQ(files._resolve_archive_path_with_dialog("", "app", "app.tar.gz"), std::nullopt);
  EXPECT_EQ(window.requests.size(), 1u);
}

// The window's tick boxes are read on the calling thread (the window takes
// the read to its own thread) and limit the remote sources.
TEST_F(ArchiveLookupTest, WindowTickBoxesLimitTheRemoteSources) {
  catalog(Json::array({{{"id", "app"}, {"archive_group", "apps"}, {"remote_source", remote()}}}));
  EXPECT_EQ(read_enabled_sources(), std::nullopt);  // console mode

  FakeWindow window;
  // Keeps the file dialog out of this test; only the remote sources matter here.
  window.offered = false;
  PublishedWindow published(&window);
  EXPECT_EQ(read_enabled_sources(), std::nullopt);  // no tick boxes yet
  window.fail_tick_boxes = true;
  // A window that fails to answer counts as one without tick boxes, and the exception stays inside
  // read_enabled_sources.
  EXPECT_EQ(read_enabled_sources(), std::nullopt);
  window.fail_tick_boxes = false;

  ComponentFiles files = make_files();
  window.tick_boxes = EnabledSources{{"web", false}};
  EXPECT_EQ(read_enabled_sources(), window.tick_boxes);
  // The server would deliver the file. The lookup fails because its one source is unticked, and
  // the empty request list confirms that it was skipped, not tried.
  EXPECT_EQ(files._find_archive(kelmora(), "app"), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // The same ComponentFiles object follows the change, so the tick boxes are read for each lookup
  // and not kept from its creation.
  window.tick_boxes = EnabledSources{{"web", true}};
  EXPECT_EQ(files._find_archive(kelmora(), "app"), kelmora() + "/apps/app.tar.gz");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace qvt
