// The install flow on a real window: the request's early ends, the instances
// it creates, the archive phase with one failing archive, a worker error, a
// cancel before the components, and the reboot offer with recording fakes
// in place of the reboot commands.
#include "gui/tabs/programs/flows/install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "managers/component_status_manager.h"
#include "utils/kits/archive_seams.h"
#include "support/window/app_window.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_downloads.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Builds a record for a template, which is not installable by itself: the instance test pairs it
// with a prefix. The default path is relative, so "wine_app_t1" gets "drive_c/wine_app_t1".
Json template_record(const std::string& id) {
  return {{"id", id}, {"name", "Шаблон " + id}, {"template", true}, {"default_path", "drive_c/" + id},
          {"install_method", "installer"}, {"uninstall_method", "remove_files"}, {"default_uninstall_paths", Json::array()}};
}

// Two installed Wine prefixes, six templates, a missing program, a setting
// that may wait for a reboot, and two archives.
void load_install_catalog(const fs::path& dir) {
  // Everything the records point at is laid out under this one directory. What exists on disk
  // decides which rows read as installed, so adding or removing a file here changes what the tests
  // below can ask for.
  fs::create_directories(dir);
  std::ofstream(dir / "ok") << "x";
  Json components = Json::array();
  for (const char* prefix : {"wine", "wine2"}) {
    fs::create_directories(dir / prefix / "drive_c");
    // The tests count on both prefixes reading as installed, so the directory tree and the
    // registry files are written along with the record that names them.
    for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) std::ofstream(dir / prefix / reg) << "WINE REGISTRY";
    components.push_back({{"id", prefix}, {"name", prefix}, {"category", "wine_environment"}, {"gui_selectable", true},
                          {"check_method", "wineprefix"}, {"wineprefix_path", (dir / prefix).string()},
                          {"check_paths", {(dir / prefix).string()}}});
  }
  for (int i = 1; i <= 6; ++i) components.push_back(template_record("wine_app_t" + std::to_string(i)));
  // The path is never created, so this component stays missing and a request for it always gets as
  // far as the confirmation.
  components.push_back({{"id", "app"}, {"name", "Программа"}, {"gui_selectable", true},
                        {"check_paths", {(dir / "missing").string()}}});
  // Also missing on disk. The wait for a reboot does not come from the catalog: the reboot test
  // sets that status by hand, and the question then shows this record's name.
  components.push_back({{"id", "cfg"}, {"name", "Настройка ядра"}, {"gui_selectable", true},
                        {"check_paths", {(dir / "missing").string()}}});
  Json archives = Json::array();
  // Neither archive file exists at first. A fake download has to write exactly this path, for
  // example "a1.tar.gz" in this directory, for the row to read as placed.
  for (const char* id : {"a1", "a2"})
    archives.push_back({{"id", id}, {"always_visible", true}, {"local_path", (dir / (std::string(id) + ".tar.gz")).string()}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// Members are destroyed in reverse order, so the application goes before this reference to the
// logger is dropped. Keep the logger first.
struct InstallWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<Application> app;
};

// The logger and the catalog are set up before the application is built, and the status update
// comes last, because it works on the tab the builder has just made. The root answer is injected,
// so the result does not depend on the user who runs the tests.
InstallWindow open_install_window(const fs::path& dir, bool root = true) {
  InstallWindow w;
  fs::create_directories(dir);
  w.logger = test::start_window_logger(dir);
  load_install_catalog(dir / "cat");
  ApplicationOptions options = test::window_options_in(dir);
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  options.is_root = [root] { return root; };
  w.app = std::make_unique<Application>(std::move(options));
  _update_wine_status(*w.app->wine_tab);
  return w;
}

// Joins the analysis buffer into one text to search. Requests made earlier in the same window may
// still be in it, so callers either compare counts or make sure no earlier request could have
// logged the line.
std::string analysis(const InstallWindow& w) {
  std::string all;
  for (const auto& line : w.logger->get_analysis_buffer()) all += line + "\n";
  return all;
}
// The execution log is the text widget of the system update tab. "end-1c" leaves out the newline
// that Tk keeps at the end of every text widget.
std::string gui_log(Application& app) { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); }
std::string stage_install(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); }
std::string status(Application& app, const std::string& cell) {
  return tk_value({app.wine_tab->tree, "set", cell, "status"});
}

// Clears every known row first, so the selection is exactly `cells`, whatever an earlier request
// left ticked.
void tick(Application& app, const std::vector<std::string>& cells) {
  for (auto& [item, on] : app.wine_tab->wine_checkboxes) _set_component_checkbox(*app.wine_tab, item, false);
  for (const auto& cell : cells) _set_component_checkbox(*app.wine_tab, cell, true);
}

// Answers the next confirmation dialog (Return or Escape once focused) and
// keeps its summary; stops looking once `done` is set.
struct ConfirmAnswer {
  // Stays as it is when no dialog is answered, so a test proves that none was shown by comparing
  // with this text.
  std::string summary = "<no dialog>";
  // Also set by a test once its request has returned. A watcher that never met a dialog then ends
  // quietly instead of answering the dialog of a later request.
  bool done = false;
};
// Call it before the request: the dialog is answered by events handled while the request is still
// waiting for it. Both steps share ownership of the answer, so a caller may ignore the returned
// pointer.
std::shared_ptr<ConfirmAnswer> answer_confirmation(bool yes) {
  auto answer = std::make_shared<ConfirmAnswer>();
  test::when([answer] { return answer->done || !test::mapped_toplevel(".wine_confirm").empty(); },
             [answer, yes] {
               // The outer condition is also true when the test retired the watcher. There is no
               // dialog to read then, and the summary must keep its initial text.
               if (answer->done) return;
               answer->done = true;
               const std::string top = test::mapped_toplevel(".wine_confirm");
               answer->summary = tk_value({top + ".buttons.summary", "cget", "-text"});
               const std::string ok = top + ".buttons.ok";
               test::when(
                   [ok] {
                     // A key press reaches the dialog only while its button has the focus. Each
                     // failed look forces the focus and reports false, so the press waits for a
                     // later look that finds the focus really there.
                     if (tk_value({"focus"}) == ok) return true;
                     tcl_call({"focus", "-force", ok});
                     return false;
                   },
                   [ok, yes] { test::press(ok, yes ? "Return" : "Escape"); });
             });
  return answer;
}

// Waits for the n-th failed completion.
bool wait_failed_completion(Application& app, std::size_t n) {
  // Both conditions are needed. The state is idle before a request too, and the log line alone
  // does not show that the process state was released. `n` counts lines in the current log text,
  // not requests made in the window.
  return test::pump_until([&] {
    return get_process_state() == ProcessState::idle &&
           test::count_of(gui_log(app), "[ERROR] Ошибка установки компонентов") >= n;
  });
}

TEST(WineInstall, WithoutRootOnlyTheStageAndTheLogChange) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    InstallWindow w = open_install_window(dir.path(), false);
    // Armed although no dialog is expected: if one did appear, it would be refused and its summary
    // recorded, rather than leaving the test waiting for an answer.
    auto summary = answer_confirmation(false);
    tick(*w.app, {"app"});
    run_wine_install(*w.app->wine_tab);
    checks.expect(stage_install(*w.app) == "Ошибка: требуются права root", "stage");
    checks.expect(test::count_of(gui_log(*w.app), "[ERROR] Для установки Wine требуются права root") == 1, "log");
    // The tick must survive the refusal, and the untouched summary shows that the request ended
    // before asking anything.
    checks.expect(w.app->wine_tab->wine_checkboxes["app"] && summary->summary == "<no dialog>", "nothing else");
  });
  // The checks run in the child, so its exit code is what tells gtest of a failure, with its
  // output as the message.
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineInstall, RequestsThatEndBeforeTheDialog) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    InstallWindow w = open_install_window(dir.path());
    Application& app = *w.app;
    tick(app, {});
    run_wine_install(*app.wine_tab);
    checks.expect(stage_install(app) == "Ничего не выбрано для установки", "nothing ticked");
    // Only installed components: unticked, both lines, no dialog.
    auto summary = answer_confirmation(false);
    // Both prefixes are already on disk, so dropping the installed rows leaves the request with
    // nothing to do.
    tick(app, {"wine", "wine2"});
    run_wine_install(*app.wine_tab);
    const std::string log = analysis(w);
    checks.expect(log.find("[INSTALL] Компоненты уже установлены (снимаем флажки): wine, wine2") != std::string::npos,
                  "installed line");
    checks.expect(log.find("[INSTALL] Нет компонентов и архивов для установки") != std::string::npos, "nothing left");
    checks.expect(!app.wine_tab->wine_checkboxes["wine"] && !app.wine_tab->wine_checkboxes["wine2"], "unticked");
    // The summary alone could miss a dialog that is on screen but not yet noticed by the watcher,
    // so the window is looked up as well.
    checks.expect(summary->summary == "<no dialog>" && test::mapped_toplevel(".wine_confirm").empty(), "no dialog");
    summary->done = true;
    checks.expect(get_process_state() == ProcessState::idle, "idle");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineInstall, InstancesForEveryPrefixAndTemplatePair) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    struct Case {
      const char* name;
      std::vector<std::string> ticked;
      std::string summary;  // of the refused dialog
      std::size_t instances;
      bool notice;
    };
    // Instances are prefixes times templates: none without a ticked prefix, 2 x 5 = 10, 2 x 6 =
    // 12. The summary equals that product because the ticked prefixes are already installed and do
    // not count. The two larger cases lie on either side of the notice: 10 gives none, 12 gives
    // one.
    const Case cases[] = {
        {"a template without a prefix", {"wine_app_t1"}, "<no dialog>", 0, false},
        {"two prefixes, five templates",
         {"wine", "wine2", "wine_app_t1", "wine_app_t2", "wine_app_t3", "wine_app_t4", "wine_app_t5"},
         "Будет установлено: 10", 10, false},
        {"two prefixes, six templates",
         {"wine", "wine2", "wine_app_t1", "wine_app_t2", "wine_app_t3", "wine_app_t4", "wine_app_t5", "wine_app_t6"},
         "Будет установлено: 12", 12, true},
    };
    InstallWindow w = open_install_window(dir.path());
    Application& app = *w.app;
    auto& instances = app.component_installer->wine_app_manager;
    for (const auto& c : cases) {
      // A refused dialog keeps the instances it led to, so each case starts by removing those of
      // the case before. The status update that follows brings the rows in line before anything is
      // ticked.
      instances.remove_instances_for_wineprefix("wine");
      instances.remove_instances_for_wineprefix("wine2");
      _update_wine_status(*app.wine_tab);
      // Earlier cases may have logged the same notice, so the check below looks at the increase
      // and not at the total.
      const std::size_t notices = test::count_of(analysis(w), "Будет создано 12 экземпляров приложений");
      tick(app, c.ticked);
      auto summary = answer_confirmation(false);
      run_wine_install(*app.wine_tab);
      // The first case shows no dialog. Without this its watcher would still be waiting and would
      // answer the dialog of the second case.
      summary->done = true;
      // Refused: the instances stay.
      const std::size_t made =
          instances.get_instances_for_wineprefix("wine").size() + instances.get_instances_for_wineprefix("wine2").size();
      checks.expect(made == c.instances, std::string(c.name) + ": instances " + std::to_string(made));
      checks.expect(summary->summary == c.summary, std::string(c.name) + ": " + summary->summary);
      checks.expect(test::count_of(analysis(w), "Будет создано 12 экземпляров приложений") == notices + (c.notice ? 1 : 0),
                    std::string(c.name) + ": notice");
    }
    // An instance that exists and is ticked is not added a second time.
    instances.remove_instances_for_wineprefix("wine2");
    // The last case left six instances in each prefix; those of "wine2" are gone now and those of
    // "wine" remain.
    _update_wine_status(*app.wine_tab);
    // An instance id is the prefix id, two underscores and the template id. The pair "wine" and
    // "wine_app_t1" therefore yields the very id that is ticked as the third row, and the total
    // must be 1, not 2.
    tick(app, {"wine", "wine_app_t1", "wine__wine_app_t1"});
    auto summary = answer_confirmation(false);
    run_wine_install(*app.wine_tab);
    checks.expect(summary->summary == "Будет установлено: 1", "existing instance once: " + summary->summary);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineInstall, ArchivePhaseAndWorkerEndings) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    InstallWindow w = open_install_window(dir.path());
    Application& app = *w.app;
    const fs::path cat = dir.path() / "cat";

    // Two archives, the second refused by its source.
    WineInstallSeams seams;
    // Keeps the contract of the real download: a start and a done call for each archive, then one
    // result per archive in the order asked. The directory is captured by value, so the function
    // does not depend on the local variable.
    seams.archives.download = [cat](const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                    const ArchiveDoneCallback& on_done) {
      std::vector<ArchiveResult> results;
      for (const auto& id : ids) {
        on_start(id);
        const bool ok = id == "a1";
        // Placed before the done call, so the file is already there when the flow hears of the
        // success.
        if (ok) std::ofstream(cat / (id + ".tar.gz")) << "archive";
        // The last argument has two meanings: the placed path on success, the reason on failure.
        // The reason "HTTP 404" is what the warning line for a2 must repeat.
        on_done(id, ok, ok ? (cat / (id + ".tar.gz")).string() : "HTTP 404");
        results.push_back({id, ok, ok ? (cat / (id + ".tar.gz")).string() : "HTTP 404"});
      }
      return results;
    };
    tick(app, {"archive:a1", "archive:a2"});
    auto summary = answer_confirmation(true);
    run_wine_install(*app.wine_tab, seams);
    checks.expect(summary->summary == "Будет установлено: 2", "confirmed: " + summary->summary);
    // Checked before any events are pumped. The completion runs from the event loop, so it cannot
    // have reset the state yet, however fast the worker was.
    checks.expect(get_process_state() == ProcessState::installing, "installing while the worker runs");
    // One failed archive is enough for the whole request to end as failed, although a1 was placed.
    checks.expect(wait_failed_completion(app, 1), "completed");
    // Row marks and ticks are changed by posted events, so these are run to the end before the
    // rows are read.
    test::drain_posted();
    checks.expect(status(app, "archive:a2") == "[Ошибка]" && app.wine_tab->wine_checkboxes["archive:a2"],
                  "failed archive: error, still ticked: " + status(app, "archive:a2"));
    checks.expect(!app.wine_tab->wine_checkboxes["archive:a1"], "placed archive unticked");
    const std::string log = gui_log(app);
    checks.expect(log.find("[OK] Архив a1 загружен") != std::string::npos, "ok line");
    checks.expect(log.find("[WARNING] Архив a2: HTTP 404") != std::string::npos, "warning line");
    checks.expect(test::count_of(log, "[ERROR] Ошибка установки компонентов") == 1, "one completion");

    // A worker error: one completion, idle.
    WineInstallSeams failing;
    // Thrown at the start of the worker's job. The error must end in the ordinary failed
    // completion, or the window would stay in the installing state.
    failing.before_work = [] { throw std::runtime_error("сбой"); };
    tick(app, {"app"});
    answer_confirmation(true);
    run_wine_install(*app.wine_tab, failing);
    // Again 1 and not 2, although this is the second failure in the window: the execution log
    // starts afresh with each request. The same holds for the exact count below.
    checks.expect(wait_failed_completion(app, 1), "completed after the error");
    test::drain_posted();
    checks.expect(gui_log(app).find("[ERROR] Ошибка установки: сбой") != std::string::npos, "error line");
    checks.expect(test::count_of(gui_log(app), "[ERROR] Ошибка установки компонентов") == 1, "exactly one completion");

    // A Cancel right after the confirmation (the request cleared the flag
    // before): no component is installed, red completion.
    WineInstallSeams cancelled;
    // The flag has to be set from inside the worker. Set before the request, it would be cleared
    // again and the install would go ahead.
    cancelled.before_work = [] { set_cancel_operation(true); };
    tick(app, {"app"});
    answer_confirmation(true);
    run_wine_install(*app.wine_tab, cancelled);
    checks.expect(wait_failed_completion(app, 1), "completed after the cancel");
    test::drain_posted();
    // The absence also relies on the two requests before: one had only archives, the other threw
    // before its work began.
    checks.expect(analysis(w).find("Начало установки компонентов") == std::string::npos, "the installer never started");
    checks.expect(!get_cancel_operation(), "the completion clears the flag");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineInstall, ArchivesFromALoopbackSourceOneMissingThenCancelled) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::HttpTestServer server;
    test::HttpRoute one;
    one.body = "archive one";
    server.set_route("/files/pkg/a1.tar.gz", one);  // a2 answers 404
    test::LoopbackDownloads net(dir.path());
    net.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, server.port())});
    // The archives of this test have relative local paths such as "Pkg/a1.tar.gz", so the base
    // directory is moved into the temporary one before anything resolves them.
    archive_seams::set_script_dir_for_tests(dir.path().string());
    InstallWindow w = open_install_window(dir.path());
    Application& app = *w.app;
    // The remote place comes from `folder_path` and `file_name`: "pkg" and "a1.tar.gz" match the
    // route "/files/pkg/a1.tar.gz". The local folder is spelled "Pkg", so the two sides are
    // distinct.
    Json catalog = {{"components", Json::array()}, {"archives", Json::array()}};
    for (const char* id : {"a1", "a2"})
      catalog["archives"].push_back({{"id", id}, {"always_visible", true}, {"local_path", std::string("Pkg/") + id + ".tar.gz"},
                                     {"folder_path", "pkg"}, {"file_name", std::string(id) + ".tar.gz"}});
    // The window is already open on the first catalog. The tables are replaced inside the swap,
    // and the status update afterwards gives the new archives their rows.
    test::swap_catalog(app, [&] { build_catalog_tables(catalog, std::nullopt); });
    _update_wine_status(*app.wine_tab);
    ArchiveDownloadHooks hooks;
    hooks.settings = net.settings();
    hooks.download = net.hooks();
    WineInstallSeams seams;
    // Runs the real download code against the loopback server. The hooks are captured by reference
    // and used by the worker, so they must outlive it: each request is waited for before this
    // scope ends.
    seams.archives.download = [&hooks](const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                       const ArchiveDoneCallback& on_done) {
      return download_archives(ids, {}, EnabledSources{}, true, on_start, on_done, hooks);
    };
    tick(app, {"archive:a1", "archive:a2"});
    answer_confirmation(true);
    run_wine_install(*app.wine_tab, seams);
    checks.expect(wait_failed_completion(app, 1), "completed");
    test::drain_posted();
    const std::string log = gui_log(app);
    checks.expect(log.find("[OK] Архив a1 загружен") != std::string::npos, "a1 placed: " + log);
    checks.expect(log.find("[WARNING] Архив a2: ") != std::string::npos, "a2 failed");
    checks.expect(status(app, "archive:a2") == "[Ошибка]" && app.wine_tab->wine_checkboxes["archive:a2"],
                  "a2: error, still ticked: " + status(app, "archive:a2"));
    checks.expect(!app.wine_tab->wine_checkboxes["archive:a1"], "a1 unticked");

    // A Cancel while an archive trickles in: no component is installed.
    test::HttpRoute trickle;
    // At 1000 bytes every 20 ms, 200000 bytes take 200 steps, about four seconds. That leaves
    // ample time to cancel in the middle of the transfer.
    trickle.body = std::string(200000, 'x');
    trickle.trickle_bytes = 1000;
    trickle.trickle_interval = std::chrono::milliseconds(20);
    // Replaces the 404 that a2 answered in the first request.
    server.set_route("/files/pkg/a2.tar.gz", trickle);
    // The previous catalog had no components. One missing program is added so that the request has
    // an install step for the cancel to prevent.
    test::swap_catalog(app, [&] {
      build_catalog_tables(Json{{"components", Json::array({{{"id", "app"}, {"name", "Программа"}, {"gui_selectable", true},
                                                             {"check_paths", {(dir.path() / "missing").string()}}}})},
                                {"archives", catalog["archives"]}},
                           std::nullopt);
    });
    _update_wine_status(*app.wine_tab);
    tick(app, {"app", "archive:a2"});
    answer_confirmation(true);
    // The operator's Cancel, once the row shows the download.
    test::when([&] { return status(app, "archive:a2") == "[Загрузка]"; }, [] { set_cancel_operation(true); });
    run_wine_install(*app.wine_tab, seams);
    checks.expect(wait_failed_completion(app, 1), "completed after the cancel");
    test::drain_posted();
    // The first request in this window had archives only, so the line can be absent from the whole
    // buffer.
    checks.expect(analysis(w).find("Начало установки компонентов") == std::string::npos, "no component installed");
    checks.expect(app.wine_tab->wine_checkboxes["archive:a2"], "the cancelled archive stays ticked");
    checks.expect(!get_cancel_operation() && get_process_state() == ProcessState::idle, "idle, flag cleared");
    archive_seams::set_script_dir_for_tests("");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A recording stand-in for a reboot command: appends its name to `record`,
// then exits with `code` (or never, for "hang"), saying why on stderr.
std::string fake_command(const fs::path& dir, const std::string& name, const std::string& behaviour) {
  // Any behaviour other than "hang" or "ok" fails with exit code 1. The name is recorded before
  // the behaviour starts, so even a command that hangs leaves its trace.
  const fs::path path = dir / name;
  // The stream is a temporary and closes at the end of the statement, so the script is complete
  // and no longer open for writing when it is run. With `exec` the sleep takes the place of the
  // shell, so ending that one process leaves no sleeping child behind.
  std::ofstream(path) << "#!/bin/sh\necho " << name << " >> " << (dir / "record").string() << "\n"
                      << (behaviour == "hang" ? "exec sleep 1000\n"
                          : behaviour == "ok" ? "exit 0\n"
                                              : "echo 'отказано: " + name + "' >&2\nexit 1\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// A file that does not exist reads as empty text, which is what the "no" case expects of its
// record.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WineInstall, RebootOfferTriesTheCommandsInOrder) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    InstallWindow w = open_install_window(dir.path());
    Application& app = *w.app;
    // Set directly, since no install runs in this test. This status is what makes the completion
    // offer a reboot.
    app.component_status_manager->update_component_status("cfg", ComponentTag::pending_reboot);
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    struct Case {
      const char* name;
      std::vector<std::string> behaviours;  // of the five commands
      std::vector<std::string> answers;     // of the boxes
      std::string record;                   // commands that ran
      bool error_box;
      bool complete_report;  // a started reboot ends the completion before it
    };
    // The record shows where the search stopped. In the last case c0 writes its name and hangs
    // until the limit, c1 exits with 0, and c2 to c4 are not tried, which gives "c0\nc1\n". Only
    // when all five fail does a second box follow the question.
    const Case cases[] = {
        {"no", {"fail", "fail", "fail", "fail", "fail"}, {"no"}, "", false, true},
        {"all fail", {"fail", "fail", "fail", "fail", "fail"}, {"yes", "ok"}, "c0\nc1\nc2\nc3\nc4\n", true, true},
        {"the first starts it", {"ok", "fail", "fail", "fail", "fail"}, {"yes"}, "c0\n", false, false},
        {"one hangs, the next starts it", {"hang", "ok", "fail", "fail", "fail"}, {"yes"}, "c0\nc1\n", false, false},
    };
    auto progress = get_global_progress_manager();
    for (const auto& c : cases) {
      // The commands append, so a record left from the previous case would be counted as this
      // one's.
      fs::remove(bin / "record");
      WineInstallSeams seams;
      // Empties the list before the fakes go in, so no command the seam holds by default can run
      // during the test.
      seams.reboot.commands.clear();
      for (std::size_t i = 0; i < c.behaviours.size(); ++i)
        seams.reboot.commands.push_back({fake_command(bin, "c" + std::to_string(i), c.behaviours[i])});
      // Long enough for a small script to finish, and far below the 1000 seconds of the hanging
      // one, which must run into it.
      seams.reboot.limit = std::chrono::milliseconds(1500);
      // An event posted while the commands run is handled meanwhile.
      auto ticked = std::make_shared<bool>(false);
      // The completion below does not return until the commands are done, so this flag can be set
      // during the call only if events are handled meanwhile. In the "no" case the record never
      // appears and the watcher stays pending; it owns its flag, so firing in a later case changes
      // nothing there.
      test::when([&] { return fs::exists(bin / "record"); }, [ticked] { *ticked = true; });
      auto boxes = test::answer_boxes_in_order(c.answers);
      // The completion is called directly, with no request to start the log afresh, so the answer
      // line is counted as an increase.
      const std::size_t before = test::count_of(gui_log(app), "Пользователь");
      // Puts a report other than "complete" in place. Otherwise the "complete" left by the case
      // before would hide that a started reboot skips it.
      progress->update_progress("progress", "Установка компонентов", 50, 50);
      // Called with a failed result in every case: the offer depends on the waiting component, not
      // on the success of the install.
      _install_completed(*app.wine_tab, false, seams);
      checks.expect((progress->current_process() == "complete") == c.complete_report,
                    std::string(c.name) + ": last report " + progress->current_process());
      checks.expect(read_all(bin / "record") == c.record, std::string(c.name) + ": commands " + read_all(bin / "record"));
      checks.expect(!boxes->empty() && (*boxes)[0].title == "Требуется перезагрузка системы" &&
                        (*boxes)[0].text.find("• Настройка ядра") != std::string::npos,
                    std::string(c.name) + ": the question names the component");
      checks.expect(boxes->size() == (c.error_box ? 2u : 1u), std::string(c.name) + ": boxes");
      // The notes join the command path and its error text, with "; " between commands. The search
      // begins at "c0: ", inside the first path, and runs on to c1, which checks both the order
      // and the separator.
      if (c.error_box)
        checks.expect((*boxes)[1].title == "Ошибка" &&
                          (*boxes)[1].text.find("c0: отказано: c0; " + bin.string() + "/c1: отказано: c1") !=
                              std::string::npos,
                      std::string(c.name) + ": notes " + (*boxes)[1].text);
      // Required only where a command hangs. The others may finish before the event loop gets
      // round to the watcher.
      if (c.behaviours[0] == "hang") checks.expect(*ticked, std::string(c.name) + ": events ran meanwhile");
      checks.expect(test::count_of(gui_log(app), "Пользователь") == before + 1, std::string(c.name) + ": answer logged");
      checks.expect(get_process_state() == ProcessState::idle, std::string(c.name) + ": idle");
    }
    checks.expect(gui_log(app).find("Пользователь отложил перезагрузку") != std::string::npos, "postponed");
    // Only the last case can have logged this: c1 also ran when all five failed, but it started
    // nothing there.
    checks.expect(gui_log(app).find("Перезагрузка запущена командой: " + (bin / "c1").string()) != std::string::npos,
                  "the command that started it");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
