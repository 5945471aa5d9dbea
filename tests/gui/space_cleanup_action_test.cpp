// "Очистить систему!" on a real window. Refused while a component installs,
// while an operation runs and while a repository probe of this program waits
// on a server that never answers (its list folder must stay); otherwise the
// real clean-up and health checks run, in the system sandbox: every archive
// mark is emptied, every archive row redrawn, and the button comes back.
#include "gui/space_cleanup_action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "managers/component_status_manager.h"
#include "repos/repo_checker.h"
#include "support/window/app_window.h"
#include "support/peers/loopback_ports.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_dialogs.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

constexpr const char* REFUSAL = "[WARNING] Очистка недоступна: выполняется операция установки/удаления/обновления";

void load_cleanup_catalog(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "a1.tar.gz") << "archive";
  Json components = Json::array({{{"id", "app"}, {"name", "Программа"}, {"gui_selectable", true},
                                  {"check_paths", {(dir / "app").string()}}}});
  Json archives = Json::array();
  for (const char* id : {"a1", "a2", "a3"})
    archives.push_back({{"id", id}, {"always_visible", true}, {"local_path", (dir / (std::string(id) + ".tar.gz")).string()}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

std::unique_ptr<Application> open_cleanup_window(const fs::path& dir) {
  load_cleanup_catalog(dir / "cat");
  ApplicationOptions options = test::window_options_in(dir);
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  auto app = std::make_unique<Application>(std::move(options));
  _update_wine_status(*app->wine_tab);
  return app;
}

std::string gui_log(Application& app) { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); }
std::string button_look(Application& app) {
  return tk_value({app.os_update_tab->cleanup_space_button, "cget", "-text"}) + " " +
         tk_value({app.os_update_tab->cleanup_space_button, "cget", "-state"});
}
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CleanupAction, RefusedWhileSomethingRuns) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  test::SilentListener silent;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    auto app = open_cleanup_window(dir.path());
    int cleanups = 0;
    CleanupActionSeams seams;
    seams.cleanup = [&cleanups] {
      ++cleanups;
      return CleanupResult{};
    };
    seams.health_checks = [](bool) {};
    auto press = [&](const std::string& what) {
      const std::size_t before = count_of(gui_log(*app), REFUSAL);
      _cleanup_space_button_clicked(*app, seams);
      test::drain_posted();
      checks.expect(count_of(gui_log(*app), REFUSAL) == before + 1, what + ": refusal line");
      checks.expect(button_look(*app) == "Очистить систему! normal", what + ": button back " + button_look(*app));
      checks.expect(cleanups == 0, what + ": nothing cleaned");
    };

    app->component_status_manager->update_component_status("app", ComponentTag::installing);
    press("a component installs");
    app->component_status_manager->update_component_status("app", ComponentTag::none);

    set_process_state(ProcessState::offline_archive);
    press("a kit build runs");
    set_process_state(ProcessState::idle);

    // A repository probe on a server that accepts and never answers.
    const fs::path probes = dir.path() / "probes";
    fs::create_directories(probes);
    const std::string line = "deb [trusted=yes] http://127.0.0.1:" + std::to_string(silent.port()) + "/r d main";
    // Its apt-get waits until the probe's limit ends it, so the probe is
    // surely still running when the button is pressed (the real one may be
    // refused at once outside the sandbox).
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    {
      std::ofstream script(bin / "apt-get");
      script << "#!/bin/sh\nexec sleep 600\n";
    }
    fs::permissions(bin / "apt-get", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    std::atomic<bool> probe_done{false};
    std::thread probe([&] {
      isolated_apt_get_update(line, 15, "http", probes.string(), 0);
      probe_done = true;
    });
    auto probe_folder = [&]() -> std::string {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(probes, ec))
        if (e.path().filename().string().rfind("apt-check-lists-", 0) == 0) return e.path().string();
      return "";
    };
    std::string folder;
    checks.expect(test::pump_until([&] { return running_isolated_probes() == 1 && !(folder = probe_folder()).empty(); }),
                  "the probe runs");
    press("a repository probe waits");
    checks.expect(probe_done || fs::is_directory(folder), "the probe's folder is kept");
    probe.join();

    // Nothing runs any more: the work starts.
    _cleanup_space_button_clicked(*app, seams);
    checks.expect(test::pump_until([&] { return cleanups == 1 && button_look(*app) == "Очистить систему! normal"; }),
                  "cleaned once: " + button_look(*app));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The clean-up is an operation like the others: while it runs the window is
// busy (Install, Reinstall, "Обновить OS" and the package actions blocked,
// both cancel buttons live) and the bottom panel shows it; a cancel raised
// meanwhile ends it before the health checks; either way the window is idle
// again at its end and the panel tells how it ended (a stop never in the
// green an earlier report left).
TEST(CleanupActionThreads, RunsAsAnOperationAndHonoursCancel) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    auto app = open_cleanup_window(dir.path());
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> cleanups{0}, checks_run{0};
    CleanupActionSeams seams;
    seams.cleanup = [&] {
      ++cleanups;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return open; });
      return CleanupResult{};
    };
    seams.health_checks = [&](bool) { ++checks_run; };
    auto release = [&] {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      cv.notify_all();
    };
    auto state_of = [](const std::string& button) { return tk_value({button, "cget", "-state"}); };
    auto stage = [&] { return tk_value({app->panel.wine_stage_label, "cget", "-text"}); };

    _cleanup_space_button_clicked(*app, seams);
    checks.expect(test::pump_until([&] { return cleanups == 1; }), "the worker cleans");
    test::drain_posted();
    checks.expect(get_process_state() == ProcessState::offline_archive, "busy");
    for (const std::string* button :
         {&app->wine_tab->install_wine_button, &app->wine_tab->reinstall_wine_button, &app->os_update_tab->start_button,
          &app->packages_tab->packages_install_selected_button, &app->packages_tab->packages_remove_selected_button,
          &app->os_update_tab->sync_time_button, &app->os_update_tab->cleanup_space_button})
      checks.expect(state_of(*button) == "disabled", *button + " blocked while it runs");
    checks.expect(
        state_of(app->os_update_tab->stop_button) == "normal" && state_of(app->wine_tab->cancel_operation_button) == "normal",
        "both cancel buttons live");
    checks.expect(test::pump_until([&] { return stage() == "Запуск глубокой очистки места на диске..."; }),
                  "the panel shows it: " + stage());
    // What an earlier OS update left on the stage line.
    tcl_call({app->panel.wine_stage_label, "configure", "-foreground", "#006400"});

    // "Отменить" beside the button asks about no kit build and raises the flag.
    auto boxes = test::answer_boxes_in_order({"yes"});
    tcl_call({app->os_update_tab->stop_button, "invoke"});
    checks.expect(boxes->size() == 1 && (*boxes)[0].text == "В данный момент выполняется процесс.\n\nПрервать процесс?",
                  "asked: " + (boxes->empty() ? std::string() : (*boxes)[0].text));
    checks.expect(get_cancel_operation(), "cancel raised");
    release();
    checks.expect(test::pump_until(
                      [&] { return get_process_state() == ProcessState::idle && !app->os_update_tab->_stop_pending; }),
                  "idle at its end");
    test::drain_posted();
    checks.expect(checks_run == 0, "no health checks after the cancel");
    checks.expect(gui_log(*app).find("[INFO] Процесс остановлен пользователем") != std::string::npos,
                  "the stop is logged");
    checks.expect(
        button_look(*app) == "Очистить систему! normal" && state_of(app->os_update_tab->start_button) == "normal",
        "buttons free: " + button_look(*app));
    checks.expect(test::pump_until([&] { return stage() == "Операция остановлена"; }), "panel: " + stage());
    checks.expect(test::colour_of(app->panel.wine_stage_label) == "orange",
                  "the stop in " + test::colour_of(app->panel.wine_stage_label));

    // The next clean-up starts with the flag cleared and runs through.
    _cleanup_space_button_clicked(*app, seams);
    checks.expect(test::pump_until([&] { return checks_run == 1 && get_process_state() == ProcessState::idle; }),
                  "the second run ends");
    checks.expect(cleanups == 2 && !get_cancel_operation(), "the cancel flag was cleared at its start");
    checks.expect(test::pump_until([&] { return stage() == "Очистка завершена"; }), "panel: " + stage());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The real clean-up and health checks in the sandbox: an unfinished download
// in the Kelmora folder and a kit builder's leftover folder go, the marks of
// every archive row are emptied and the rows show what lies on disk.
TEST(CleanupAction, CleansAndRefreshesEveryArchiveRow) {
  QVT_XVFB_OR_SKIP(display);
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(5);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        std::string error;
        if (!checks.expect(tcl_init(&error), "Tcl: " + error)) return checks.exit_code();
        set_toolkit_loaded(true);
        test::start_window_logger(tmp.path());
        const fs::path start = tmp / "start";
        fs::create_directories(start / "Kelmora/Pkg");
        std::ofstream(start / "Kelmora/Pkg/big.tar.gz.part") << std::string(4096, 'p');
        archive_seams::set_script_dir_for_tests(start.string());
        fs::create_directories("/var/tmp/qvt_offline_leftover");
        std::ofstream("/var/tmp/qvt_offline_leftover/pkg.deb") << "deb";
        auto app = open_cleanup_window(tmp.path());
        ArchiveRowState& rows = app->wine_tab->archive_rows;
        rows.pending_download_archives = {"a1"};
        rows.downloading_archives = {"a2"};
        rows.download_error_archives = {"a3"};
        rows.pending_remove_archives = {"a1"};
        rows.removing_archives = {"a2"};
        rows.remove_error_archives = {"a3"};
        rows.preparing_archives = {"a1"};
        for (const char* id : {"a1", "a2", "a3"})
          update_single_component_row(*app->wine_tab, std::string("archive:") + id);
        auto row = [&](const char* id) {
          return tk_value({app->wine_tab->tree, "set", std::string("archive:") + id, "status"});
        };
        checks.expect(row("a1") != "[OK]", "a1 marked: " + row("a1"));

        tcl_call({app->os_update_tab->cleanup_space_button, "invoke"});
        const std::string pressed = button_look(*app);
        checks.expect(pressed == "Очистка... disabled", "while it runs: " + pressed);
        checks.expect(test::pump_until([&] { return button_look(*app) == "Очистить систему! normal"; }),
                      "button back: " + button_look(*app));
        const std::string log = gui_log(*app);
        for (const char* line : {"[INFO] Запуск глубокой очистки места на диске...", "[CLEANUP] ",
                                 "[CLEANUP] Монолитный архив не найден/манифест недоступен", "[OK] Очистка завершена",
                                 "[CHECKS] Запуск проверок системы...", "[CHECKS] Проверка состояния dpkg..."})
          checks.expect(log.find(line) != std::string::npos, std::string("logged: ") + line);
        checks.expect(log.find(REFUSAL) == std::string::npos, "not refused");
        checks.expect(rows.pending_download_archives.empty() && rows.downloading_archives.empty() &&
                          rows.download_error_archives.empty() && rows.pending_remove_archives.empty() &&
                          rows.removing_archives.empty() && rows.remove_error_archives.empty() &&
                          rows.preparing_archives.empty(),
                      "every mark emptied");
        checks.expect(test::pump_until([&] { return row("a1") == "[OK]" && row("a2") == "[---]" && row("a3") == "[---]"; }),
                      "rows from the disk: " + row("a1") + row("a2") + row("a3"));
        checks.expect(!fs::exists(start / "Kelmora/Pkg/big.tar.gz.part"), "the unfinished download is gone");
        checks.expect(!fs::exists("/var/tmp/qvt_offline_leftover"), "the leftover folder is gone");
        checks.expect(get_process_state() == ProcessState::idle, "idle again at its end");
        archive_seams::set_script_dir_for_tests("");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
