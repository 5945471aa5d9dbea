// Ctrl+C in console mode: the handler records the stop, and the process
// runner's cancel ends the running child with everything it started.
#include "runtime/console/console_interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>

#include "core/base/program_stop.h"
#include "core/base/state.h"
#include "core/process/process_runner.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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

void mark_handler(int) {}

// While the scope lives SIGINT only records the stop; afterwards the handler
// that was there before is back.
TEST(ConsoleInterrupt, SigintRecordsTheStopWhileTheScopeLives) {
  StopReset reset;
  struct sigaction mark {}, old {};
  mark.sa_handler = mark_handler;
  sigemptyset(&mark.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &mark, &old), 0);
  {
    ConsoleInterruptScope scope;
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(program_stop_requested());
    EXPECT_TRUE(get_cancel_operation());
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, &old, &now), 0);
  EXPECT_EQ(now.sa_handler, mark_handler);
}

// A command with a child of its own runs through the runner; SIGINT to the
// program ends the command and its child, and the run reports it cut short.
TEST(ConsoleInterruptThreads, SigintEndsTheRunningChildTree) {
  StopReset reset;
  test::TempDir dir;
  const auto pids = dir / "pids";
  UniversalProcessRunner runner;
  ConsoleInterruptScope scope;
  auto run = std::async(std::launch::async, [&] {
    return runner.run_process({"sh", "-c", "sleep 600 & echo $$ $! > '" + pids.string() + "'; wait"});
  });
  const std::string line = test::wait_for_line(pids);
  ASSERT_FALSE(line.empty());
  const pid_t shell = std::stoi(line);
  const pid_t sleeper = std::stoi(line.substr(line.find(' ') + 1));

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(run.get(), -1);
  EXPECT_TRUE(test::wait_for_process_end(shell));
  EXPECT_TRUE(test::wait_for_process_end(sleeper));
}

}  // namespace
}  // namespace qvt
