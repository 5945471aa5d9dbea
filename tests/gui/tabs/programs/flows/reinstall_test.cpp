// The reinstall flow on a real window: the request's early ends, what the
// confirmation lists, a worker error, and the catalog archives fetched again
// from a loopback HTTP source, whose old files must survive every failed or
// cancelled fetch.
#include "gui/tabs/programs/flows/reinstall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/config/catalog.h"
#include "core/transfer/download_checksum.h"
#include "gui/tabs/programs/tab.h"
#include "handlers/archives/archive_set_aside.h"
#include "managers/component_status_manager.h"
#include "utils/kits/archive_seams.h"
#include "support/window/app_window.h"
#include "support/peers/http_test_server.h"
#include "support/peers/loopback_downloads.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"
#include "support/window/configure_log.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;

// The bytes a1's source serves for a good fetch. Their digest goes into the catalog as a1's
// checksum, so another body under a1's name is a failed fetch.
const std::string NEW_BODY = "archive, fetched again";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with an expected body fails and nothing is thrown.
std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A digest that cannot be computed comes back as the error text in angle brackets, which no hex
// digest can equal and which shows in a failed check. The call on file_digest_hex is evaluated
// before the argument of value_or, so error is already filled when that text is built.
std::string sha256_of(const fs::path& path) {
  std::string error;
  return file_digest_hex(path, "sha256", &error).value_or("<" + error + ">");
}

// An installed Wine prefix with a template, two installed programs (one
// shown in error), a missing one, and two archives under <dir>/Kelmora/Pkg
// fetched from <source>/pkg; a1 carries the checksum of NEW_BODY.
void load_reinstall_catalog(const fs::path& dir) {
  // The programs' marker file, the prefix folder and the body that gets hashed all live under cat,
  // apart from the archives' own folder.
  const fs::path cat = dir / "cat";
  fs::create_directories(cat / "wine" / "drive_c");
  std::ofstream(cat / "ok") << "x";
  for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) std::ofstream(cat / "wine" / reg) << "WINE REGISTRY";
  // The stream is a temporary, closed at the end of this statement. That matters here, because
  // sha256_of reads the same file further down to give a1 its checksum.
  std::ofstream(cat / "new") << NEW_BODY;
  Json components = Json::array();
  components.push_back({{"id", "wine"}, {"name", "wine"}, {"category", "wine_environment"}, {"gui_selectable", true},
                        {"check_method", "wineprefix"}, {"wineprefix_path", (cat / "wine").string()},
                        {"check_paths", {(cat / "wine").string()}}});
  components.push_back({{"id", "wine_app_t1"}, {"name", "Шаблон"}, {"template", true}, {"default_path", "drive_c/t1"},
                        {"install_method", "installer"}, {"uninstall_method", "remove_files"},
                        {"default_uninstall_paths", Json::array()}});
  // Both programs point at cat/ok, which exists, so the path check finds both. The error shown for
  // "broken" does not come from its files: open_reinstall_window sets it by hand.
  for (const char* id : {"app", "broken"})
    components.push_back({{"id", id}, {"name", std::string("Программа ") + id}, {"gui_selectable", true},
                          {"check_paths", {(cat / "ok").string()}}});
  // cat/missing is not created here, so this program stays not installed however often the
  // statuses are refreshed.
  components.push_back({{"id", "todo"}, {"name", "Нет"}, {"gui_selectable", true},
                        {"check_paths", {(cat / "missing").string()}}});
  Json archives = Json::array();
  for (const char* id : {"a1", "a2"}) {
    // For a1 the local path is Pkg/a1.tar.gz, the file that ArchiveScene::file("a1") names under
    // Kelmora, and the remote one is pkg/a1.tar.gz, the tail of the route set by
    // ArchiveScene::serve. The three spellings must change together.
    Json archive = {{"id", id}, {"always_visible", true}, {"local_path", std::string("Pkg/") + id + ".tar.gz"},
                    {"folder_path", "pkg"}, {"file_name", std::string(id) + ".tar.gz"}};
    // Only a1 can fail on its content. a2 has no checksum, so a fetch may bring it any body, such
    // as "archive two".
    if (std::string(id) == "a1") archive["sha256"] = sha256_of(cat / "new");
    archives.push_back(archive);
  }
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// The catalog is loaded by the callback handed to open_flow_window. The instance and the error
// status are set after that, and the refresh comes last so that the tree's rows show both before a
// test ticks them.
test::FlowWindow open_reinstall_window(const fs::path& dir) {
  test::FlowWindow w = test::open_flow_window(dir, [&] { load_reinstall_catalog(dir); });
  Application& app = *w.app;
  app.component_installer->wine_app_manager.get_or_create_instance("wine", "wine_app_t1");
  // The program's files are in place, so the error has to be put in by hand; it tests that a
  // program in error still counts as one to reinstall.
  app.component_status_manager->update_component_status("broken", ComponentTag::error);
  _update_wine_status(*app.wine_tab);
  return w;
}

// The id the instance manager gives the pair used above: the prefix id "wine", two underscores,
// then the template id "wine_app_t1".
constexpr const char* INSTANCE = "wine__wine_app_t1";

// Each case sets root and the ticks, arms a refusal for a dialog that should not come, and runs
// the request to its end on this thread. The stage text, its colour, the log, the ticks and the
// process state are then compared with the case's row.
TEST(WineReinstall, RequestsThatEndBeforeTheDialog) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // The checks inside the window's function reach gtest only through the exit code, so the one
  // EXPECT after the call decides the test and prints the collected output.
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::FlowWindow w = open_reinstall_window(dir.path());
    Application& app = *w.app;
    struct Case {
      const char* name;
      bool root;
      std::vector<std::string> ticked;
      std::string stage, colour, log_line;
      std::vector<std::string> unticked;
    };
    // An empty log_line means that the log is not checked for that case. The last list names the
    // ticks the request must clear: without root "app" keeps its tick, while both rows shown as
    // not installed lose theirs.
    const Case cases[] = {
        {"without root", false, {"app"}, "Ошибка: требуются права root", "red",
         "[ERROR] Для переустановки Wine требуются права root", {}},
        {"nothing ticked", true, {}, "Ничего не выбрано для переустановки", "orange", "", {}},
        {"only rows shown as not installed", true, {"todo", INSTANCE},
         "Среди выбранных нет установленных компонентов и не выбраны архивы", "orange",
         "[WARNING] Нет установленных компонентов и архивов для переустановки", {"todo", INSTANCE}},
    };
    for (const auto& c : cases) {
      const std::string name = c.name;
      *w.root = c.root;
      test::tick_only(app, c.ticked);
      auto summary = test::answer_confirmation(false);
      // The cases share one window and its log, so the line is counted before the run and must be
      // there exactly once more afterwards. A plain search could be satisfied by an older line.
      const std::size_t lines = c.log_line.empty() ? 0 : test::count_of(test::gui_log(app), c.log_line);
      run_wine_reinstall(*app.wine_tab);
      // No dialog came to use up the armed answer, so it is marked done by hand before the next
      // case arms its own.
      summary->done = true;
      checks.expect(test::wine_stage(app) == c.stage && test::wine_stage_colour(app) == c.colour,
                    name + ": stage " + test::wine_stage(app));
      if (!c.log_line.empty())
        checks.expect(test::count_of(test::gui_log(app), c.log_line) == lines + 1, name + ": log line");
      for (const auto& cell : c.ticked) {
        // Ticks are checked in both directions: a cell in the unticked list must have been
        // cleared, and a ticked cell outside it must have kept its tick.
        const bool unticked = std::find(c.unticked.begin(), c.unticked.end(), cell) != c.unticked.end();
        checks.expect(app.wine_tab->wine_checkboxes[cell] == !unticked, name + ": tick of " + cell);
      }
      checks.expect(summary->summary == "<no dialog>" && get_process_state() == ProcessState::idle,
                    name + ": no dialog, idle");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Two requests run on one window. The first is refused, which shows what the dialog lists and
// which ticks are dropped; the second is confirmed with a worker that throws, which shows that the
// failure still leads to a single completion.
TEST(WineReinstall, ConfirmationListsTheInstalledAndAWorkerErrorCompletesOnce) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::FlowWindow w = open_reinstall_window(dir.path());
    Application& app = *w.app;
    // An instance and a missing program are unticked; the program in error is reinstalled.
    test::tick_only(app, {"app", "broken", "todo", INSTANCE});
    auto summary = test::answer_confirmation(false);
    run_wine_reinstall(*app.wine_tab);
    checks.expect(summary->summary == "Будет переустановлено: 2", "refused: " + summary->summary);
    checks.expect(app.wine_tab->wine_checkboxes["app"] && app.wine_tab->wine_checkboxes["broken"], "installed stay ticked");
    checks.expect(!app.wine_tab->wine_checkboxes["todo"] && !app.wine_tab->wine_checkboxes[INSTANCE],
                  "the rest unticked");
    checks.expect(get_process_state() == ProcessState::idle, "refused: idle");

    // Confirmed, and the worker fails: marks first, then one red completion.
    WineReinstallSeams failing;
    // The exception is thrown before the worker starts on the components. Its text must turn up in
    // the error line below, and the installer's opening line must be absent from the analysis log.
    failing.before_work = [] { throw std::runtime_error("сбой"); };
    test::answer_confirmation(true);
    run_wine_reinstall(*app.wine_tab, failing);
    // Read straight after the request returns and before the test waits for the completion, which
    // is what ends the reinstalling state.
    checks.expect(get_process_state() == ProcessState::reinstalling, "reinstalling while the worker runs");
    checks.expect(test::row_status(app, "broken") == "[Переустановка]", "marked: " + test::row_status(app, "broken"));
    std::vector<std::string> stages;
    checks.expect(test::wait_completion(app, "[ERROR] Ошибка переустановки компонентов", &stages), "completed");
    // Posted work that is still queued is run first. Without this a second completion could arrive
    // after the count below and go unnoticed.
    test::drain_posted();
    const std::string log = test::gui_log(app);
    checks.expect(log.find("[ERROR] Ошибка переустановки: сбой") != std::string::npos, "the error line");
    checks.expect(test::count_of(log, "[ERROR] Ошибка переустановки компонентов") == 1, "exactly one completion");
    checks.expect(test::was_shown(stages, "Ошибка переустановки (red)"), "red");
    checks.expect(w.analysis().find("Начало переустановки компонентов") == std::string::npos, "no installer call");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The archives' folder, source and downloads, for the archive tests.
struct ArchiveScene {
  // The server is not in the initializer list, but it is declared first and so is already built
  // when the body asks for its port. The folder is created here so that a test can write an old
  // archive into it at once.
  explicit ArchiveScene(const fs::path& dir) : net(dir), kelmora(dir / "Kelmora" / "Pkg") {
    fs::create_directories(kelmora);
    net.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, server.port())});
    // This setting is shared by the whole process. It makes the archives resolve under the test's
    // own folder, and the destructor resets it so that a later test does not inherit the path.
    archive_seams::set_script_dir_for_tests(dir.string());
    hooks.settings = net.settings();
    hooks.download = net.hooks();
    // The lambda holds this and reads hooks at each call, so the scene must not be copied or moved
    // and has to outlive the requests that use its seams. The tests declare it before the window,
    // which is therefore destroyed first.
    seams.archives.download = [this](const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                     const ArchiveDoneCallback& on_done) {
      return download_archives(ids, {}, EnabledSources{}, true, on_start, on_done, hooks);
    };
  }
  ~ArchiveScene() { archive_seams::set_script_dir_for_tests(""); }
  fs::path file(const std::string& id) const { return kelmora / (id + ".tar.gz"); }
  // Sets the answer for one archive's address, so serve("a1", ...) covers /files/pkg/a1.tar.gz.
  // The failure cases call it again for the same id to change what the next fetch gets.
  void serve(const std::string& id, test::HttpRoute route) { server.set_route("/files/pkg/" + id + ".tar.gz", route); }

  // Keep the server first among the members: the constructor needs its port, and members are
  // destroyed in reverse order, so it also goes last, after the hooks that lead to it.
  test::HttpTestServer server;
  test::LoopbackDownloads net;
  fs::path kelmora;
  ArchiveDownloadHooks hooks;
  WineReinstallSeams seams;
};

test::HttpRoute body(const std::string& text) {
  test::HttpRoute route;
  route.body = text;
  return route;
}

// The good path with archives only: a1 has an old file to be set aside, a2 has none, and both are
// fetched. The phases of a1's row are recorded as they happen and compared afterwards, since the
// final state alone would not show their order.
TEST(WineReinstall, ArchivesOnlyAreSetAsideThenFetched) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    ArchiveScene scene(dir.path());
    test::FlowWindow w = open_reinstall_window(dir.path());
    Application& app = *w.app;
    std::ofstream(scene.file("a1")) << "old a1";  // a2 has no file yet
    scene.serve("a1", body(NEW_BODY));
    scene.serve("a2", body("archive two"));
    // The old a1 was written after the window opened, so the rows are refreshed before they are
    // ticked.
    _update_wine_status(*app.wine_tab);
    test::tick_only(app, {"archive:a1", "archive:a2"});
    auto summary = test::answer_confirmation(true);
    // Every change of the row is recorded as the tree is written: one busy
    // turn of the event loop can pass through several phases.
    test::ConfigureLog row(app.wine_tab->tree,
                           "[expr {[$w exists archive:a1] ? [$w set archive:a1 status] : {}}]",
                           "[lindex $args 0] in {item set insert delete move detach}");
    // Checked before the run, because without the wrapped command no change of the row would be
    // recorded and the comparison of marks would have nothing to work on.
    checks.expect(row.wrapped(), "the tree's command is wrapped");
    run_wine_reinstall(*app.wine_tab, scene.seams);
    // Waits for both signs of the end, the idle state and the success line, as either may be seen
    // before the other.
    test::pump_until([&] {
      return get_process_state() == ProcessState::idle &&
             test::count_of(test::gui_log(app), "[OK] Переустановка компонентов завершена успешно") == 1;
    });
    // The file's own status follows once a local pass has read the new file.
    test::pump_until([&] { return test::row_status(app, "archive:a1") == "[OK]"; });
    // The row is recorded at each write to the tree, so one status can come many times in a row.
    // Neighbouring repeats are folded: [Загрузка], [Загрузка], [OK] becomes [Загрузка], [OK].
    std::vector<std::string> marks;
    for (auto& mark : row.values())
      if (marks.empty() || marks.back() != mark) marks.push_back(std::move(mark));
    // The phase marks in order (the file's own status may show between the phases).
    const std::vector<std::string> want = {"[Ожидание]", "[Удаление]", "[Ожидание]", "[Загрузка]", "[OK]"};
    // Counts how far the wanted marks are found in order, skipping others in between. If the
    // second [Ожидание] were missing, seen would stop at 2 even though [Загрузка] and [OK] follow,
    // and the check for all five would fail.
    std::size_t seen = 0;
    std::string all;
    for (const auto& mark : marks) {
      all += mark + " ";
      if (seen < want.size() && mark == want[seen]) ++seen;
    }
    checks.expect(seen == want.size() && marks.back() == "[OK]", "the marks of a1: " + all);
    checks.expect(summary->summary == "Будет переустановлено: 2", "confirmed: " + summary->summary);
    checks.expect(read_file_bytes(scene.file("a1")) == NEW_BODY && read_file_bytes(scene.file("a2")) == "archive two",
                  "both fetched, the missing one too");
    // The set-aside copy exists only to bring the old file back after a failure, so it must be
    // gone once the new file is in place.
    checks.expect(!fs::exists(set_aside_name(scene.file("a1").string())), "no old copy left");
    checks.expect(!app.wine_tab->wine_checkboxes["archive:a1"] && !app.wine_tab->wine_checkboxes["archive:a2"],
                  "fetched rows unticked");
    checks.expect(w.analysis().find("Начало переустановки компонентов") == std::string::npos, "no installer call");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A fetch that does not bring a good file leaves the old archive as it was.
TEST(WineReinstall, OldArchiveSurvivesEveryFailedFetch) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    ArchiveScene scene(dir.path());
    test::FlowWindow w = open_reinstall_window(dir.path());
    Application& app = *w.app;
    // The server is destroyed as the lambda returns, which leaves a port number that was valid a
    // moment ago and on which this server no longer listens.
    const int stopped_port = [] {
      test::HttpTestServer gone;
      return gone.port();
    }();
    // 400000 bytes at 1000 per 20 ms take about 8 seconds, long enough for the cancel to land in
    // the middle of the transfer. The body would not match a1's checksum either, so it could not
    // pass as a good fetch.
    test::HttpRoute trickle;
    trickle.body = std::string(400000, 'x');
    trickle.trickle_bytes = 1000;
    trickle.trickle_interval = std::chrono::milliseconds(20);
    struct Case {
      const char* name;
      std::function<void()> arrange;
      bool cancel;
    };
    const Case cases[] = {
        {"source stopped",
         [&] { scene.net.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, stopped_port)}); }, false},
        {"checksum fails", [&] { scene.serve("a1", body("not the catalog's file")); }, false},
        {"cancel while it trickles in", [&] { scene.serve("a1", trickle); }, true},
    };
    for (const auto& c : cases) {
      const std::string name = c.name;
      // The first case swaps the source for the stopped one, so the live source is put back at the
      // start of each round. arrange must come after this line, or its own choice of source would
      // be overwritten.
      scene.net.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, scene.server.port())});
      c.arrange();
      // The case's name is part of the content, so the digest differs from round to round and a
      // match below proves that this round's file survived. The stream closes at the end of the
      // statement, before the digest is taken.
      std::ofstream(scene.file("a1"), std::ios::trunc) << "old a1: " << name;
      const std::string old_sha = sha256_of(scene.file("a1"));
      _update_wine_status(*app.wine_tab);
      // With a component ticked: a cancel must keep the installer away.
      test::tick_only(app, c.cancel ? std::vector<std::string>{"archive:a1", "app"} : std::vector<std::string>{"archive:a1"});
      // The analysis log runs on through all the cases, so the check compares counts from before
      // and after the request.
      const std::size_t calls = test::count_of(w.analysis(), "Начало переустановки компонентов");
      test::answer_confirmation(true);
      // Armed before the request starts. It fires once the row shows [Загрузка], a phase that
      // follows the removal, so the old file has already been set aside and the cancel has to
      // bring it back.
      if (c.cancel)
        test::when([&] { return test::row_status(app, "archive:a1") == "[Загрузка]"; },
                   [] { set_cancel_operation(true); });
      run_wine_reinstall(*app.wine_tab, scene.seams);
      std::vector<std::string> stages;
      checks.expect(test::wait_completion(app, "[ERROR] Ошибка переустановки компонентов", &stages),
                    name + ": red completion");
      test::drain_posted();
      // The digest is read under the archive's own name, so this covers both the content and the
      // move back. Together with the next check it shows that the set-aside copy was put back and
      // not just duplicated.
      checks.expect(sha256_of(scene.file("a1")) == old_sha, name + ": the old archive under its name");
      checks.expect(!fs::exists(set_aside_name(scene.file("a1").string())), name + ": no old copy left");
      checks.expect(test::row_status(app, "archive:a1") == "[Ошибка]", name + ": row " + test::row_status(app, "archive:a1"));
      checks.expect(test::was_shown(stages, "Ошибка переустановки (red)"), name + ": stage");
      checks.expect(test::count_of(w.analysis(), "Начало переустановки компонентов") == calls, name + ": no installer call");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A folder the old archive cannot be moved out of (a read-only bind mount:
// root ignores file modes): the removal error is shown, the download phase
// still runs, the old file stays, and the completion is red.
TEST(WineReinstall, ArchiveOnAReadOnlyMount) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // The folder is shared with the sandbox; mode 0755 lets a process that does not own it enter and
  // read it.
  fs::permissions(dir.path(), fs::perms(0755));
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  // The child does not go through with_window, so the display and the interface variant are handed
  // over in its environment.
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(10);
  const auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        std::string why;
        // Nothing below can run without Tcl, so a failure here ends the child at once with the
        // failed check in its exit code.
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        ArchiveScene scene(dir.path());
        // The old file has to be written before the mount below, after which nothing can be
        // created in this folder.
        std::ofstream(scene.file("a1")) << "old a1";
        const std::string old_sha = sha256_of(scene.file("a1"));
        scene.serve("a1", body(NEW_BODY));
        const std::string folder = scene.kelmora.string();
        // The first call makes the folder a mount point of its own, and the second makes just that
        // mount read-only. The rest of the test's folder stays writable for the window and the
        // catalog. Moving a file out of the folder then fails even for root.
        checks.expect(test::run_subprocess({"mount", "--bind", folder, folder}).ok() &&
                          test::run_subprocess({"mount", "-o", "remount,bind,ro", folder}).ok(),
                      "read-only mount");
        test::FlowWindow w = open_reinstall_window(dir.path());
        Application& app = *w.app;
        test::tick_only(app, {"archive:a1"});
        test::answer_confirmation(true);
        run_wine_reinstall(*app.wine_tab, scene.seams);
        std::vector<std::string> stages;
        checks.expect(test::wait_completion(app, "[ERROR] Ошибка переустановки компонентов", &stages), "red completion");
        test::drain_posted();
        const ArchiveRowState& rows = app.wine_tab->archive_rows;
        checks.expect(rows.remove_error_archives.count("a1") == 1 && test::row_status(app, "archive:a1") == "[Ошибка]",
                      "the removal error shown: " + test::row_status(app, "archive:a1"));
        // The download phase still ran: it found the file in place and unticked the row.
        checks.expect(!app.wine_tab->wine_checkboxes["archive:a1"] && rows.download_error_archives.count("a1") == 0,
                      "the download phase ran");
        // The search stops at the colon, since the reason that follows is the system's own text
        // and may differ between machines.
        checks.expect(test::gui_log(app).find("[ERROR] Не удалось удалить архив a1: ") != std::string::npos,
                      "the removal error logged");
        checks.expect(sha256_of(scene.file("a1")) == old_sha, "the old archive stays");
        checks.expect(test::was_shown(stages, "Ошибка переустановки (red)"), "red");
        test::run_subprocess({"umount", folder});
        set_global_progress_manager(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
