#include "gui/tk/tk_bridge.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <tcl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/platform/system_library.h"
#include "support/window/tk_child.h"

namespace qvt {
namespace {

// The test thread is the Tk thread: it creates the interpreter and pumps events
// while worker threads post to it.
class TkBridgeThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(tcl_init(&error)) << error;
    ASSERT_TRUE(on_ui_thread());
  }
  // Pumps events until the future is ready.
  template <class T>
  T pump(std::future<T>& f) {
    ui_run_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return f.get();
  }
};

TEST_F(TkBridgeThreads, RunOnUiThreadReturnsValueFromWorker) {
  auto caller = std::async(std::launch::async, [] {
    return run_on_ui_thread([] { return on_ui_thread() ? 42 : -1; });
  });
  EXPECT_EQ(pump(caller), 42);
}

TEST_F(TkBridgeThreads, RunOnUiThreadPassesErrorBack) {
  auto caller = std::async(std::launch::async, [] {
    try {
      run_on_ui_thread([]() -> std::string { throw std::runtime_error("сбой диалога"); });
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  });
  EXPECT_EQ(pump(caller), "сбой диалога");
}

TEST_F(TkBridgeThreads, RunOnUiThreadTimesOutWhenTkThreadIsBusy) {
  std::atomic<bool> ran{false};
  auto caller = std::async(std::launch::async, [&] {
    try {
      run_on_ui_thread([&] { ran = true; }, 0.2);
    } catch (const UiTimeoutError& e) {
      return std::string(e.what());
    }
    return std::string("no timeout");
  });
  // The Tk thread does not pump until the caller has given up.
  EXPECT_EQ(caller.get(), "Таймаут ожидания UI-диалога (0.2 сек)");
  // The posted work still runs later and touches nothing the caller owned.
  ui_run_until([&] { return ran.load(); });
}

TEST_F(TkBridgeThreads, RunOnUiThreadOnTkThreadRunsAtOnce) {
  EXPECT_EQ(run_on_ui_thread([] { return std::string("сразу"); }), "сразу");
}

TEST_F(TkBridgeThreads, PostsRunInOrderAndTimersCanBeCancelled) {
  std::vector<int> seen;  // touched on the Tk thread only
  std::promise<void> all_done;
  auto done = all_done.get_future();
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) post_to_ui([&seen, i] { seen.push_back(i); });
    UiTimerId cancelled = ui_after(50, [&seen] { seen.push_back(100); });
    ui_after_cancel(cancelled);
    ui_after(80, [&] {
      seen.push_back(7);
      all_done.set_value();
    });
  });
  pump(done);
  worker.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 7}));
}

// Work posted by a worker waits for a full turn of the loop: a loop limited to
// idle or window events (update idletasks, Tk's own wait for a window's map)
// must not run a worker's dialog in the middle of a Tk call.
TEST_F(TkBridgeThreads, PostedWorkWaitsOutRestrictedLoops) {
  bool ran = false;  // touched on the Tk thread only
  std::thread worker([&ran] { post_to_ui([&ran] { ran = true; }); });
  worker.join();  // the event is in the Tk thread's queue now
  ASSERT_TRUE(tcl_call({"update", "idletasks"}).ok);
  EXPECT_FALSE(ran) << "ran inside update idletasks";
  ui_run_until([&] { return ran; });
  EXPECT_TRUE(ran);
}

TEST_F(TkBridgeThreads, TimerOnTkThreadFiresAfterDelay) {
  bool fired = false;
  ui_after(30, [&] { fired = true; });
  ui_run_until([&] { return fired; });
  EXPECT_TRUE(fired);
}

// Tcl's clock, which Tcl 8.6 reads from the wall clock, put forward or back
// by `step` as ntpdate or a resumed virtual machine would set it.
std::atomic<long long> WALL_STEP_US{0};

void stepped_wall_clock(Tcl_Time* time, ClientData) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const long long us = now.tv_sec * 1000000LL + now.tv_usec + WALL_STEP_US.load();
  time->sec = us / 1000000;
  time->usec = us % 1000000;
}

bool step_tcl_clock(std::chrono::seconds step) {
  std::string error;
  void* tcl = open_system_library("libtcl8.6.so", error);
  auto set_time_proc = tcl ? reinterpret_cast<decltype(&::Tcl_SetTimeProc)>(
                                 system_library_symbol(tcl, "Tcl_SetTimeProc", error))
                           : nullptr;
  if (!set_time_proc) return false;
  set_time_proc(stepped_wall_clock, [](Tcl_Time*, ClientData) {}, nullptr);
  WALL_STEP_US = std::chrono::duration_cast<std::chrono::microseconds>(step).count();
  return true;
}

// A timer keeps its delay when the clock is set while it waits: not run
// early when set forward, not held back an hour when set back.
TEST(TkBridgeClock, TimersKeepTheirDelayWhenTheClockIsSet) {
  for (const auto step : {std::chrono::hours(1), -std::chrono::hours(1)}) {
    SCOPED_TRACE(step.count() > 0 ? "clock set forward" : "clock set back");
    auto result = test::run_tk_child(
        [&](test::ChildChecks& checks) {
          using std::chrono::steady_clock;
          bool fired = false;
          steady_clock::duration waited{};
          const auto armed = steady_clock::now();
          ui_after(100, [&] {
            waited = steady_clock::now() - armed;
            fired = true;
          });
          if (!checks.expect(step_tcl_clock(step), "Tcl's clock set")) return;
          checks.expect(test::pump_until([&] { return fired; }), "the timer ran");
          checks.expect(waited >= std::chrono::milliseconds(100),
                        "not before its delay: " + std::to_string(waited / std::chrono::milliseconds(1)) + " ms");
        },
        false);
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

TEST(TkBridge, ValuesReachTclAsDataNeverAsScript) {
  ASSERT_TRUE(tcl_init());
  for (std::string hostile : {"[exit 3]", "$env(HOME)", "a\"b\"c {", "}\n puts x", "\\"}) {
    TclResult r = tcl_call({"set", "qvt_test_value", hostile});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, hostile);
  }
  TclResult bad = tcl_call({"no_such_command_qvt"});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.find("no_such_command_qvt"), std::string::npos);
}

TEST(TkBridge, CallbacksReceiveArgumentsAndStandardDialogsAreRussian) {
  ASSERT_TRUE(tcl_init());
  std::vector<std::string> got;
  std::string name = tcl_register_callback([&](const std::vector<std::string>& args) { got = args; });
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(tcl_call({name, "один", "[два]"}).ok);
  EXPECT_EQ(got, (std::vector<std::string>{"один", "[два]"}));
  tcl_unregister_callback(name);
  EXPECT_FALSE(tcl_call({name}).ok);

  EXPECT_EQ(tcl_call({"::msgcat::mclocale"}).value, "ru");
}

TEST(TkBridge, MessagesOfUnavailableUi) {
  EXPECT_EQ(detail::ui_unavailable_message("нет окна"), "UI root недоступен для показа диалога: нет окна");
  EXPECT_EQ(detail::ui_timeout_message(180), "Таймаут ожидания UI-диалога (180.0 сек)");
}

}  // namespace
}  // namespace qvt
