// The window's kit builds on a real Programs tab, each pressed on its row and
// run by the real builder: the Dunvale kit over small archives in the Kelmora
// folder, and cancelled from "Отменить" while its last, big member is packed;
// the offline OS update kit in the system sandbox from a local
// repository over HTTP, then a second build ended by "Отменить"; the Wine
// packages archive over the seed repository, its seed fetched from a loopback
// server first. Also the Wine packages archive's refusals before anything
// changes, and a builder that throws, for each kind. During a build the state
// is `offline_archive`, the row is marked and the create button is grey; after
// it the state is `idle` and the button looks as before.
#include "gui/kit_builds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "core/config/astra_build.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/peers/loopback_downloads.h"
#include "support/apt/offline_kit_repo.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/random_file.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/apt/wine_seed_fixture.h"
#include "support/window/xvfb.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Creates the missing parent folders first. The stream is a temporary, so it is closed at the end
// of the statement and the bytes can be read as soon as this returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The Dunvale kit with two small archives, the offline update kit, and Wine
// packages archives with a seed, without a kind, without a path and built in place.
void load_catalog(const fs::path& dir) {
  write(dir / "Kelmora/Pkg/k1.tar.gz", std::string(20000, 'a'));
  write(dir / "Kelmora/Pkg/k2.tar.gz", std::string(30000, 'b'));
  // The seed is plain text and not an archive; that is enough here, because the tests on this
  // catalog either refuse the Wine build or replace its builder.
  write(dir / "Kelmora/Wine/seed.tar.gz", "seed");
  write(dir / "QVT-Morvane", "#!/bin/sh\n");
  Json archives = Json::array();
  // Gives a record its id and makes its row visible; `extra` is merged last, so its keys win over
  // these defaults.
  auto add = [&](const std::string& id, Json extra) {
    Json record = {{"id", id}, {"always_visible", true}};
    record.update(extra);
    archives.push_back(record);
  };
  // With the base "root" the kit lands in `dir` itself, beside the Kelmora folder, and that is
  // where the Dunvale tests look for it.
  add("dunvale", {{"local_path", "Dunvale.tar.gz"}, {"local_base", "root"}, {"monolith_role", "output"},
                  {"local_prepare_kind", "monolith"}});
  // Neither k1 nor k2 sets include_in_monolith to false, unlike the update kit and the Wine
  // records, which keep themselves out of the kit that way.
  add("k1", {{"local_path", "Pkg/k1.tar.gz"}, {"folder_path", "pkg"}, {"file_name", "k1.tar.gz"}});
  add("k2", {{"local_path", "Pkg/k2.tar.gz"}, {"folder_path", "pkg"}, {"file_name", "k2.tar.gz"}});
  add("offline_system_update", {{"local_path", "Update/kit.tar.gz"}, {"local_prepare_kind", "offline_repo"},
                                {"include_in_monolith", false}});
  add("wine_pkgs", {{"local_path", "Wine/wine_packages.tar.gz"}, {"local_prepare_input", "/Wine/seed.tar.gz"},
                    {"local_prepare_output", "Wine/wine_packages.tar.gz"}, {"local_prepare_kind", "wine_packages"},
                    {"include_in_monolith", false}});
  // Has a path but no local_prepare_kind, which the refusal test expects to be reported as
  // "(пусто)".
  add("wine_plain", {{"local_path", "Wine/plain.tar.gz"}, {"include_in_monolith", false}});
  add("wine_nopath", {{"local_prepare_kind", "wine_packages"}, {"include_in_monolith", false}});
  // The output has a leading space, a leading slash and a "." step, yet names the same file as
  // local_path. The in-place refusal must therefore compare cleaned paths and not the raw strings.
  add("wine_inplace", {{"local_path", "Wine/seed.tar.gz"}, {"local_prepare_output", " /Wine/./seed.tar.gz"},
                       {"local_prepare_kind", "wine_packages"}, {"include_in_monolith", false}});
  build_catalog_tables(Json{{"components", Json::array()}, {"archives", archives}}, std::nullopt);
}

// Members are destroyed in reverse order, so the window goes first while this struct still holds
// the logger.
struct KitWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<Application> app;
  std::string button;
};

// The window over `dir` with `catalog`'s archive rows (load_catalog's by default).
KitWindow open_window(const fs::path& dir, const std::function<void()>& catalog = {}) {
  // The script folder and the catalog are process-wide settings and are in place before the window
  // is constructed. A catalog callback replaces load_catalog altogether, including the files it
  // writes.
  KitWindow w;
  w.logger = test::start_window_logger(dir);
  archive_seams::set_script_dir_for_tests(dir.string());
  if (catalog)
    catalog();
  else
    load_catalog(dir);
  ApplicationOptions options = test::window_options_in(dir);
  // Puts the real Programs tab into the window, so the rows, the create button and the cancel
  // button are the ones the application uses.
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  w.app = std::make_unique<Application>(std::move(options));
  _update_wine_status(*w.app->wine_tab);
  w.button = w.app->wine_tab->create_template_button;
  return w;
}

// Returns the whole buffer, not just the newest lines. A test that must judge one build alone
// remembers the length beforehand and cuts there, as DunvaleKitCancel does.
std::string analysis(const KitWindow& w) {
  std::string all;
  for (const auto& line : w.logger->get_analysis_buffer()) all += line + "\n";
  return all;
}
// Reads the label on the screen and not a field of the application, so a status that was set but
// has not been shown yet does not count.
std::string stage(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); }
std::string status(Application& app, const std::string& cell) {
  return tk_value({app.wine_tab->tree, "set", cell, "status"});
}
// Joins state, text and both colours into one string, so one comparison with a saved look finds a
// button that was not fully restored. State and text come first, which lets a test check the
// prefix "normal Создать архив" without naming colours.
std::string look(const std::string& button) {
  return tk_value({button, "cget", "-state"}) + " " + tk_value({button, "cget", "-text"}) + " " +
         tk_value({button, "cget", "-bg"}) + " " + tk_value({button, "cget", "-fg"});
}
// The selection's own handlers run while the posted work is drained; the button is then refreshed
// directly, so a look taken right after this call belongs to the new row.
void select(Application& app, const std::string& cell) {
  tcl_call({app.wine_tab->tree, "selection", "set", cell});
  test::drain_posted();
  _update_create_template_button_state(*app.wine_tab);
}
// Both conditions are tested in the same round: idle alone may still go with the previous status
// text, and the text alone does not show that the state has been given back.
bool wait_idle(Application& app, const std::string& text) {
  return test::pump_until([&] { return get_process_state() == ProcessState::idle && stage(app) == text; });
}

// Waits for the end of a build of real apt work, which a loaded machine can
// stretch past one pump_until limit; meanwhile collects the row's marks.
bool build_ends(Application& app, const std::string& cell, std::set<std::string>& marks) {
  // Allows up to five pump_until limits and returns at the first idle. `marks` belongs to the
  // caller and is only added to, so a caller that reuses it for a second build clears it first.
  for (int round = 0; round < 5; ++round) {
    if (test::pump_until([&] {
          const std::string s = status(app, cell);
          if (s == "[Подготовка]" || s == "[Упаковка]") marks.insert(s);
          return get_process_state() == ProcessState::idle;
        }))
      return true;
  }
  return false;
}

// Starts the selected row's build as the create button does, with `seams` for
// the Wine packages archive (the kit builders read no seams).
void press_create(Application& app, const KitBuildSeams& seams) {
  // Starts from the default calls and replaces just the Wine one, so the dispatch by row kind is
  // still the real one. The seams are copied into the callback, while `app` is held by reference
  // and must outlive the call.
  CreateDispatchCalls calls = default_create_dispatch_calls();
  calls.wine_packages = [seams, &app](WineTab&, const std::string& id, const std::vector<std::string>& companions) {
    _prepare_wine_packages_archive_clicked(app, id, companions, seams);
  };
  create_template_or_archive_from_selected(*app.wine_tab, calls);
}

// Goes through the create button's path twice in one window, first with the compression dialog
// cancelled and then with a level chosen. The look saved before the first attempt is the reference
// for both, since each must leave the button as it found it.
TEST(KitBuilds, DunvaleKitFromItsRow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    KitWindow w = open_window(dir.path());
    Application& app = *w.app;
    select(app, "archive:dunvale");
    const std::string before = look(w.button);
    checks.expect(before.rfind("normal Создать архив", 0) == 0, "ready: " + before);

    // Cancelled dialog: only the status.
    test::when_open("archive_compression", [](const std::string& top) {
      tcl_call({top + ".body.buttons.cancel", "invoke"});
    });
    // The dialog's answer was armed beforehand, because this call does not return until the dialog
    // has been closed.
    create_template_or_archive_from_selected(*app.wine_tab);
    test::drain_posted();
    checks.expect(get_process_state() == ProcessState::idle, "cancelled: idle");
    // The state is idle at once, but the status text may come through the event loop, so it is
    // waited for.
    checks.expect(test::pump_until([&] { return stage(app) == "Сборка монолитного архива отменена пользователем"; }),
                  "cancelled: " + stage(app));
    checks.expect(!fs::exists(dir.path() / "Dunvale.tar.gz"), "cancelled: no kit");
    checks.expect(look(w.button) == before, "cancelled: button " + look(w.button));

    // Level 6, then the real builder.
    test::when_open("archive_compression", [](const std::string& top) {
      tcl_call({top + ".body.compression.row.scale", "set", "6"});
      tcl_call({top + ".body.buttons.create", "invoke"});
    });
    // State and button are checked right after this call with no pumping between, so both must
    // have changed before it returns. Otherwise a second press could slip in before the worker
    // reports anything.
    create_template_or_archive_from_selected(*app.wine_tab);
    checks.expect(get_process_state() == ProcessState::offline_archive, "building: offline_archive");
    checks.expect(tk_value({w.button, "cget", "-state"}) == "disabled", "building: button off");
    checks.expect(tk_value({w.button, "cget", "-bg"}) != "#9C27B0", "building: button grey");
    std::set<std::string> marks;
    // Marks are sampled while the loop runs, and on such small archives one of the two may pass
    // between samples. That is why either is accepted below.
    checks.expect(test::pump_until([&] {
                    const std::string s = status(app, "archive:dunvale");
                    if (s == "[Подготовка]" || s == "[Упаковка]") marks.insert(s);
                    return get_process_state() == ProcessState::idle;
                  }),
                  "the build ends");
    checks.expect(!marks.empty(), "the kit's row was marked while it was built");
    checks.expect(test::pump_until([&] { return stage(app) == "Монолитный архив создан."; }), "done: " + stage(app));
    checks.expect(look(w.button) == before, "done: button back " + look(w.button));
    checks.expect(fs::file_size(dir.path() / "Dunvale.tar.gz") > 0, "the kit is written");
    // The row's status is refreshed separately from the state, so "[OK]" gets a wait of its own.
    checks.expect(test::pump_until([&] { return status(app, "archive:dunvale") == "[OK]"; }),
                  "row: " + status(app, "archive:dunvale"));
    checks.expect(analysis(w).find("[MONOLITH] ") != std::string::npos, "success line");
    archive_seams::set_script_dir_for_tests("");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Title that tells the cancel question apart from other message boxes.
constexpr const char* KIT_QUESTION_TITLE = "Подтверждение отмены";

// "Отменить" on the Dunvale kit: it is offered only while a build runs; a
// "Да" given after the build has ended cancels nothing; a cancel while the
// last, big member is being packed keeps the previous kit and leaves no
// temporary file.
TEST(KitBuilds, DunvaleKitCancel) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    KitWindow w = open_window(dir.path());
    Application& app = *w.app;
    const std::string cancel = app.wine_tab->cancel_operation_button;
    const fs::path kit = dir.path() / "Dunvale.tar.gz";
    // The builder's working file beside the kit. After a cancel it must be gone, while the kit
    // itself keeps its old bytes.
    const fs::path tmp = dir.path() / "Dunvale.tar.gz.tmp";
    select(app, "archive:dunvale");
    // A start opens the compression dialog anew, so the answer has to be armed again for each
    // build.
    auto start_build = [&] {
      test::when_open("archive_compression", [](const std::string& top) {
        tcl_call({top + ".body.compression.row.scale", "set", "6"});
        tcl_call({top + ".body.buttons.create", "invoke"});
      });
      create_template_or_archive_from_selected(*app.wine_tab);
    };
    auto cancel_state = [&] { return tk_value({cancel, "cget", "-state"}); };

    // A whole build: "Отменить" goes back to grey with its end.
    start_build();
    checks.expect(cancel_state() == "normal", "building: Cancel on");
    checks.expect(wait_idle(app, "Монолитный архив создан."), "built: " + stage(app));
    // No further pumping is done here: the cancel button must already be grey when the state is
    // idle and the final status is shown.
    checks.expect(cancel_state() == "disabled", "built: Cancel off, " + cancel_state());

    // The last member is big from here on, so a build lasts well beyond the
    // click that asks its question (a small kit could be written before it).
    test::write_random_file(dir.path() / "Kelmora/Pkg/k2.tar.gz", 64u << 20, 11);

    // The question is still open when the build ends; its late "Да" changes nothing.
    start_build();
    checks.expect(cancel_state() == "normal", "second build: Cancel on");
    // Shared with the callback by value, so the record stays valid however long the callback
    // lives.
    auto late = std::make_shared<std::vector<test::BoxSeen>>();
    // Armed before the click, because the click does not return until the box is answered. The box
    // is left open until the state is idle, so "Да" is pressed when there is no longer a build to
    // cancel.
    test::when(
        [&] { return get_process_state() == ProcessState::idle && !test::mapped_toplevel("__tk__messagebox").empty(); },
        [late] {
          const std::string box = test::mapped_toplevel("__tk__messagebox");
          late->push_back({box, tk_value({"wm", "title", box}), ""});
          tcl_call({box + ".yes", "invoke"});
        });
    test::click(cancel);
    checks.expect(late->size() == 1 && (*late)[0].title == KIT_QUESTION_TITLE, "the question was answered late");
    // The flag is process-wide, and another build is started below in the same process, so a late
    // answer must not leave it set.
    checks.expect(!get_cancel_operation(), "no cancel after the end");
    checks.expect(wait_idle(app, "Монолитный архив создан."), "late yes: " + stage(app));
    checks.expect(cancel_state() == "disabled", "late yes: Cancel off, " + cancel_state());
    // Taken after a finished build with the big member, so it is the kit that the cancelled build
    // would replace.
    const std::string kept = test::TempDir::read(kit);

    // "Отменить" once the last member's bytes reach the temporary file.
    const std::size_t log_before = analysis(w).size();
    start_build();
    checks.expect(test::pump_until([&] {
                    std::error_code ec;
                    return fs::file_size(tmp, ec) > (1u << 20) || get_process_state() == ProcessState::idle;
                  }),
                  "the last member is being packed");
    // The wait above also ends when the state becomes idle, so this rules out a build that
    // finished before it could be cancelled.
    checks.expect(get_process_state() == ProcessState::offline_archive, "still packing");
    auto boxes = test::answer_boxes_in_order({"yes"});
    test::click(cancel);
    checks.expect(boxes->size() == 1 && (*boxes)[0].title == KIT_QUESTION_TITLE, "the question");
    checks.expect(test::pump_until([&] { return get_process_state() == ProcessState::idle; }), "the build ends");
    // For this kit a cancel ends in the general error status, and the reason is found in the log
    // line. The offline kit has a cancel status of its own.
    checks.expect(test::pump_until([&] { return stage(app) == "Ошибка сборки монолитного архива."; }),
                  "cancelled: " + stage(app));
    const std::string log = analysis(w).substr(log_before);
    checks.expect(log.find("[MONOLITH] Ошибка: Операция отменена пользователем") != std::string::npos,
                  "the cancel is the build's end");
    checks.expect(log.find("Монолит: упаковка 4 / 4") == std::string::npos, "the last member was not finished");
    // Compares the full contents, so a kit rewritten with the same size would be noticed as well.
    checks.expect(test::TempDir::read(kit) == kept, "the previous kit is kept");
    checks.expect(!fs::exists(tmp), "no temporary file");
    checks.expect(cancel_state() == "disabled", "cancelled: Cancel off, " + cancel_state());
    // The cancel above may leave the process-wide flag set, so it is put back by hand.
    set_cancel_operation(false);
    archive_seams::set_script_dir_for_tests("");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// In the sandbox: apt sees only the local repository over HTTP, dpkg only the
// test packages. The first build writes the kit; the second one's apt request
// is held by the server until "Отменить" has been pressed and answered, so the
// cancel lands while the builder works, and the kit stays as it was.
TEST(KitBuilds, OfflinePackageFromTheLocalRepositoryThenCancelled) {
  QVT_XVFB_OR_SKIP(display);
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  // This text is handed to the code through set_release_paths below. Its 1.8.1 agrees with the
  // "1-8" given to the catalog and found in the kit's file name.
  tmp.write("etc/astra-release", "Astra Linux SE 1.8.1 (test)\n");
  test::SandboxOptions options;
  // The repository, the release file and the window's folder are all under this one folder, so
  // sharing it is enough for the child.
  options.share = {tmp.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(20);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        std::string error, dev_version;
        // The rest needs the repository, so a failure ends the child here with its message instead
        // of a string of follow-up failures.
        if (!checks.expect(test::make_offline_kit_repository(tmp / "aptrepo", tmp / "scratch", &dev_version, &error),
                           "repository: " + error))
          return checks.exit_code();
        // The server lives in this process, so the test can hold its answers.
        test::HttpTestServer server;
        test::serve_folder(server, "/repo", tmp / "aptrepo");
        // The source line needs the server's address, so it is written after the server is up.
        // trusted=yes makes apt accept the repository without a valid signature.
        test::use_offline_kit_repository("deb [trusted=yes] " + server.url("/repo") + " stable main\n", dev_version);
        ReleasePaths paths;
        paths.astra_release = tmp / "etc/astra-release";
        // Nothing is created at this path, so the release can only come from the astra-release
        // file above.
        paths.os_release = tmp / "none";
        set_release_paths(paths);
        OfflineKitEnv env;
        // Answers the network question with a fixed yes, so the build does not depend on what a
        // sandbox can reach.
        env.network_available = [] { return true; };
        set_offline_kit_env_for_tests(env);
        if (!checks.expect(tcl_init(&error), "Tcl: " + error)) return checks.exit_code();
        set_toolkit_loaded(true);

        const fs::path start = tmp / "start";
        KitWindow w = open_window(start, [] {
          Json catalog = test::offline_kit_catalog();
          // Iterates by reference, since the records are changed in place before the tables are
          // built from them.
          for (auto& archive : catalog["archives"]) {
            archive["always_visible"] = true;
            if (archive["id"] == "offline_system_update") archive["local_prepare_kind"] = "offline_repo";
          }
          build_catalog_tables(catalog, std::string("1-8"));
        });
        Application& app = *w.app;
        const std::string cell = "archive:offline_system_update";
        const fs::path kit = start / "Kelmora/Update/Update_Astra_1-8.tar.gz";
        checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "window shown");
        select(app, cell);
        const std::string before = look(w.button);
        checks.expect(before.rfind("normal Создать архив", 0) == 0, "ready: " + before);

        // The button's own command starts the build.
        tcl_call({w.button, "invoke"});
        checks.expect(get_process_state() == ProcessState::offline_archive, "building: offline_archive");
        checks.expect(tk_value({w.button, "cget", "-state"}) == "disabled", "building: button off");
        std::set<std::string> marks;
        checks.expect(build_ends(app, cell, marks), "the build ends");
        // `marks` is a set, so a count of 1 means the mark was seen at least once. The packing
        // mark is not required, as it may be too short to be sampled.
        checks.expect(marks.count("[Подготовка]") == 1, "the kit's row was marked while it was built");
        checks.expect(wait_idle(app, "Автономный пакет создан."), "done: " + stage(app));
        checks.expect(look(w.button) == before, "done: button back " + look(w.button));
        checks.expect(test::pump_until([&] { return status(app, cell) == "[OK]"; }), "row: " + status(app, cell));
        checks.expect(tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"})
                              .find("[OFFLINE] Архив создан: " + kit.string()) != std::string::npos,
                      "success line");
        // The newline in the searched text makes the match end with the member's name, so a longer
        // name that merely starts this way does not pass.
        const auto members = test::run_subprocess({"tar", "-tf", kit.string()});
        checks.expect(members.out.find("common/pool/qvt-hello_1.1_all.deb\n") != std::string::npos,
                      "the kit holds the update: " + members.all());
        // Reference for the second build, which must leave these bytes alone.
        const std::string first = test::TempDir::read(kit);

        // Again, and "Отменить" while apt waits on the server.
        server.clear_requests();
        server.hold_answers();
        tcl_call({w.button, "invoke"});
        checks.expect(test::pump_until([&] { return !server.requests().empty(); }), "apt asked the server");
        checks.expect(tk_value({app.wine_tab->cancel_operation_button, "cget", "-state"}) == "normal", "Cancel on");
        auto boxes = test::answer_boxes_in_order({"yes"});
        test::click(app.wine_tab->cancel_operation_button);
        checks.expect(boxes->size() == 1 && (*boxes)[0].title == KIT_QUESTION_TITLE, "the question");
        // Checked while the server still holds its answer, so the cancel is known to be recorded
        // before the builder can go on.
        checks.expect(get_cancel_operation(), "the cancel flag");
        // Lets the waiting apt request finish. Releasing it earlier would let the build run ahead
        // of the cancel.
        server.release_answers();
        marks.clear();
        checks.expect(build_ends(app, cell, marks), "the cancelled build ends");
        // Here a cancel has its own status text, although the log line checked below still begins
        // as an error.
        checks.expect(wait_idle(app, "Создание архива отменено."), "cancelled: " + stage(app));
        // The row returns to "[OK]" because the first build's kit is still in its place.
        checks.expect(test::pump_until([&] { return status(app, cell) == "[OK]"; }), "row refreshed: " + status(app, cell));
        checks.expect(look(w.button) == before, "cancelled: button back " + look(w.button));
        checks.expect(tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"})
                              .find("[OFFLINE] Ошибка: Отменено пользователем") != std::string::npos,
                      "failure line");
        checks.expect(test::TempDir::read(kit) == first, "the kit is as the first build wrote it");
        checks.expect(!fs::exists(kit.string() + ".tmp"), "no partial kit");
        set_cancel_operation(false);
        archive_seams::set_script_dir_for_tests("");
        // This process-wide pointer is cleared while the window still exists; `w` is destroyed on
        // return from the child's function.
        set_global_progress_manager(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The real builder on the seed repository's apt root; the seed archive is
// not in the Kelmora folder, so the build first fetches it from the loopback
// server, then resolves and downloads its dependencies into the archive.
TEST(KitBuilds, WinePackagesArchiveFromTheSeedRepository) {
  QVT_XVFB_OR_SKIP(display);
  const test::WineSeedRepo& fixture = test::wine_seed_repo();
  // An empty repo path is how the fixture reports that it could not be built; its error text
  // becomes the failure message.
  ASSERT_FALSE(fixture.repo.empty()) << fixture.error;
  test::TempDir dir;
  test::AptConfigRoot root{dir / "apt"};
  std::string error;
  ASSERT_TRUE(test::point_apt_root_at(root, fixture.repo, &error)) << error;
  // Set before the window's child is started, so the apt commands of the build inherit this
  // configuration and work on the test root.
  test::ScopedEnv apt_config("APT_CONFIG", root.config_file().string());
  test::ScopedEnv sudo_user("SUDO_USER", std::nullopt);
  // The seed archive the server offers.
  std::vector<test::TarEntry> seeds;
  // The seed files are stored under their bare names, and the finished archive is expected to list
  // bare names too.
  for (const auto& file : fixture.seed_files())
    seeds.push_back(test::tar_file(file, test::TempDir::read(fixture.seeds / file)));
  fs::create_directories(dir / "served");
  test::write_tar((dir / "served/seeds.tar.gz").string(), seeds, true);
  test::HttpTestServer server;
  test::HttpRoute seed_route;
  seed_route.file = dir / "served/seeds.tar.gz";
  // The path follows the catalog record below: folder_path "wine" and file_name "seeds.tar.gz"
  // under the source's file tree.
  server.set_route("/files/wine/seeds.tar.gz", seed_route);
  const fs::path start = dir / "start";
  const fs::path output = start / "Kelmora/Wine/wine_packages_with_deps.tar.gz";
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::LoopbackDownloads net(start);
    net.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, server.port())});
    // These seams fix what would otherwise depend on the machine: the download source, the network
    // answer, the offline-repository answer, the system build and the temporary folder.
    KitBuildSeams seams;
    seams.seed_download.settings = net.settings();
    seams.seed_download.download = net.hooks();
    seams.wine_settings.network_available = [] { return true; };
    seams.wine_settings.only_offline_repo_active = [] { return false; };
    seams.wine_settings.astra_build = [] { return std::optional<std::string>("1-8"); };
    // Keeps the builder's temporary files inside the test folder, which is created on the next
    // line before the build needs it.
    seams.wine_settings.temp_root = (dir / "var-tmp").string();
    fs::create_directories(dir / "var-tmp");
    KitWindow w = open_window(start, [] {
      // The first record's input is the second record's local_path, and
      // implicit_dependency_archive_ids ties the two. Since the seed is absent from the start
      // folder, building the first has to fetch the second.
      Json archives = Json::array(
          {{{"id", "wine_pkgs"}, {"always_visible", true}, {"local_path", "Wine/wine_packages_with_deps.tar.gz"},
            {"local_prepare_kind", "wine_packages"}, {"local_prepare_input", "Wine/seeds.tar.gz"},
            {"implicit_dependency_archive_ids", {"wine_seed"}}, {"include_in_monolith", false}},
           {{"id", "wine_seed"}, {"always_visible", true}, {"local_path", "Wine/seeds.tar.gz"}, {"folder_path", "wine"},
            {"file_name", "seeds.tar.gz"}, {"include_in_monolith", false}}});
      // Brings in a package that is not among the seeds: qvt-preinst is named only here and must
      // still reach the archive, together with its dependency qvt-preinst-dep.
      Json components = Json::array({{{"id", "astra_wine_9"}, {"dpkg_preinstall_packages", {"qvt-preinst"}}}});
      build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::string("1-8"));
    });
    Application& app = *w.app;
    app.wine_tab->downloads.sources.network_available = [] { return true; };  // the seed can be fetched
    const std::string cell = "archive:wine_pkgs";
    select(app, cell);
    const std::string before = look(w.button);
    checks.expect(before.rfind("normal Создать архив", 0) == 0, "ready: " + before);
    // Goes through press_create and not the button's own command, since that is how the seams
    // reach the real builder.
    press_create(app, seams);
    checks.expect(get_process_state() == ProcessState::offline_archive, "building: offline_archive");
    checks.expect(tk_value({w.button, "cget", "-state"}) == "disabled", "building: button off");
    std::set<std::string> marks;
    checks.expect(build_ends(app, cell, marks), "the build ends");
    checks.expect(marks.count("[Подготовка]") == 1, "the row was marked while it was built");
    checks.expect(wait_idle(app, "Wine-архив с зависимостями создан."), "done: " + stage(app));
    checks.expect(look(w.button) == before, "done: button back " + look(w.button));
    checks.expect(test::pump_until([&] { return status(app, cell) == "[OK]"; }), "row: " + status(app, cell));
    checks.expect(
        tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}).find("Создан архив: " + output.string()) !=
            std::string::npos,
        "success line");
    // Comparing sizes with the served file rules out an empty or cut-off download.
    checks.expect(fs::file_size(start / "Kelmora/Wine/seeds.tar.gz") == fs::file_size(dir / "served/seeds.tar.gz"),
                  "the seed was fetched into the Kelmora folder");
    // Starts from the closure the fixture reports and adds the packages it does not have to
    // contain. Comparing whole sets finds a surplus member as well as a missing one.
    std::set<std::string> expected = test::wine_seed_full_closure();
    expected.insert({"qvt-wine-astra_9.0_amd64.deb", "qvt-wine-common_9.0_all.deb", "qvt-preinst_1.0_all.deb",
                     "qvt-preinst-dep_1.0_all.deb"});
    std::set<std::string> names;
    const auto listing = test::run_subprocess({"tar", "-tzf", output.string()});
    std::istringstream lines(listing.out);
    for (std::string name; std::getline(lines, name);) names.insert(name);
    checks.expect(names == expected, "the archive holds the seeds and their closure: " + listing.all());
    archive_seams::set_script_dir_for_tests("");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
  bool seed_asked = false;
  // The server lives in the parent, so its request list is read here after the child has ended. It
  // shows that the seed came over HTTP.
  for (const auto& r : server.requests()) seed_asked = seed_asked || r.path == "/files/wine/seeds.tar.gz";
  EXPECT_TRUE(seed_asked);
}

// Calls the click handler directly with one unusable id after another in the same window. After
// each refusal the state must be idle and the button unchanged, so a refusal that had already
// altered something would fail its own case.
TEST(KitBuilds, WinePackagesRefusedBeforeAnyChange) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    KitWindow w = open_window(dir.path());
    Application& app = *w.app;
    select(app, "archive:wine_inplace");
    const std::string before = look(w.button);
    // The refusal is expected to print the cleaned path, not the spelling used in the record.
    const std::string seed = (dir.path() / "Kelmora/Wine/seed.tar.gz").string();
    struct Case {
      std::string id, line;
    };
    // An id of one space counts as missing. For a wrong kind the message names what was found,
    // "monolith" for dunvale, or "(пусто)" when the record has none.
    const Case cases[] = {
        {" ", "[WINE_PREP] Не указан archive_id"},
        {"wine_plain", "[WINE_PREP] Архив wine_plain: ожидался local_prepare_kind=wine_packages, получено (пусто)"},
        {"dunvale", "[WINE_PREP] Архив dunvale: ожидался local_prepare_kind=wine_packages, получено monolith"},
        {"wine_nopath", "[WINE_PREP] У архива wine_nopath не задан local_path"},
        {"wine_inplace", "[WINE_PREP] Запрещено собирать архив in-place (вход=выход): " + seed},
    };
    bool built = false;
    KitBuildSeams seams;
    // Stands in for the builder and records that it was reached, so a refusal that lets the build
    // through is noticed without packing anything.
    seams.wine_packages = [&built](const std::string&, const std::string&, const std::string&) -> KitBuildResult {
      built = true;
      return {true, ""};
    };
    for (const auto& c : cases) {
      // A direct call skips the dispatch by row, which lets the test pass ids that the selected
      // row would not give.
      _prepare_wine_packages_archive_clicked(app, c.id, {w.button}, seams);
      test::drain_posted();
      checks.expect(analysis(w).find(c.line) != std::string::npos, "logged: " + c.line);
      checks.expect(get_process_state() == ProcessState::idle, c.id + ": idle");
      checks.expect(look(w.button) == before, c.id + ": button " + look(w.button));
    }
    checks.expect(!built && app.wine_tab->archive_rows.preparing_archives.empty(), "nothing started");
    // A refusal goes to the analysis log checked above; the OS update tab's log must stay free of
    // it.
    checks.expect(
        tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}).find("WINE_PREP") == std::string::npos,
        "no banner");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Each kind's builder ending well or throwing: the finish restores the
// button and sets the status and the log line of the outcome.
TEST(KitBuilds, FinishOfEachKind) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    KitWindow w = open_window(dir.path());
    Application& app = *w.app;
    select(app, "archive:wine_pkgs");
    const std::string before = look(w.button);
    struct Case {
      const char* kind;
      bool throws;
      std::string status, line;
    };
    // The six status texts all differ, so a status left over from the previous case cannot satisfy
    // the wait of the next one.
    const Case cases[] = {
        {"offline", false, "Автономный пакет создан.", "[OFFLINE] Архив создан"},
        {"offline", true, "Ошибка подготовки автономного пакета.", "[OFFLINE] Ошибка: сбой сборщика"},
        {"monolith", false, "Монолитный архив создан.", "[MONOLITH] Архив создан"},
        {"monolith", true, "Ошибка сборки монолитного архива.", "[MONOLITH] Ошибка в рабочем потоке: сбой сборщика"},
        {"wine", false, "Wine-архив с зависимостями создан.", "Архив создан"},
        {"wine", true, "Ошибка подготовки Wine-архива.", "Ошибка подготовки Wine-архива: сбой сборщика"},
    };
    for (const auto& c : cases) {
      const bool throws = c.throws;
      // The return type is spelled out because a braced return value gives a lambda nothing to
      // deduce from. `throws` is captured by value, so the callback does not depend on the loop's
      // variables.
      auto outcome = [throws]() -> KitBuildResult {
        if (throws) throw std::runtime_error("сбой сборщика");
        return {true, "Архив создан"};
      };
      KitBuildSeams seams;
      seams.offline_package = [outcome](Window&) { return outcome(); };
      seams.monolith = [outcome](Window&, int) { return outcome(); };
      // Succeeds in both Wine cases, so the outcome under test comes from wine_packages alone.
      seams.wine_dependencies = [](const std::string&) -> KitBuildResult { return {true, ""}; };
      seams.wine_packages = [outcome](const std::string&, const std::string&, const std::string&) { return outcome(); };
      const std::string kind = c.kind;
      if (kind == "offline") {
        _prepare_offline_package_clicked(app, {w.button}, seams);
      } else if (kind == "monolith") {
        // Only the monolith handler asks for a compression level. Arming the answer just for it
        // leaves no watcher waiting for a dialog in the other cases.
        test::when_open("archive_compression", [](const std::string& top) {
          tcl_call({top + ".body.buttons.create", "invoke"});
        });
        _prepare_monolith_archive_clicked(app, {w.button}, seams);
      } else {
        _prepare_wine_packages_archive_clicked(app, "wine_pkgs", {w.button}, seams);
      }
      const std::string what = kind + (throws ? " throws" : " succeeds");
      checks.expect(wait_idle(app, c.status), what + ": " + stage(app));
      checks.expect(look(w.button) == before, what + ": button " + look(w.button));
      checks.expect(analysis(w).find(c.line) != std::string::npos, what + ": " + c.line);
      // The row's mark has to be removed after a throw as well, otherwise the row would go on
      // showing a build that has ended.
      checks.expect(app.wine_tab->archive_rows.preparing_archives.empty(), what + ": no row left marked");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
