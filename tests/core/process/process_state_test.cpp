/*
 * Checks how a process state change reaches a window's buttons, with a recording host and a fake
 * scheduler in place of widgets and UI loop. set_process_state stores the state, then a pass over
 * the host's buttons runs directly on the UI thread or is posted there from a worker. The host's
 * registry decides which buttons the pass covers; without one a fixed list applies. Host, progress
 * manager and state are process-wide, so they are installed before a test and put back after it.
 */
#include "core/process/process_state.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fakes/progress_fakes.h"

namespace qvt {
namespace {

using test::FakeDiskSampler;
using test::FakeScheduler;
using test::ManualClock;

// Answers the pass from plain fields and keeps the last value written for each button. Reading
// buttons[name] in a test adds a false entry for a name that was not there, so checks that a
// button was left untouched use contains() or empty().
class RecordingHost : public ReactiveButtonHost {
 public:
  std::optional<ReactiveButtonRegistry> reactive_buttons() const override { return registry; }
  bool has_button(const std::string& name) const override { return !absent.contains(name); }
  void set_button_state_with_color(const std::string& name, bool enabled) override {
    if (fail) throw std::runtime_error("кнопка исчезла");
    buttons[name] = enabled;
  }
  void update_wine_buttons() override { ++wine_button_updates; }
  void set_tree_clicks(bool enabled) override { tree_clicks = enabled; }

  std::optional<ReactiveButtonRegistry> registry;
  std::set<std::string> absent;
  std::map<std::string, bool> buttons;
  int wine_button_updates = 0;
  std::optional<bool> tree_clicks;
  bool fail = false;
};

// A registry like the window's: a few blocked buttons and the two special rules.
ReactiveButtonRegistry window_registry() {
  // Blocked buttons are on in the idle state and off in the busy ones; a special rule lists the
  // states in which its button is on. offline_archive stands in both rules, so it turns on
  // cancel_operation_button and stop_button together.
  return {{"sync_time_button", "start_button", "install_wine_button", "fs_compare_button"},
          {{"cancel_operation_button",
            {{ProcessState::installing, ProcessState::uninstalling, ProcessState::reinstalling,
              ProcessState::offline_archive}}},
           {"stop_button", {{ProcessState::automation, ProcessState::updating, ProcessState::offline_archive}}}}};
}

class ProcessStatePass : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgressManagerOptions options;
    options.clock = clock.fn();
    options.proc_root = "/nonexistent";
    options.measure_disk = [] { return DiskFigure{1000, {}}; };
    options.disk_sampler = std::make_shared<FakeDiskSampler>();
    manager = std::make_shared<UniversalProgressManager>(options);
    set_global_progress_manager(manager);
    set_reactive_button_host(host, scheduler);
  }
  // The state, the pause flag and the cancel flag outlive the fixture and would leak into the next
  // test.
  void TearDown() override {
    set_reactive_button_host(nullptr, nullptr);
    set_global_progress_manager(nullptr);
    store_process_state(ProcessState::idle);
    store_process_paused(false);
    set_cancel_operation(false);
  }

  ManualClock clock;
  // Built from clock, which therefore has to be declared before it.
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<UniversalProgressManager> manager;
};

TEST_F(ProcessStatePass, FixedListWithoutRegistry) {
  struct Case {
    ProcessState state;
    bool plain, cancel, stop;
  };
  const Case cases[] = {
      {ProcessState::idle, true, false, false},
      {ProcessState::automation, false, false, true},
      {ProcessState::updating, false, false, true},
      {ProcessState::installing, false, true, false},
      {ProcessState::uninstalling, false, true, false},
      {ProcessState::reinstalling, false, true, false},
      {ProcessState::offline_archive, false, true, true},
  };
  // One host serves the whole table, so a button left on by an earlier row shows up: stop_button
  // is on after updating and has to be off after installing.
  for (const auto& c : cases) {
    set_process_state(c.state);
    for (const char* b : {"install_wine_button", "uninstall_wine_button", "reinstall_wine_button",
                          "check_wine_button", "start_button"})
      EXPECT_EQ(host->buttons[b], c.plain) << to_string(c.state) << " " << b;
    EXPECT_EQ(host->buttons["cancel_operation_button"], c.cancel) << to_string(c.state);
    EXPECT_EQ(host->buttons["stop_button"], c.stop) << to_string(c.state);
  }
  EXPECT_EQ(host->wine_button_updates, 0) << "the fixed list ends the pass";
  // An empty optional means set_tree_clicks was not called at all, which is different from a call
  // with false.
  EXPECT_FALSE(host->tree_clicks);
}

TEST_F(ProcessStatePass, RegistryRulesTreesAndWineButtons) {
  host->registry = window_registry();
  host->absent = {"fs_compare_button"};  // a button this variant lacks

  set_process_state(ProcessState::automation);
  EXPECT_TRUE(host->buttons["stop_button"]);
  EXPECT_FALSE(host->buttons["cancel_operation_button"]);
  EXPECT_FALSE(host->buttons["sync_time_button"]);
  EXPECT_FALSE(host->buttons["install_wine_button"]);
  EXPECT_EQ(host->tree_clicks, false);
  EXPECT_EQ(host->wine_button_updates, 0);

  set_process_state(ProcessState::offline_archive);
  EXPECT_TRUE(host->buttons["stop_button"]);
  EXPECT_TRUE(host->buttons["cancel_operation_button"]);

  set_process_state(ProcessState::idle);
  for (const char* b : {"sync_time_button", "start_button", "install_wine_button"})
    EXPECT_TRUE(host->buttons[b]) << b;
  EXPECT_FALSE(host->buttons["stop_button"]);
  EXPECT_FALSE(host->buttons["cancel_operation_button"]);
  EXPECT_EQ(host->tree_clicks, true);
  // Three changes give one call, and the check after automation shows that it did not come from
  // there.
  EXPECT_EQ(host->wine_button_updates, 1);
  EXPECT_FALSE(host->buttons.contains("fs_compare_button"));
}

TEST_F(ProcessStatePass, WorkersPostThePassToTheUiThread) {
  scheduler->ui_thread = false;
  set_process_state(ProcessState::updating);
  EXPECT_EQ(get_process_state(), ProcessState::updating) << "the state is written at once";
  EXPECT_TRUE(host->buttons.empty()) << "widgets are touched only on the UI thread";
  scheduler->run_posted();
  EXPECT_TRUE(host->buttons["stop_button"]);
}

// A change made on the UI thread runs its pass at once; a worker's pass still
// queued from before is then out of date and must not undo it.
TEST_F(ProcessStatePass, QueuedPassOvertakenByUiThreadChangeIsSkipped) {
  host->registry = window_registry();
  scheduler->ui_thread = false;
  set_process_state(ProcessState::updating);
  scheduler->ui_thread = true;
  set_process_state(ProcessState::idle);
  EXPECT_FALSE(host->buttons["stop_button"]);
  EXPECT_TRUE(host->buttons["start_button"]);
  // The queued pass was made for updating, which would put stop_button on and start_button off
  // although the state is idle by now.
  scheduler->run_posted();
  EXPECT_FALSE(host->buttons["stop_button"]) << "the worker's older pass is skipped";
  EXPECT_TRUE(host->buttons["start_button"]);
}

// Both values have to survive a state change: a cancel request is not lost when installing goes to
// idle, and starting an operation does not raise one.
TEST_F(ProcessStatePass, CancelFlagIsLeftAlone) {
  set_cancel_operation(true);
  set_process_state(ProcessState::installing);
  set_process_state(ProcessState::idle);
  EXPECT_TRUE(get_cancel_operation());
  set_cancel_operation(false);
  set_process_state(ProcessState::installing);
  EXPECT_FALSE(get_cancel_operation());
}

TEST_F(ProcessStatePass, PausedStateStopsDiskCountingUntilResumed) {
  manager->update_progress("start", "Установка", 0, 0);
  set_process_state(ProcessState::installing, true);
  EXPECT_TRUE(get_process_paused());
  EXPECT_FALSE(manager->disk_monitoring_active());
  // The second argument is the pause flag and defaults to false, so repeating the same state
  // without it resumes.
  set_process_state(ProcessState::installing);
  EXPECT_FALSE(get_process_paused());
  EXPECT_TRUE(manager->disk_monitoring_active());
}

TEST_F(ProcessStatePass, FailureIsLoggedNotRaised) {
  host->fail = true;
  // The scheduler starts out on the UI thread, so the pass and the host's exception happen inside
  // this very call.
  EXPECT_NO_THROW(set_process_state(ProcessState::installing));
}

TEST_F(ProcessStatePass, NothingWithoutWindow) {
  set_reactive_button_host(nullptr, nullptr);
  set_process_state(ProcessState::installing);
  EXPECT_EQ(get_process_state(), ProcessState::installing);
  EXPECT_TRUE(host->buttons.empty());
}

TEST(ProcessStateThreads, StateChangesFromWorkersWhileUiRunsThePass) {
  ManualClock clock;
  auto scheduler = std::make_shared<FakeScheduler>(clock);
  scheduler->ui_thread = false;
  auto host = std::make_shared<RecordingHost>();
  host->registry = window_registry();
  ProgressManagerOptions options;
  options.clock = clock.fn();
  options.proc_root = "/nonexistent";
  options.measure_disk = [] { return DiskFigure{1000, {}}; };
  options.disk_sampler = std::make_shared<FakeDiskSampler>();
  auto manager = std::make_shared<UniversalProgressManager>(options);
  set_global_progress_manager(manager);
  set_reactive_button_host(host, scheduler);

  std::atomic<bool> done{false};
  std::thread ui([&] {
    while (!done) scheduler->advance(0.1);
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // Odd rounds ask for installing and even ones for updating, with every seventh round
        // paused, so passes for different states queue up against each other.
        set_process_state(i % 2 ? ProcessState::installing : ProcessState::updating, i % 7 == 0);
        manager->update_progress("progress", "w" + std::to_string(w), 0, i % 100);
      }
    });
  for (auto& t : workers) t.join();
  // Set after the join, so idle is the newest change; its pass is posted like the others because
  // ui_thread is still false.
  set_process_state(ProcessState::idle);
  done = true;
  ui.join();
  // The UI loop may have stopped before it reached the idle pass, so the rest of the queue is run
  // here.
  scheduler->run_posted();
  EXPECT_TRUE(host->buttons["start_button"]);
  EXPECT_FALSE(host->buttons["stop_button"]);

  set_reactive_button_host(nullptr, nullptr);
  set_global_progress_manager(nullptr);
  store_process_state(ProcessState::idle);
  store_process_paused(false);
}

}  // namespace
}  // namespace qvt
