/*
 * Checks that a started operation is listed as running under "Class.operation" and that ending it
 * moves it to a bounded history. The first test has its own tracker; the second uses the global
 * one, which may already hold entries.
 */
#include "core/process/activity_tracker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/base/constants.h"

namespace qvt {
namespace {

TEST(ActivityThreads, RecordsRunningAndKeepsTheLastHistory) {
  ActivityTracker tracker;
  tracker.record_end("X", "never_started");  // records nothing
  EXPECT_TRUE(tracker.history().empty());

  tracker.record_start("WineHandler", "install");
  const auto running = tracker.running();
  ASSERT_EQ(running.count("WineHandler.install"), 1u);
  EXPECT_EQ(running.at("WineHandler.install").status, "running");
  tracker.record_end("WineHandler", "install");
  EXPECT_TRUE(tracker.running().empty());
  ASSERT_EQ(tracker.history().size(), 1u);
  EXPECT_GE(tracker.history()[0].duration, 0);

  // Four threads end 400 operations under distinct keys such as C2.op57. With the install entry
  // that makes 401, so the exact size below needs a limit no higher than that.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        tracker.record_start("C" + std::to_string(t), "op" + std::to_string(i));
        tracker.record_end("C" + std::to_string(t), "op" + std::to_string(i));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(tracker.history().size(), static_cast<std::size_t>(MAX_HISTORY_SIZE));
  EXPECT_TRUE(tracker.running().empty());
}

TEST(Activity, ScopeEndsAlsoOnException) {
  auto& global = get_global_activity_tracker();
  const auto before = global.history().size();
  try {
    // The result must stay in a named variable, since a discarded one would be destroyed before
    // the next check. Unwinding destroys it before the handler runs.
    auto mark = track_class_activity("ActivityTest", "fails");
    EXPECT_EQ(global.running().count("ActivityTest.fails"), 1u);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(global.running().count("ActivityTest.fails"), 0u);
  EXPECT_EQ(global.history().back().operation, "fails");
  // A full history may keep its size when an entry is added, so growth is not required.
  EXPECT_LE(before, global.history().size());
}

}  // namespace
}  // namespace qvt
