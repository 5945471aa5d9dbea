/*
 * Drives the progress panel and the reactive buttons on real Tk widgets while worker threads
 * change the process state and report progress. A forked child starts Tk, builds a bare window and
 * makes a progress manager; each check then connects its own object, a button host or a panel,
 * through a TkUiScheduler. What the workers cause is applied on the Tk thread while the test pumps
 * events, so every check waits or drains before it reads a widget back with cget. The host, the
 * manager and the process state are process-wide and are put back in TearDown.
 */
#include "gui/widgets/progress_panel_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/tk/tk_bridge.h"
#include "support/process/subprocess.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

// The panel's widgets and a few reactive buttons in a bare Tk window. The test
// thread is the Tk thread.
void build_window() {
  // The order matters, since Tk cannot create ".nb.os" before ".nb" or pack a widget that does not
  // exist yet. Two buttons get different backgrounds so that the later colour check can tell a
  // remembered colour from one common default.
  const std::vector<std::vector<std::string>> commands = {
      {"ttk::notebook", ".nb"},
      {"ttk::frame", ".nb.os"},
      {"ttk::frame", ".nb.other"},
      {".nb", "add", ".nb.os", "-text", "Обновление"},
      {".nb", "add", ".nb.other", "-text", "Другое"},
      {"ttk::label", ".nb.os.detail"},
      {"ttk::progressbar", ".progress", "-maximum", "100", "-mode", "determinate"},
      {"ttk::label", ".stage"},
      {"ttk::label", ".time"},
      {"ttk::label", ".size"},
      {"ttk::progressbar", ".cpu", "-maximum", "100", "-style", CPU_PROGRESS_STYLE},
      {"ttk::progressbar", ".net", "-maximum", "100", "-style", NET_PROGRESS_STYLE},
      {"ttk::label", ".cpu_label"},
      {"ttk::label", ".net_label"},
      {"button", ".start_button", "-text", "Старт", "-background", "#d9d9d9"},
      {"button", ".sync_time_button", "-text", "Синхронизировать время", "-background", "#aaccee"},
      {"button", ".install_wine_button", "-text", "Установить выбранные"},
      {"button", ".cancel_operation_button", "-text", "Отмена"},
      {"button", ".stop_button", "-text", "Стоп"},
      {"pack", ".nb", ".nb.os.detail", ".progress", ".stage", ".time", ".size", ".cpu", ".net", ".cpu_label",
       ".net_label", ".start_button", ".sync_time_button", ".install_wine_button", ".cancel_operation_button",
       ".stop_button"},
  };
  for (const auto& words : commands) {
    TclResult r = tcl_call(words);
    // A failed ASSERT returns from this helper only, so the caller has to ask HasFatalFailure
    // before it goes on. The message prints the first two words, which every row has.
    ASSERT_TRUE(r.ok) << words[0] << " " << words[1] << ": " << r.value;
  }
}

// On failure the Tcl error comes back in angle brackets, so it matches no expected value and still
// shows up in the failure message.
std::string cget(const std::string& path, const std::string& option) {
  TclResult r = tcl_call({path, "cget", option});
  return r.ok ? r.value : "<" + r.value + ">";
}

// Pumps Tk events until `done` or 10 s.
bool pump_panel_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The pause is taken only when no event was handled; it keeps an idle queue from spinning the
    // loop while `done` is still asked every few milliseconds.
    if (!ui_do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Lets everything posted before this call run.
void drain_posted() {
  // Works because posted calls run in the order they were posted: once the marker is set,
  // everything queued ahead of it has run too.
  bool marker = false;
  post_to_ui([&] { marker = true; });
  pump_panel_until([&] { return marker; });
}

// Keeps the manager and its hand-moved clock for both checks. They are used in the forked child;
// in the parent process the manager pointer stays null.
class ProgressPanelThreads : public ::testing::Test {
 protected:
  // Runs by hand in the child and again through gtest in the parent, where no manager was made,
  // hence the null test.
  void TearDown() override {
    set_reactive_button_host(nullptr, nullptr);
    if (manager) manager->detach_window();
    set_global_progress_manager(nullptr);
    store_process_state(ProcessState::idle);
    store_process_paused(false);
  }

  // Replaces the clock and the disk measurement, so neither the refresh throttle nor the
  // free-space figure depends on the machine running the test.
  void make_manager() {
    ProgressManagerOptions options;
    options.clock = [this] { return clock_seconds.load(); };
    options.measure_disk = [] { return DiskFigure{5'000'000'000ULL, {}}; };
    manager = std::make_shared<UniversalProgressManager>(options);
    set_global_progress_manager(manager);
  }

  void check_reactive_buttons();
  void check_reports_and_ticks();

  std::shared_ptr<UniversalProgressManager> manager;
  // The manager's clock: moved on by hand past the refresh throttle.
  std::atomic<double> clock_seconds{1000.0};
};

void ProgressPanelThreads::check_reactive_buttons() {

  // The first list names buttons that are blocked while an operation runs; the map gives, for each
  // other button, the states in which it is usable. "update_repos_button" has no entry in the
  // paths below, so the pass also meets a registered button without a widget.
  ReactiveButtonRegistry registry{
      {"sync_time_button", "start_button", "install_wine_button", "update_repos_button"},
      {{"cancel_operation_button",
        {{ProcessState::installing, ProcessState::uninstalling, ProcessState::reinstalling,
          ProcessState::offline_archive}}},
       {"stop_button", {{ProcessState::automation, ProcessState::updating, ProcessState::offline_archive}}}}};
  std::map<std::string, std::string> paths = {
      {"sync_time_button", ".sync_time_button"}, {"start_button", ".start_button"},
      {"install_wine_button", ".install_wine_button"}, {"cancel_operation_button", ".cancel_operation_button"},
      {"stop_button", ".stop_button"}};
  int wine_button_updates = 0;
  // Left empty until the callback runs, which tells "never called" apart from "called with false".
  std::optional<bool> tree_clicks;
  set_reactive_button_host(
      std::make_shared<TkReactiveButtons>(paths, registry, [&] { ++wine_button_updates; },
                                          [&](bool enabled) { tree_clicks = enabled; }),
      std::make_shared<TkUiScheduler>());

  const std::vector<std::string> blocked = {".sync_time_button", ".start_button", ".install_wine_button"};
  // Read before the first state change, because a blocking pass paints these buttons with the
  // disabled colour.
  const std::map<std::string, std::string> original_background = {
      {".sync_time_button", cget(".sync_time_button", "-background")},
      {".start_button", cget(".start_button", "-background")},
      {".install_wine_button", cget(".install_wine_button", "-background")}};

  struct Case {
    ProcessState state;
    const char* cancel;
    const char* stop;
    const char* blocked_state;
  };
  // The order is part of the test. The second busy state meets buttons that are already grey; if
  // the pass remembered their colour again at that point, the idle state would bring back grey
  // instead of the original.
  const Case cases[] = {
      {ProcessState::automation, "disabled", "normal", "disabled"},
      {ProcessState::offline_archive, "normal", "normal", "disabled"},
      {ProcessState::idle, "disabled", "disabled", "normal"},
  };
  for (const auto& c : cases) {
    // A worker changes the state; the pass runs on the Tk thread.
    std::thread worker([&] { set_process_state(c.state); });
    // Joining before the drain makes sure the pass is already posted when the marker joins the
    // queue behind it.
    worker.join();
    drain_posted();
    SCOPED_TRACE(to_string(c.state));
    EXPECT_EQ(cget(".cancel_operation_button", "-state"), c.cancel);
    EXPECT_EQ(cget(".stop_button", "-state"), c.stop);
    for (const auto& b : blocked) {
      EXPECT_EQ(cget(b, "-state"), c.blocked_state) << b;
      if (c.state != ProcessState::idle)
        EXPECT_EQ(cget(b, "-background"), DISABLED_BUTTON_BACKGROUND) << b;
      else
        EXPECT_EQ(cget(b, "-background"), original_background.at(b)) << b << " gets its colour back";
    }
  }
  // Three passes ran but the wine button callback was called once, so it does not follow every
  // state change.
  EXPECT_EQ(wine_button_updates, 1);
  EXPECT_EQ(tree_clicks, true);
  set_reactive_button_host(nullptr, nullptr);  // the host holds this frame's locals
}

void ProgressPanelThreads::check_reports_and_ticks() {

  std::vector<DetailedBars> bars;  // Tk thread only
  ProgressPanelWidgets widgets{".progress", ".stage", ".time", ".size", ".cpu", ".net",
                               ".cpu_label", ".net_label", ".nb.os.detail", ".nb", 0};
  manager->attach_window(std::make_shared<TkProgressPanel>(widgets, [&](const DetailedBars& b) { bars.push_back(b); }),
                         std::make_shared<TkUiScheduler>());

  // The two reports are a second apart on the manual clock, so the throttle does not hold back the
  // second one, which is the one awaited below.
  std::thread worker([&] {
    set_process_state(ProcessState::installing);
    manager->update_progress("start", "Установка", 0, 0);
    clock_seconds = clock_seconds + 1.0;
    manager->update_progress("download", "Загрузка: file.tar.gz", 10, 42, "5 MB / 10 MB");
  });
  worker.join();
  // The stage label drops the prefix "Загрузка: " and appends the detail text: "file.tar.gz" and
  // "5 MB / 10 MB" become "file.tar.gz - 5 MB / 10 MB". The checks that follow read the same
  // report without waiting, so they need this wait to succeed first.
  ASSERT_TRUE(pump_panel_until([] { return cget(".stage", "-text") == "file.tar.gz - 5 MB / 10 MB"; }))
      << cget(".stage", "-text");
  // Of the two figures in the report, 10 and 42, the bar shows the second.
  EXPECT_EQ(cget(".progress", "-value"), "42");
  EXPECT_EQ(cget(".nb.os.detail", "-text"), "5 MB / 10 MB");

  // Data that would be Tcl syntax is shown as it is.
  clock_seconds = clock_seconds + 1.0;
  // The brackets, the variable and the unmatched brace would be substituted, or break the command,
  // if the text were pasted into a script. This report comes from the Tk thread itself, not from a
  // worker.
  manager->update_progress("system_update", "[exit 3] $env(HOME) {", 0, 12, "12 / 345 (3.5%)");
  ASSERT_TRUE(pump_panel_until([] { return cget(".stage", "-text") == "[exit 3] $env(HOME) {"; }));
  EXPECT_EQ(cget(".stage", "-foreground"), "#006400");
  // Only the system update report reached the callback; the download one did not. The size must be
  // sure before bars[0] is read. "12 / 345 (3.5%)" is split into the count 12 and the total 345.
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].unpack_count, "12");
  EXPECT_EQ(bars[0].total_packages, "345");

  // The one-second tick fills the time, disk and gauges.
  ASSERT_TRUE(pump_panel_until([] {
    // Processor and network figures differ from run to run, so only the units at the end of each
    // text are checked, and the size label just has to be filled.
    return cget(".time", "-text").ends_with("сек") && cget(".cpu_label", "-text").ends_with("%") &&
           cget(".net_label", "-text").ends_with(" MB/s") && !cget(".size", "-text").empty();
  })) << cget(".time", "-text") << " | " << cget(".cpu_label", "-text") << " | " << cget(".net_label", "-text");
  EXPECT_EQ(cget(".cpu_label", "-foreground"), "black");
  EXPECT_EQ(tcl_call({"ttk::style", "lookup", CPU_PROGRESS_STYLE, "-troughcolor"}).value, "#E0E0E0");
  // The colour follows the network load of the moment, so each of these four values is accepted.
  std::string net_bar = tcl_call({"ttk::style", "lookup", NET_PROGRESS_STYLE, "-background"}).value;
  EXPECT_TRUE(net_bar == "#9E9E9E" || net_bar == "#4CAF50" || net_bar == "#FF9800" || net_bar == "#F44336")
      << net_bar;
}

// Tk keeps per-process state that must not outlive its display, so the window
// lives in a forked child; its failures print there and fail its exit code.
TEST_F(ProgressPanelThreads, PanelAndReactiveButtonsOnRealTk) {
  QVT_XVFB_OR_SKIP(display);
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(300);
  auto result = test::run_forked(
      [this] {
        std::string error;
        // Tcl comes first because Tk loads into a Tcl interpreter. Exit code 2 means Tk did not
        // start, 1 means a check failed.
        if (!tcl_init(&error) || !tk_init(&error)) {
          std::fprintf(stderr, "Tk: %s\n", error.c_str());
          return 2;
        }
        build_window();
        if (HasFatalFailure()) return 1;
        make_manager();
        {
          SCOPED_TRACE("reactive buttons");
          check_reactive_buttons();
        }
        {
          SCOPED_TRACE("panel");
          check_reports_and_ticks();
        }
        // The child reports through the return value of this body, so it cleans up here, before
        // its failures are turned into an exit code.
        TearDown();
        return HasFailure() ? 1 : 0;
      },
      options);
  // Failures recorded in the child stay in its own copy of gtest; the exit code carries the
  // verdict over, and the captured output explains it.
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
