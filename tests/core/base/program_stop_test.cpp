// A stop of the program keeps the cancel flag set through every clear, also
// one that races with it on another thread.
#include "core/base/program_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/state.h"

namespace qvt {
namespace {

struct StopReset {
  StopReset() { reset(); }
  ~StopReset() { reset(); }
  static void reset() {
    reset_program_stop_for_tests();
    set_cancel_operation(false);
  }
};

TEST(ProgramStop, OutlivesEveryClearOfTheCancelFlag) {
  StopReset reset;
  begin_user_operation();
  EXPECT_FALSE(get_cancel_operation());
  request_program_stop();
  EXPECT_TRUE(program_stop_requested());
  EXPECT_TRUE(get_cancel_operation());
  begin_user_operation();
  EXPECT_TRUE(get_cancel_operation());
  set_cancel_operation(false);
  EXPECT_TRUE(get_cancel_operation());
}

// New operations start over and over while the stop arrives: after both, the
// cancel flag is set, whichever clear came last.
TEST(ProgramStopThreads, StopDuringOperationStartsIsNotLost) {
  StopReset reset;
  for (int round = 0; round < 50; ++round) {
    StopReset::reset();
    std::atomic<bool> clearing{false};
    std::thread starter([&] {
      for (int i = 0; i < 20000; ++i) {
        begin_user_operation();
        if (i == 0) clearing = true;
      }
    });
    while (!clearing) std::this_thread::yield();
    request_program_stop();
    starter.join();
    ASSERT_TRUE(get_cancel_operation()) << "round " << round;
  }
}

}  // namespace
}  // namespace qvt
