#include "gui/tabs/os_update/tab.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/gui_log.h"
#include "gui/application/controller_facades.h"
#include "gui/tabs/packages/update_table.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/tool_tip.h"
#include "gui/tabs/programs/flows/install.h"
#include "gui/tabs/programs/tab.h"
#include "managers/repo_readiness.h"
#include "managers/system_updater.h"
#include "support/apt/apt_kit.h"
#include "support/fakes/progress_fakes.h"
#include "support/files/scoped_env.h"
#include "support/window/wine_flow_window.h"
#include "support/window/app_window.h"
#include "support/apt/apt_scenarios.h"
#include "support/apt/dpkg_root.h"
#include "support/machine/sandbox.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/window/layout_judge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

const std::string BANNER_RULE(65, '=');
const std::string BANNER = BANNER_RULE + "\n[SYSTEM] Обновление системы\n" + BANNER_RULE + "\n";

std::string read_log_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A gate the worker's update step waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void pass() {
    ++entered;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// Worker steps that succeed at once and hold in the update step of the run
// `current` points to: at its gate, or until the cancel flag is set when
// `honour_cancel`. With `hold_repos` the worker first holds in its repository
// step, before it has changed the state.
struct HeldUpdate {
  Gate gate;
  bool honour_cancel = false;
  bool hold_repos = false;
  Gate repos_gate;
};

AutomationSteps held_steps(std::atomic<HeldUpdate*>& current) {
  AutomationSteps steps;
  steps.ensure_repos_ready = [&current] {
    HeldUpdate* run = current.load();
    if (run->hold_repos) run->repos_gate.pass();
    return std::make_pair(true, std::string());
  };
  steps.statistics = [] {
    return AutomationStatistics{[] { return true; }, [] { return true; }, [] { return true; }, [] {}};
  };
  steps.update_system = [&current] {
    HeldUpdate* run = current.load();
    if (!run->honour_cancel) {
      run->gate.pass();
      return true;
    }
    ++run->gate.entered;
    std::unique_lock lock(run->gate.mutex);
    // The flag has no signal of its own: looked at every 10 ms, as a worker does between steps.
    while (!run->gate.open && !get_cancel_operation()) run->gate.cv.wait_for(lock, std::chrono::milliseconds(10));
    return !get_cancel_operation();
  };
  return steps;
}

struct BoxSeen {
  std::string title, text;
};

// Answers the next message box with `button` once it is up (from Tk timers
// while the box waits), after calling `while_open`.
void answer_box(const std::string& button, std::vector<BoxSeen>& seen, std::function<void()> while_open = {}) {
  static std::function<void()> poll;
  poll = [button, &seen, while_open] {
    const std::string box = ".__tk__messagebox";
    if (tk_value({"winfo", "exists", box}) != "1" || tk_value({"winfo", "ismapped", box}) != "1") {
      ui_after(20, poll);
      return;
    }
    seen.push_back({tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"})});
    if (while_open) while_open();
    tcl_call({box + "." + button, "invoke"});
  };
  ui_after(20, poll);
}

std::string state_of(const std::string& button) { return tk_value({button, "cget", "-state"}); }

bool analysis_has(DualStreamLogger& logger, const std::string& text) {
  for (const auto& line : logger.get_analysis_buffer())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The page as built: the four buttons with their captions, tips and states,
// the log, the panel's rows at their start values; and at 1024x768 with the
// window at its minimum size nothing on the page is clipped, also with long
// stage and detail texts.
TEST(OsUpdateTab, PageBuiltAndUnclippedAtMinimumSize) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    int cleanups = 0;
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.cleanup_space_button_clicked = [&](Application&) { ++cleanups; };
    Application app(std::move(options));
    auto text_of = [](const std::string& w) { return tk_value({w, "cget", "-text"}); };
    tcl_call({app.os_update_tab->cleanup_space_button, "invoke"});
    checks.expect(cleanups == 1, "the clean-up button runs its action");
    const std::pair<std::string, std::string> buttons[] = {
        {app.os_update_tab->sync_time_button, "Синхронизировать время"},
        {app.os_update_tab->cleanup_space_button, "Очистить систему!"},
        {app.os_update_tab->start_button, "Обновить OS"},
        {app.os_update_tab->stop_button, "Отменить"}};
    for (const auto& [button, caption] : buttons) checks.expect(text_of(button) == caption, caption + " caption");
    checks.expect(
        state_of(app.os_update_tab->start_button) == "normal" && state_of(app.os_update_tab->stop_button) == "disabled",
        "start enabled, stop disabled");
    // Other tabs add tips of their own; the page's are those on its four buttons.
    std::vector<std::string> page_tips;
    for (const auto& tip : app.tool_tips)
      for (const auto& [button, caption] : buttons)
        if (tip->widget() == button) page_tips.push_back(tip->text());
    checks.expect(page_tips.size() == 4 && page_tips[3] == "Отменить текущий процесс (без возможности продолжить)",
                  "four tips");
    checks.expect(text_of(app.os_update_tab->stage_label) == "Готов к запуску", "stage caption");
    for (const auto* label :
         {&app.os_update_tab->download_label, &app.os_update_tab->unpack_label, &app.os_update_tab->config_label})
      checks.expect(text_of(*label) == "0 / 0 (0%)", "count " + *label);
    checks.expect(text_of(app.os_update_tab->detail_label).empty(), "detail empty");
    checks.expect(tk_value({"winfo", "parent", app.os_update_tab->log_text}) == app.frame_of(TAB_MAIN) + ".log_frame",
                  "log pane");

    tcl_call({app.notebook, "select", app.frame_of(TAB_MAIN)});
    tcl_call({"wm", "geometry", ".", "1000x600+0+0"});
    tcl_call({app.os_update_tab->stage_label, "configure", "-text",
              "Загрузка пакетов: libreoffice-common [" + std::string(80, 'x') + "]"});
    tcl_call({app.os_update_tab->detail_label, "configure", "-text",
              "Загрузка: libreoffice-core-nogui [" + std::string(120, 'y') + "] 45%"});
    checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "shown");
    tcl_call({"update"});
    for (const auto& problem : test::judge_layout(".")) checks.expect(false, problem);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// "Обновить OS": the buttons turn, the state is automation, the log holds
// only the banner and the worker's lines, and a second click adds nothing;
// when the worker ends the window is idle with the buttons back.
TEST(OsUpdateTabThreads, StartRunsOneWorkerAndEndsIdle) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    HeldUpdate run;
    run.hold_repos = true;  // the worker says "updating" in its update step: look before it gets there
    Gate& gate = run.gate;
    std::atomic<HeldUpdate*> current{&run};
    ApplicationOptions options = test::window_options_in(dir.path());
    options.os_update.automation = held_steps(current);
    Application app(std::move(options));
    set_cancel_operation(true);  // left from an earlier stop: the start clears it
    tcl_call({app.os_update_tab->start_button, "invoke"});
    checks.expect(!get_cancel_operation(), "cancel cleared");
    checks.expect(
        state_of(app.os_update_tab->start_button) == "disabled" && state_of(app.os_update_tab->stop_button) == "normal",
        "buttons turned");
    checks.expect(tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}) == BANNER, "log cleared, banner");
    checks.expect(test::pump_until([&] { return run.repos_gate.entered == 1; }), "worker in its repository step");
    checks.expect(app.is_running_ && get_process_state() == ProcessState::automation, "running, automation");
    run.repos_gate.release();
    checks.expect(test::pump_until([&] { return gate.entered == 1; }), "worker in its update step");
    checks.expect(get_process_state() == ProcessState::updating, "the worker says updating");
    start_automation_func(*app.os_update_tab);
    tcl_call({app.os_update_tab->start_button, "invoke"});
    gate.release();
    checks.expect(test::pump_until([&] {
                    return !app.os_update_tab->process_thread->load() &&
                           state_of(app.os_update_tab->start_button) == "normal";
                  }),
                  "worker ended, start enabled");
    checks.expect(gate.entered == 1, "one worker only");
    checks.expect(!app.is_running_ && get_process_state() == ProcessState::idle, "idle");
    checks.expect(state_of(app.os_update_tab->stop_button) == "disabled", "stop disabled");
    const std::string log = tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"});
    checks.expect(log.starts_with(BANNER) && log.find("[OK] Обновление системы завершено успешно") != std::string::npos,
                  "worker lines under the banner: " + log);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The "Детальный прогресс" panel follows the pass and, once it has ended,
// tells how (never "Готов к запуску" or a step it had passed), as the bottom
// panel's stage line does: a failure in red, a success in the update's green,
// and the pass's progress session ended either way.
TEST(OsUpdateTabThreads, PanelsShowHowThePassEnded) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    bool repos_ready = true, updated = true;
    ApplicationOptions options = test::window_options_in(dir.path());
    options.os_update.automation.ensure_repos_ready = [&] {
      return std::make_pair(repos_ready, std::string(repos_ready ? "" : "Локальный офлайн-архив отсутствует"));
    };
    options.os_update.automation.statistics = [] {
      return AutomationStatistics{[] { return true; }, [] { return true; }, [] { return true; }, [] {}};
    };
    options.os_update.automation.update_system = [&] { return updated; };
    Application app(std::move(options));
    auto text_of = [](const std::string& w) { return tk_value({w, "cget", "-text"}); };
    checks.expect(text_of(app.os_update_tab->stage_label) == "Готов к запуску", "before any pass");
    struct Case {
      bool repos_ready, updated;
      std::string closing, colour;
    };
    const Case cases[] = {{false, true, "Ошибка проверки репозиториев", "red"},
                          {true, false, "Обновление системы завершено с ошибками!", "red"},
                          {true, true, "Обновление системы завершено успешно!", "#006400"}};
    for (const Case& c : cases) {
      repos_ready = c.repos_ready;
      updated = c.updated;
      start_automation_func(*app.os_update_tab);
      checks.expect(test::pump_until([&] {
                      return !app.os_update_tab->process_thread->load() && get_process_state() == ProcessState::idle &&
                             text_of(app.os_update_tab->stage_label) == c.closing;
                    }),
                    c.closing + ": tab panel " + text_of(app.os_update_tab->stage_label));
      checks.expect(text_of(app.os_update_tab->detail_label).empty(), c.closing + ": no detail of an earlier step");
      checks.expect(test::pump_until([&] { return text_of(app.panel.wine_stage_label) == c.closing; }),
                    c.closing + ": bottom panel " + text_of(app.panel.wine_stage_label));
      checks.expect(test::colour_of(app.panel.wine_stage_label) == c.colour,
                    c.closing + " in " + test::colour_of(app.panel.wine_stage_label));
      checks.expect(get_global_progress_manager()->final_elapsed_time().has_value(), c.closing + ": session ended");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// "Отменить": "no" changes nothing; "yes" sets the cancel flag and waits as a
// timer (events posted meanwhile run before its end). The window stays busy
// until the worker has ended: a worker that outlives the wait gets the log
// line, and every operation button stays blocked (nothing can start beside
// it) until it ends; then the window is idle and nothing else ran. A worker
// that honours the flag ends within the wait: "остановлен мягко".
TEST(OsUpdateTabThreads, StopAsksWaitsAndFreesTheWindowOnlyAfterTheWorker) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    HeldUpdate first;
    Gate& stubborn = first.gate;
    std::atomic<HeldUpdate*> current{&first};
    ApplicationOptions options = test::window_options_in(dir.path());
    options.os_update.automation = held_steps(current);
    options.os_update.stop_wait_ms = 500;
    Application app(std::move(options));
    auto log = [&] { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); };
    start_automation_func(*app.os_update_tab);
    checks.expect(test::pump_until([&] { return stubborn.entered == 1; }), "worker running");

    std::vector<BoxSeen> seen;
    answer_box("no", seen);
    tcl_call({app.os_update_tab->stop_button, "invoke"});
    checks.expect(seen.size() == 1 && seen[0].title == "Подтверждение остановки" &&
                      seen[0].text == "В данный момент выполняется обновление системы.\n\nПрервать процесс?",
                  "asked: " + (seen.empty() ? std::string() : seen[0].text));
    checks.expect(app.is_running_ && !get_cancel_operation() && get_process_state() == ProcessState::updating,
                  "no changes nothing");

    // Every button that starts an operation, as the operator sees it.
    const std::string* operation_buttons[] = {
        &app.os_update_tab->start_button,     &app.os_update_tab->cleanup_space_button,
        &app.os_update_tab->sync_time_button, &app.wine_tab->install_wine_button,
        &app.wine_tab->reinstall_wine_button,           &app.packages_tab->packages_install_selected_button};
    auto window_busy = [&](const std::string& when) {
      checks.expect(get_process_state() == ProcessState::updating, when + ": still busy");
      for (const auto* button : operation_buttons)
        checks.expect(state_of(*button) == "disabled", when + ": " + *button + " blocked");
      checks.expect(state_of(app.os_update_tab->stop_button) == "disabled", when + ": stop not offered twice");
    };
    answer_box("yes", seen);
    tcl_call({app.os_update_tab->stop_button, "invoke"});
    checks.expect(get_cancel_operation() && !app.is_running_, "cancel set");
    window_busy("at the stop");
    checks.expect(log().ends_with("[STOP] Попытка мягкой остановки процесса...\n"), "stop line: " + log());
    bool ran_in_wait = false;
    app.post([&] { ran_in_wait = app.os_update_tab->_stop_pending; });
    checks.expect(test::pump_until([&] {
                    return log().find("[STOP] Поток еще жив, убиваем все процессы APT в системе...") !=
                           std::string::npos;
                  }),
                  "live worker reported: " + log());
    checks.expect(ran_in_wait, "a posted event ran while the stop waited");
    test::drain_posted();
    window_busy("after the wait");
    tcl_call({app.os_update_tab->start_button, "invoke"});
    tcl_call({app.os_update_tab->cleanup_space_button, "invoke"});
    checks.expect(app.os_update_tab->_stop_pending, "still stopping while the worker lives");

    stubborn.release();
    checks.expect(test::pump_until([&] { return !app.os_update_tab->_stop_pending; }), "stop over");
    checks.expect(!app.os_update_tab->process_thread->load(), "the old worker ended first");
    checks.expect(get_process_state() == ProcessState::idle, "idle");
    checks.expect(
        state_of(app.os_update_tab->start_button) == "normal" && state_of(app.os_update_tab->stop_button) == "disabled",
        "buttons back");
    checks.expect(stubborn.entered == 1 && !app.is_running_, "nothing else started");
    checks.expect(test::pump_until([&] {
                    return tk_value({app.os_update_tab->stage_label, "cget", "-text"}) == "Операция остановлена";
                  }),
                  "the tab's panel ends on the stop");
    checks.expect(test::pump_until([&] {
                    return tk_value({app.panel.wine_stage_label, "cget", "-text"}) == "Операция остановлена";
                  }),
                  "the bottom panel ends on the stop, not on the view reset");

    HeldUpdate second;
    second.honour_cancel = true;
    Gate& polite = second.gate;
    current = &second;
    start_automation_func(*app.os_update_tab);
    checks.expect(test::pump_until([&] { return polite.entered == 1; }), "second run");
    answer_box("yes", seen);
    tcl_call({app.os_update_tab->stop_button, "invoke"});
    checks.expect(test::pump_until([&] { return !app.os_update_tab->_stop_pending; }), "second wait over");
    checks.expect(log().find("[STOP] Процесс остановлен мягко") != std::string::npos, "soft stop: " + log());
    checks.expect(!app.os_update_tab->process_thread->load() && get_process_state() == ProcessState::idle,
                  "ended by the flag");
    checks.expect(
        state_of(app.os_update_tab->start_button) == "normal" && state_of(app.os_update_tab->stop_button) == "disabled",
        "buttons back");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A kit build is stopped like an update: the button is live and the question
// names the kit build; its state stays until the build's own end.
TEST(OsUpdateTab, StopNamesTheOperationByState) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    set_process_state(ProcessState::offline_archive);
    checks.expect(state_of(app.os_update_tab->stop_button) == "normal", "stop enabled for a kit build");
    std::vector<BoxSeen> seen;
    answer_box("yes", seen);
    tcl_call({app.os_update_tab->stop_button, "invoke"});
    checks.expect(!seen.empty() && seen[0].text.find("создание автономного архива") != std::string::npos, "named");
    checks.expect(get_cancel_operation() && get_process_state() == ProcessState::offline_archive,
                  "cancelled, the build's state kept");
    checks.expect(test::pump_until([&] { return !app.os_update_tab->_stop_pending; }), "wait over");
    checks.expect(
        get_process_state() == ProcessState::offline_archive && state_of(app.os_update_tab->start_button) == "disabled",
        "busy until the build ends");
    set_cancel_operation(false);
    set_process_state(ProcessState::idle);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The two resets. The view reset empties RAW (its file keeps each line once),
// the bars, the parser and reports `reset`; the bar reset also puts the stage
// line to "Подготовка..." and empties the detail line.
TEST(OsUpdateTab, ViewAndBarResets) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    auto text_of = [](const std::string& w) { return tk_value({w, "cget", "-text"}); };
    for (int i = 0; i < 5; ++i) logger->write_raw("Пол:" + std::to_string(i) + " http://repo stable/main pkg" +
                                                  std::to_string(i) + " amd64 1.0 [10 kB]");
    SystemUpdateParser& parser = app.system_updater()->system_update_parser();
    parser.add_package_to_table("pkg0", "UPDATE");
    for (const auto* bar : {&app.os_update_tab->download_progress, &app.os_update_tab->unpack_progress,
                            &app.os_update_tab->config_progress})
      tcl_call({*bar, "configure", "-value", "40"});
    tcl_call({app.os_update_tab->unpack_label, "configure", "-text", "2 / 5 (40%)"});

    app._reset_system_update_ui();
    checks.expect(logger->get_raw_buffer().empty(), "RAW buffer empty");
    checks.expect(parser.packages_table().empty() && parser._last_processed_buffer_index() == 0, "parser reset");
    for (const auto* bar : {&app.os_update_tab->download_progress, &app.os_update_tab->unpack_progress,
                            &app.os_update_tab->config_progress})
      checks.expect(std::stod(tk_value({*bar, "cget", "-value"})) == 0, "bar at 0");
    checks.expect(text_of(app.os_update_tab->unpack_label) == "0 / 0 (0%)", "label zero");
    checks.expect(get_global_progress_manager()->current_process() == "reset", "reset reported");
    logger->write_raw("после сброса");
    logger->stop_file_logging(true);
    const std::string file = read_log_file(dir.path() / "apt_raw.log");
    for (int i = 0; i < 5; ++i) {
      const std::string line = "pkg" + std::to_string(i) + " amd64";
      const auto first = file.find(line);
      checks.expect(first != std::string::npos && file.find(line, first + 1) == std::string::npos,
                    line + " once in the file");
    }
    checks.expect(file.find("после сброса") != std::string::npos, "later lines too");

    tcl_call({app.os_update_tab->stage_label, "configure", "-text", "Настройка"});
    tcl_call({app.os_update_tab->detail_label, "configure", "-text", "пакет"});
    tcl_call({app.os_update_tab->config_progress, "configure", "-value", "70"});
    progress_controller::reset_progress_bars(app);
    checks.expect(
        text_of(app.os_update_tab->stage_label) == "Подготовка..." && text_of(app.os_update_tab->detail_label).empty(),
        "stage and detail");
    checks.expect(std::stod(tk_value({app.os_update_tab->config_progress, "cget", "-value"})) == 0, "bars zero");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// "Обновить OS" that fails within seconds, as on a workstation without
// network whose apt lists name no repository, or only one that cannot be
// reached, and no offline kit: the real readiness over a throwaway apt root.
// The bottom panel's stage line shows the failure in red, whatever colour it
// had (grey in a fresh window, the OS update's green after its counts). The
// pass ends its progress session: with nothing running, the time and disk
// figures stand still whatever the disk does, and the next request (a package
// action, which only sets the state) is timed from its own start.
TEST(OsUpdateTabThreads, FailedUpdateEndsItsProgressSessionInRed) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    // The panel's clock and disk are the test's, so a tick after "minutes"
    // shows what the operator saw.
    test::ManualClock clock;
    auto disk = std::make_shared<test::FakeDiskSampler>();
    disk->value = 10ULL << 30;
    ProgressManagerOptions progress;
    progress.clock = clock.fn();
    progress.proc_root = dir.path() / "no-proc";
    progress.measure_disk = [disk] { return DiskFigure{disk->value, "нет данных"}; };
    progress.disk_sampler = disk;
    auto manager = std::make_shared<UniversalProgressManager>(progress);
    set_global_progress_manager(manager);

    const test::AptConfigRoot root(dir.path() / "apt-test-root");
    test::ScopedEnv apt_config("APT_CONFIG", root.config_file().string());
    RepoReadinessEnvironment env;
    env.check.paths = root.repo_paths();
    env.check.paths.proc_mounts = dir.write("mounts", "/dev/sda1 / ext4 rw 0 0\n").string();
    fs::create_directories(env.check.paths.temp_dir);
    env.check.repository_sources = Json::array();
    env.check.repository_presets = Json::array();
    env.check.platform = [] { return std::optional<std::string>("1-8"); };
    env.check.network_status = [] { return NetworkStatus{false, "нет маршрута по умолчанию", false, true}; };
    env.ensure_offline_repo_ready = [] {
      return std::make_pair(false, std::string("Архив не найден: /k/Update/offline_system_update.tar.gz"));
    };
    ApplicationOptions options = test::window_options_in(dir.path());
    options.os_update.automation.ensure_repos_ready = [&env] {
      return ensure_repos_ready_for_install(nullptr, {}, 3, env);
    };
    Application app(std::move(options));
    const std::string& stage = app.panel.wine_stage_label;

    struct Case {
      std::string list;     // sources.list
      bool after_counts;    // the OS update's counts were shown before
      std::string closing;  // the stage line after the pass
    };
    const Case cases[] = {
        {"", false, "Репозитории не найдены"},
        {"deb [trusted=yes] http://127.0.0.1:9/r d main\n", true, "Ошибка проверки репозиториев"},
    };
    for (const Case& c : cases) {
      fs::create_directories(root.sources_list().parent_path());
      std::ofstream(root.sources_list(), std::ios::binary | std::ios::trunc) << c.list;
      if (c.after_counts) {
        manager->update_progress("system_update", "Скачано: 3, Распаковано: 3, Настроено: 3 из 3", 100, 100);
        checks.expect(test::pump_until([&] { return test::colour_of(stage) == "#006400"; }), "the update's green");
      }
      const std::string before = test::colour_of(stage);
      tcl_call({app.os_update_tab->start_button, "invoke"});
      checks.expect(test::pump_until([&] {
                      return !app.os_update_tab->process_thread->load() && get_process_state() == ProcessState::idle &&
                             test::text_of(stage) == c.closing;
                    }),
                    c.closing + ": stage line " + test::text_of(stage));
      test::drain_posted();
      checks.expect(test::colour_of(stage) == "red",
                    c.closing + " in " + test::colour_of(stage) + " (before the pass: " + before + ")");

      // The session has ended, and the log says so.
      checks.expect(manager->final_elapsed_time().has_value() && !manager->disk_monitoring_active(),
                    c.closing + ": the session ended");
      checks.expect(analysis_has(*logger, "[PROGRESS] Процесс завершен: финальное время сохранено"),
                    c.closing + ": closing line in the log");

      // Nothing runs: minutes pass and the disk fills; the figures stand still.
      const std::string time_shown = test::text_of(app.panel.wine_time_label);
      const std::string disk_shown = test::text_of(app.panel.wine_size_label);
      clock.set(clock() + 100);
      disk->value = *disk->value + (1ULL << 30);
      manager->tick_now();
      manager->tick_now();  // the sampler's new figure is read at the next tick
      checks.expect(test::text_of(app.panel.wine_time_label) == time_shown &&
                        test::text_of(app.panel.wine_size_label) == disk_shown,
                    c.closing + ": idle figures moved: " + test::text_of(app.panel.wine_time_label) + ", " +
                        test::text_of(app.panel.wine_size_label) + " (were " + time_shown + ", " + disk_shown + ")");

      // The next package action is timed from its own start.
      set_process_state(ProcessState::installing);
      manager->tick_now();
      clock.set(clock() + 5);
      manager->tick_now();
      checks.expect(test::text_of(app.panel.wine_time_label) == "5 сек",
                    c.closing + ": the next request shows " + test::text_of(app.panel.wine_time_label));
      set_process_state(ProcessState::idle);
      manager->update_progress("complete", "Пакеты установлены", 100, 100);
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The "Детальный прогресс" panel of the OS-update tab, never used: a request
// of the Programs tab resets its bars and shows "Подготовка..." while it
// prepares; once the request has ended, successfully or not, the panel rests
// at "Готов к запуску" again.
TEST(OsUpdateTabThreads, ProgramsRequestLeavesTheDetailPanelAtRest) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    const fs::path cat = dir.path() / "cat";
    auto w = test::open_flow_window(dir.path(), [&] {
      fs::create_directories(cat);
      build_catalog_tables(
          Json{{"components", Json::array()},
               {"archives", Json::array({{{"id", "a1"}, {"always_visible", true},
                                          {"local_path", (cat / "a1.tar.gz").string()}}})}},
          std::nullopt);
    });
    Application& app = *w.app;
    const std::string& panel = app.os_update_tab->stage_label;
    struct Case {
      bool fails;
      std::string completion;
    };
    const Case cases[] = {{false, "[OK] Установка компонентов завершена успешно"},
                          {true, "[ERROR] Ошибка установки компонентов"}};
    for (const Case& c : cases) {
      fs::remove(cat / "a1.tar.gz");
      _update_wine_status(*app.wine_tab);
      Gate held;
      WineInstallSeams seams;
      seams.before_work = [&held, fails = c.fails] {
        held.pass();
        if (fails) throw std::runtime_error("сбой");
      };
      seams.archives.download = [cat](const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                       const ArchiveDoneCallback& on_done) {
        std::vector<ArchiveResult> results;
        for (const auto& id : ids) {
          on_start(id);
          std::ofstream(cat / (id + ".tar.gz")) << "archive";
          on_done(id, true, (cat / (id + ".tar.gz")).string());
          results.push_back({id, true, (cat / (id + ".tar.gz")).string()});
        }
        return results;
      };
      test::tick_only(app, {"archive:a1"});
      test::answer_confirmation(true);
      run_wine_install(*app.wine_tab, seams);
      checks.expect(test::pump_until([&] { return held.entered == 1; }), c.completion + ": the worker runs");
      checks.expect(test::text_of(panel) == "Подготовка...", c.completion + ": preparing: " + test::text_of(panel));
      held.release();
      checks.expect(test::wait_completion(app, c.completion), c.completion + ": completed");
      test::drain_posted();
      checks.expect(test::text_of(panel) == "Готов к запуску", c.completion + ": afterwards " + test::text_of(panel));
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Builds the scenario's packages and repository; the test is marked skipped
// (no Russian locale) or failed when that cannot be done.
void prepare_or_skip(test::LiveUpgradeScenario& scenario) {
  if (scenario.prepare()) return;
  if (!scenario.skip_reason.empty()) GTEST_SKIP() << scenario.skip_reason;
  FAIL() << scenario.error;
}

// A window in `dir` whose OS update runs for real against the test root's
// repository lists; the repositories are the kit's and the statistics are not
// what is shown here.
ApplicationOptions real_update_options(const test::DpkgRoot& root, const fs::path& dir, test::RecordedPauses& pauses) {
  fs::create_directories(dir);
  ApplicationOptions options = test::window_options_in(dir);
  SystemUpdaterSettings settings = test::test_updater_settings(dir / "locks", pauses);
  settings.flow.repo_paths = root.repo_paths();
  fs::create_directories(settings.flow.repo_paths.temp_dir);
  settings.flow.network_status = [] { return NetworkStatus{true, "", true, true}; };
  settings.flow.wine_deb_info = {(dir / "Kelmora").string(), settings.flow.repo_paths.temp_dir};
  options.system_updater_settings = settings;
  options.os_update.automation.ensure_repos_ready = [] { return std::make_pair(true, std::string()); };
  options.os_update.automation.statistics = [] {
    return AutomationStatistics{[] { return true; }, [] { return true; }, [] { return true; }, [] {}};
  };
  return options;
}

// "a / b (p%)" of a stage label as (a, b); (-1, -1) when it is not one.
std::pair<int, int> counts_of(const std::string& label) {
  int a = -1, b = -1, p = 0;
  std::string digits;
  for (char c : label)
    if (c != ' ' && static_cast<unsigned char>(c) < 0x80) digits += c;  // drops the grouping blanks
  if (std::sscanf(digits.c_str(), "%d/%d(%d%%)", &a, &b, &p) != 3) return {-1, -1};
  return {a, b};
}

// What the window was told while the update ran.
struct Shown {
  std::vector<std::string> stages, details;
  std::vector<std::array<std::string, 3>> counts;  // download, unpack, config labels
};

// The headline: "Обновить OS" in the `full` window (and the `auto` one,
// without a terminal tab) runs the real OS update of the apt test kit's
// repository on 127.0.0.1, in Russian, with real apt and dpkg. The buttons,
// state, log and banner turn at the start; the bottom panel's stage goes
// through the update to "Обновление завершено", the detail line shows the
// parser's texts, the download count is full before the unpack count moves,
// unpack and configure climb through intermediate counts to "N / N (100%)";
// the update table holds exactly the changed packages, configured, the
// removed one shown but not counted; at the end the window is idle with the
// buttons back. A second click meanwhile starts nothing. The stage line
// counts the packages while apt runs and ends on the closing status, never on
// a count drawn after it (the parser follows apt whatever tab is shown, and
// the worker reports the end only once the window has read apt's last line).
TEST(OsUpdateTabSandbox, RealUpdateThroughTheWindow) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::LiveUpgradeScenario scenario;
  prepare_or_skip(scenario);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path tmp = scenario.tmp.path();
  const auto expected = test::expected_upgrade_rows();
  for (const std::string variant : {"full", "auto"}) {
    SCOPED_TRACE(variant);
    auto result = test::run_in_sandbox(
        [&]() {
          const test::DpkgRoot root = test::live_dpkg_root(scenario, "root-" + variant);
          std::string why;
          if (!test::enter_live_start_state(root, scenario, &why)) {
            std::fprintf(stderr, "start state: %s\n", why.c_str());
            return 99;
          }
          auto tk = test::with_window(variant, [&](ChildChecks& checks) {
            const fs::path dir = tmp / ("window-" + variant);
            auto logger = test::start_window_logger(dir);
            test::RecordedPauses pauses;
            Application app(real_update_options(root, dir, pauses));
            checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "shown");
            tcl_call({app.notebook, "select", app.frame_of(TAB_MAIN)});
            prepare_gui_task_log(&app, "прежняя задача");

            // Every text the five labels are given, in order, caught as Tk runs the
            // widget command: nothing is missed between two looks.
            Shown shown;
            std::array<std::string, 3> counts = {"0 / 0 (0%)", "0 / 0 (0%)", "0 / 0 (0%)"};
            auto watch = [&](const std::string& widget, std::function<void(const std::string&)> seen) {
              const std::string cb = app.add_callback([seen](const std::vector<std::string>& args) {
                if (args.empty() || tk_value({"lindex", args[0], "1"}) != "configure" ||
                    tk_value({"lindex", args[0], "2"}) != "-text")
                  return;
                seen(tk_value({"lindex", args[0], "3"}));
              });
              tcl_call({"trace", "add", "execution", widget, "enter", cb});
            };
            auto keep = [](std::vector<std::string>& seen, const std::string& now) {
              if (seen.empty() || seen.back() != now) seen.push_back(now);
            };
            watch(app.panel.wine_stage_label, [&](const std::string& t) { keep(shown.stages, t); });
            watch(app.os_update_tab->detail_label, [&](const std::string& t) { keep(shown.details, t); });
            const std::string* labels[] = {&app.os_update_tab->download_label, &app.os_update_tab->unpack_label,
                                           &app.os_update_tab->config_label};
            for (int i = 0; i < 3; ++i)
              watch(*labels[i], [&, i](const std::string& t) {
                counts[i] = t;
                if (shown.counts.empty() || shown.counts.back() != counts) shown.counts.push_back(counts);
              });

            tcl_call({app.os_update_tab->start_button, "invoke"});
            checks.expect(state_of(app.os_update_tab->start_button) == "disabled" &&
                              state_of(app.os_update_tab->stop_button) == "normal",
                          "buttons turned");
            // The worker runs meanwhile: on a loaded machine it may already
            // have reached the update itself.
            const ProcessState started = get_process_state();
            checks.expect(app.is_running_ && (started == ProcessState::automation || started == ProcessState::updating),
                          std::string("automation: running ") + (app.is_running_ ? "yes" : "no") + ", state " +
                              std::to_string(static_cast<int>(started)));
            checks.expect(tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}) == BANNER,
                          "log cleared, banner");
            start_automation_func(*app.os_update_tab);  // a second click meanwhile
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
            auto ended = [&] {
              return !app.os_update_tab->process_thread->load() &&
                     state_of(app.os_update_tab->start_button) == "normal" && get_process_state() == ProcessState::idle;
            };
            while (!ended() && std::chrono::steady_clock::now() < deadline) test::pump_until([&] { return ended(); });
            // By the end the window has read every line apt wrote.
            SystemUpdateParser& parser = app.system_updater()->system_update_parser();
            checks.expect(parser._last_processed_buffer_index() >= logger->raw_received_count(), "the view caught up");
            // The panel draws at most every 0.2 s: the closing status may still be on its way.
            const std::string closing = "Обновление системы завершено успешно!";
            test::pump_until([&] { return !shown.stages.empty() && shown.stages.back() == closing; });
            test::drain_posted();
            checks.expect(ended(), "the worker ended, idle, start enabled");
            checks.expect(state_of(app.os_update_tab->stop_button) == "disabled" && !app.is_running_, "stop disabled");
            int starts = 0;
            for (const auto& line : logger->get_analysis_buffer())
              starts += line.find("[AUTOMATION] Запускаем поток автоматизации...") != std::string::npos;
            checks.expect(starts == 1, "one start: " + std::to_string(starts));
            checks.expect(tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"})
                                  .find("[SUCCESS] Обновление системы завершено успешно!") != std::string::npos,
                          "the update succeeded");

            auto joined = [](const std::vector<std::string>& v) {
              std::string out;
              for (const auto& s : v) out += " | " + s;
              return out;
            };
            // The updater's last stage, "Обновление завершено", is followed at once by the
            // worker's own; the panel's 0.2 s refresh may show only the latter. The last
            // count shown is the full one, and nothing follows the closing status.
            auto is_count = [](const std::string& stage) {
              return stage.starts_with("Скачано: ") && stage.find(" из ") != std::string::npos;
            };
            const auto last_count = std::find_if(shown.stages.rbegin(), shown.stages.rend(), is_count);
            checks.expect(last_count != shown.stages.rend() && last_count->ends_with("Распаковано: 6, Настроено: 6 из 6") &&
                              shown.stages.size() >= 6 && shown.stages.back() == closing,
                          "stages: " + joined(shown.stages));
            std::fprintf(stderr, "%s stages:%s\n", variant.c_str(), joined(shown.stages).c_str());
            bool download_detail = false, configure_detail = false;
            for (const auto& d : shown.details) {
              download_detail |= d.starts_with("Загрузка: qvt-") || d.starts_with("Загрузка: libqvt");
              configure_detail |= d.starts_with("Настройка: ");
            }
            checks.expect(download_detail && configure_detail, "parser texts on the detail line: " + joined(shown.details));
            bool unpack_before_download_full = false, unpack_between = false, config_between = false;
            for (const auto& row : shown.counts) {
              const auto [d, dt] = counts_of(row[0]);
              const auto [u, ut] = counts_of(row[1]);
              const auto [c, ct] = counts_of(row[2]);
              if (u > 0 && !(d == dt && dt > 0)) unpack_before_download_full = true;
              unpack_between |= u > 0 && u < ut;
              config_between |= c > 0 && c < ct;
            }
            checks.expect(!unpack_before_download_full, "download full before unpack moved");
            checks.expect(unpack_between && config_between, "intermediate unpack and configure counts");
            const auto& last = shown.counts.back();
            const auto [n, total] = counts_of(last[2]);
            checks.expect(n == total && n > 0 && last[1] == last[2] && last[2] == std::to_string(n) + " / " +
                                                                                       std::to_string(n) + " (100%)",
                          "ends at N / N (100%): " + last[0] + "; " + last[1] + "; " + last[2]);

            if (!app.packages_tab->packages_tree.empty()) {
              update_packages_table(*app.packages_tab);
              std::set<std::string> rows;
              int counted = 0;
              for (const auto& want : expected) {
                auto item = app.packages_tab->_packages_table_items.find(want.name);
                if (item == app.packages_tab->_packages_table_items.end()) {
                  checks.expect(false, "no row for " + want.name);
                  continue;
                }
                rows.insert(want.name);
                if (want.status == "INSTALL" || want.status == "UPDATE") {
                  ++counted;
                  checks.expect(
                      tk_value({app.packages_tab->packages_tree, "set", item->second, "status"}) == "[OK] Настроен",
                      want.name + " configured");
                }
              }
              checks.expect(app.packages_tab->_packages_table_items.size() == expected.size(),
                            "exactly the changed packages");
              checks.expect(tk_value({app.packages_tab->packages_stats_label, "cget", "-text"}) ==
                                "Информация: Всего пакетов: " + std::to_string(counted) + " | Скачано: " +
                                    std::to_string(counted) + " | Распаковано: " + std::to_string(counted) +
                                    " | Настроено: " + std::to_string(counted),
                            "statistics without the removed: " +
                                tk_value({app.packages_tab->packages_stats_label, "cget", "-text"}));
            }
          });
          std::fprintf(stderr, "%s", tk.all().c_str());
          return tk.exit_code;
        },
        scenario.sandbox_options(std::chrono::minutes(20)));
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}


// The stop while real dpkg configures a package (its postinst runs until the
// stop ends it; run again by the repair it waits until the test lets it go):
// while the worker finishes the dpkg repair the log says so, nothing is said
// to be killed and the panels do not yet read "stopped"; once the worker has
// ended they do, and dpkg is consistent.
TEST(OsUpdateTabSandbox, StopWhileDpkgConfiguresWaitsForTheRepair) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  std::string error;
  test::DebSpec slow{.package = "qvt-slow-setup"};
  slow.files = {{"usr/share/qvt-slow-setup/VERSION", "1\n"}};
  slow.postinst = "#!/bin/sh\n"
                  "if [ ! -e /tmp/qvt-first ]; then echo $$ > /tmp/qvt-first; exec sleep 3600; fi\n"
                  "exec 3<>/tmp/qvt-go\necho $$ > /tmp/qvt-repair\nread go <&3\nexit 0\n";
  const fs::path deb = test::build_deb(tmp.path() / "debs", slow, &error, tmp.path() / "scratch");
  ASSERT_FALSE(deb.empty()) << error;
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&]() {
        ::mkfifo("/tmp/qvt-go", 0600);
        auto tk = test::with_window("full", [&](ChildChecks& checks) {
          auto logger = test::start_window_logger(tmp.path() / "window");
          ApplicationOptions app_options = test::window_options_in(tmp.path() / "window");
          app_options.os_update.stop_wait_ms = 500;
          app_options.os_update.automation.ensure_repos_ready = [] { return std::make_pair(true, std::string()); };
          app_options.os_update.automation.statistics = [] {
            return AutomationStatistics{[] { return true; }, [] { return true; }, [] { return true; }, [] {}};
          };
          app_options.os_update.automation.update_system = [deb = deb.string()] {
            SystemUpdater updater(nullptr, test::with_real_tool_limits());
            return updater.run_command_with_interactive_handling({"dpkg", "-i", deb}, true) == 0;
          };
          Application app(std::move(app_options));
          auto log = [&] { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); };
          auto stopped_shown = [&] {
            return tk_value({app.os_update_tab->stage_label, "cget", "-text"}) == "Операция остановлена" ||
                   tk_value({app.panel.wine_stage_label, "cget", "-text"}) == "Операция остановлена";
          };
          start_automation_func(*app.os_update_tab);
          checks.expect(test::pump_until([] { return fs::exists("/tmp/qvt-first"); }), "dpkg runs the postinst");
          std::vector<BoxSeen> seen;
          answer_box("yes", seen);
          tcl_call({app.os_update_tab->stop_button, "invoke"});
          checks.expect(test::pump_until([] { return fs::exists("/tmp/qvt-repair"); }), "the repair runs the postinst");
          checks.expect(test::pump_until([&] { return log().find("[STOP] Поток еще жив: он завершает восстановление dpkg") !=
                                                      std::string::npos; }),
                        "the window says the worker finishes the dpkg repair: " + log());
          test::drain_posted();
          checks.expect(log().find("убиваем все процессы APT") == std::string::npos, "a kill announced: " + log());
          checks.expect(!stopped_shown(), "the panels read stopped while the worker still repairs dpkg");
          checks.expect(app.os_update_tab->_stop_pending && app.os_update_tab->process_thread &&
                            app.os_update_tab->process_thread->load(),
                        "the worker still repairs");

          const int go = ::open("/tmp/qvt-go", O_WRONLY);
          if (go >= 0) {
            [[maybe_unused]] const auto n = ::write(go, "\n", 1);
            ::close(go);
          }
          checks.expect(test::pump_until([&] { return !app.os_update_tab->_stop_pending; }), "stop over");
          checks.expect(test::pump_until(stopped_shown), "the panels read stopped once the worker has ended");
          checks.expect(log().find("[OK] dpkg восстановлен после остановки") != std::string::npos, "repaired: " + log());
          const auto state = test::run_subprocess({"dpkg-query", "-W", "-f=${Status}", "qvt-slow-setup"});
          checks.expect(state.out == "install ok installed", "package state: " + state.out);
        });
        std::fprintf(stderr, "%s", tk.all().c_str());
        return tk.exit_code;
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The stop against real apt downloading from a repository that sends its
// packages a kilobyte at a time, answered "yes": the cancel flag is set and
// the window idle at once, events posted during the 2 s wait run before it
// ends, the running apt-get ends (the runner reports it stopped), every later
// command is refused before it starts, the buttons come back and the view is
// reset.
TEST(OsUpdateTabSandbox, StopEndsARealDownload) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::LiveUpgradeScenario scenario;
  prepare_or_skip(scenario);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const auto& entry : fs::recursive_directory_iterator(scenario.files.repo)) {
    if (entry.path().extension() != ".deb") continue;
    test::HttpRoute route;
    route.file = entry.path();
    route.trickle_bytes = 1024;
    route.trickle_interval = std::chrono::milliseconds(200);
    scenario.server.set_route("/repo/" + fs::relative(entry.path(), scenario.files.repo).string(), route);
  }
  const fs::path tmp = scenario.tmp.path();
  auto result = test::run_in_sandbox(
      [&]() {
        const test::DpkgRoot root = test::live_dpkg_root(scenario);
        std::string why;
        if (!test::enter_live_start_state(root, scenario, &why)) {
          std::fprintf(stderr, "start state: %s\n", why.c_str());
          return 99;
        }
        auto tk = test::with_window("full", [&](ChildChecks& checks) {
          auto logger = test::start_window_logger(tmp / "window");
          test::RecordedPauses pauses;
          Application app(real_update_options(root, tmp / "window", pauses));
          auto log = [&] { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); };
          tcl_call({app.os_update_tab->start_button, "invoke"});
          const bool downloading = test::pump_until([&] {
            for (const auto& line : logger->get_raw_buffer())
              if (line.find("Пол:") != std::string::npos && line.find(".deb") == std::string::npos &&
                  line.find("qvt") != std::string::npos)
                return true;
            return false;
          });
          checks.expect(downloading, "apt is downloading");

          std::vector<BoxSeen> seen;
          answer_box("yes", seen);
          tcl_call({app.os_update_tab->stop_button, "invoke"});
          checks.expect(seen.size() == 1 && seen[0].text.starts_with("В данный момент выполняется обновление системы."),
                        "asked about the update");
          checks.expect(get_cancel_operation() && !app.is_running_ && get_process_state() == ProcessState::updating &&
                            state_of(app.os_update_tab->start_button) == "disabled",
                        "cancel set, busy until the worker ends");
          checks.expect(log().find("[STOP] Попытка мягкой остановки процесса...") != std::string::npos, "stop line");
          bool ran_in_wait = false;
          app.post([&] { ran_in_wait = app.os_update_tab->_stop_pending; });
          checks.expect(test::pump_until([&] { return !app.os_update_tab->_stop_pending; }), "wait over");
          checks.expect(ran_in_wait, "a posted event ran while the stop waited");
          checks.expect(!app.os_update_tab->process_thread->load() && get_process_state() == ProcessState::idle,
                        "idle once the worker has ended");
          checks.expect(tk_value({app.os_update_tab->download_label, "cget", "-text"}) == "0 / 0 (0%)" &&
                            app.packages_tab->_packages_table_items.empty(),
                        "view reset");
          checks.expect(state_of(app.os_update_tab->start_button) == "normal" &&
                            state_of(app.os_update_tab->stop_button) == "disabled",
                        "buttons back");
          checks.expect(log().find("[STOP] Процесс остановлен мягко") != std::string::npos ||
                            log().find("[STOP] Поток еще жив, убиваем все процессы APT в системе...") != std::string::npos,
                        "the wait's outcome logged: " + log());
          checks.expect(test::pump_until([&] { return !app.os_update_tab->process_thread->load(); }),
                        "the worker ended");
          checks.expect(analysis_has(*logger, "apt-get dist-upgrade завершился с кодом -1"), "apt-get was stopped");
          // After the stopped command, every command is refused before it starts.
          int starts = 0, refused = 0;
          bool after = false;
          for (const auto& line : logger->get_analysis_buffer()) {
            after |= line.find("[TASK][CANCEL] Обновление системы (apt-get dist-upgrade) — остановлено пользователем") !=
                     std::string::npos;
            if (!after) continue;
            starts += line.find("[TASK][START]") != std::string::npos;
            refused += line.find("остановлено пользователем до запуска") != std::string::npos;
          }
          checks.expect(after && starts == refused, "later commands refused before their start: " +
                                                        std::to_string(starts) + " started, " +
                                                        std::to_string(refused) + " refused");
        });
        std::fprintf(stderr, "%s", tk.all().c_str());
        return tk.exit_code;
      },
      scenario.sandbox_options(std::chrono::minutes(20)));
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
