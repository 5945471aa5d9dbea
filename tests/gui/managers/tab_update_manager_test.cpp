#include "gui/managers/tab_update_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log/dual_stream_logger.h"
#include "support/fakes/progress_fakes.h"

namespace qvt {
namespace {

// The application as the scheduler sees it: a selected tab index, a root.
struct FakeApp : TabUpdateHost {
  bool root = true;
  int selected = 0;
  bool has_root() const override { return root; }
  bool is_tab_active(std::optional<int> tab_index) const override { return tab_index && *tab_index == selected; }
};

struct Fixture {
  test::ManualClock clock{0.0};
  std::shared_ptr<test::FakeScheduler> timers = std::make_shared<test::FakeScheduler>(clock);
  FakeApp app;
  bool process_running = false;
  TabUpdateManager manager{&app, timers, [this] { return process_running; }};

  // Milliseconds (from 0) at which a task ran.
  std::function<void()> recorder(std::vector<int>& runs) {
    return [this, &runs] { runs.push_back(static_cast<int>(std::lround(clock() * 1000))); };
  }
};

struct PeriodCase {
  const char* name;
  int active, inactive;
  std::optional<int> tab;
  bool requires_process;
  bool process_running;
  int selected;
  int expected_ms;
};

// The period rule: default periods, the tab rule, the idle rule and tasks without a tab.
TEST(TabUpdateManager, PeriodFollowsTabAndProcessState) {
  const PeriodCase cases[] = {
      {"zero periods, own tab selected", 0, 0, 3, false, false, 3, 100},
      {"zero periods, other tab", 0, 0, 3, false, false, 1, 2000},
      {"own periods, own tab", 200, 2000, 2, false, false, 2, 200},
      {"no tab: always the active period", 300, 4000, std::nullopt, false, false, 5, 300},
      {"needs a process, idle, own tab", 100, 2000, 1, true, false, 1, 5000},
      {"needs a process, idle, other tab", 100, 2000, 1, true, false, 0, 5000},
      {"needs a process, running, own tab", 100, 2000, 1, true, true, 1, 100},
      {"needs a process, running, other tab", 100, 2000, 1, true, true, 0, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.app.selected = c.selected;
    f.process_running = c.process_running;
    std::vector<int> runs;
    f.manager.register_update("task", f.recorder(runs), c.active, c.inactive, c.tab, c.requires_process);
    EXPECT_EQ(f.manager._get_update_interval("task"), c.expected_ms);
    f.timers->advance_to(3 * c.expected_ms / 1000.0);
    EXPECT_EQ(runs, (std::vector<int>{c.expected_ms, 2 * c.expected_ms, 3 * c.expected_ms}));
  }
}

// Once an operation runs, the period chosen after the next run follows the tab rule.
TEST(TabUpdateManager, ProcessStartChangesTheNextPeriod) {
  Fixture f;
  f.app.selected = 4;
  std::vector<int> runs;
  f.manager.register_update("packages_table", f.recorder(runs), 100, 2000, 4, true);
  f.timers->advance_to(4.9);
  f.process_running = true;  // the run due at 5000 ms picks the tab rule for the next one
  f.timers->advance_to(5.25);
  EXPECT_EQ(runs, (std::vector<int>{5000, 5100, 5200}));
}

// Registering the same id again replaces the task; the first one's timer never fires.
TEST(TabUpdateManager, SecondRegistrationCancelsTheFirstTimer) {
  Fixture f;
  std::vector<int> first, second;
  f.manager.register_update("terminal", f.recorder(first), 200, 2000, 7);
  f.clock.set(0.05);
  f.manager.register_update("terminal", f.recorder(second), 200, 2000, 7);
  EXPECT_EQ(f.timers->pending_delays(), (std::vector<int>{2000}));
  f.timers->advance_to(4.1);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (std::vector<int>{2050, 4050}));
}

// A failing task is logged with its id and keeps its schedule.
TEST(TabUpdateManager, RaisingTaskIsLoggedAndRunsAgain) {
  auto logger = std::make_shared<DualStreamLogger>();
  auto previous = get_global_dual_logger();
  set_global_dual_logger(logger);
  Fixture f;
  int calls = 0;
  f.manager.register_update("broken", [&] {
    ++calls;
    throw std::runtime_error("сбой [exec x]");
  }, 100, 100);
  f.timers->advance_to(0.35);
  set_global_dual_logger(previous);
  EXPECT_EQ(calls, 3);
  int logged = 0;
  for (const auto& line : logger->get_analysis_buffer())
    if (line.find("[TabUpdateManager] Ошибка в задаче broken: сбой [exec x]") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 3);
}

// A tab change restarts every enabled countdown with the period that now
// applies: selecting the terminal tab brings the pump 200 ms after the change.
TEST(TabUpdateManager, TabChangeReschedulesWithTheNewPeriod) {
  Fixture f;
  std::vector<int> pump, other;
  f.manager.register_update("terminal", f.recorder(pump), 200, 2000, 5);
  f.manager.register_update("disabled", f.recorder(other), 100, 100);
  f.manager.disable_update("disabled");
  f.timers->advance_to(0.7);
  f.app.selected = 5;
  f.manager.on_tab_changed();
  f.timers->advance_to(1.1);
  EXPECT_EQ(pump, (std::vector<int>{900, 1100}));
  EXPECT_TRUE(other.empty());
  EXPECT_FALSE(f.manager.has_pending_timer("disabled"));
  f.manager.enable_update("disabled");
  f.timers->advance_to(1.2);
  EXPECT_EQ(other, (std::vector<int>{1200}));
}

// Work that disables or removes its own task is not scheduled again; tasks
// registered before the root exists wait for start_all_updates.
TEST(TabUpdateManager, DisabledRemovedAndRootlessTasks) {
  Fixture f;
  f.app.root = false;
  int runs = 0;
  f.manager.register_update("once", [&] {
    ++runs;
    f.manager.unregister_update("once");
  }, 100, 100);
  EXPECT_FALSE(f.manager.has_pending_timer("once"));
  f.manager.start_all_updates();
  EXPECT_FALSE(f.manager.has_pending_timer("once"));
  f.app.root = true;
  f.manager.start_all_updates();
  f.timers->advance_to(1.0);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(f.manager.has_task("once"));

  int forced = 0;
  f.manager.register_update("forced", [&] { ++forced; }, 1000, 1000);
  f.manager.force_immediate_update("forced");
  EXPECT_EQ(forced, 1);
  EXPECT_EQ(f.timers->pending_delays(), (std::vector<int>{1000}));
}

}  // namespace
}  // namespace qvt
