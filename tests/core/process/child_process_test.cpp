// Running a child directly: exit codes and signals, captured output, the added
// environment, stdin, time-out and cancel ending the whole process group.
#include "core/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessRun, EndsAndOutputs) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ChildRun::End end;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0 with output", {"sh", "-c", "printf out; printf err >&2"}, ChildRun::End::exited, 0, "out", "err"},
      {"exit code", {"sh", "-c", "exit 3"}, ChildRun::End::exited, 3, "", ""},
      {"killed by a signal", {"sh", "-c", "kill -SEGV $$"}, ChildRun::End::exited, -SIGSEGV, "", ""},
      {"stdin is /dev/null", {"cat"}, ChildRun::End::exited, 0, "", ""},
      {"missing program", {"/nonexistent/tool"}, ChildRun::End::not_started, -1, "", ""},
  };
  for (const auto& c : cases) {
    auto run = ChildProcess::run(c.argv, 10s);
    EXPECT_EQ(run.end, c.end) << c.name;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
  auto missing = ChildProcess::run({"/nonexistent/tool"}, 10s);
  EXPECT_NE(missing.error.find("/nonexistent/tool"), std::string::npos) << missing.error;
}

TEST(ChildProcessRun, AddedEnvironmentReplacesOwnValue) {
  ::setenv("QVT_CHILD_TEST", "own", 1);
  auto run = ChildProcess::run({"sh", "-c", "printf %s \"$QVT_CHILD_TEST\""}, 10s, {"QVT_CHILD_TEST=given"});
  ::unsetenv("QVT_CHILD_TEST");
  EXPECT_EQ(run.out, "given");
}

// More input than a pipe holds while the child also writes: neither side blocks.
TEST(ChildProcessRun, StdinIsFedWhileOutputIsRead) {
  const std::string big(1 << 20, 'x');
  ChildStart start{{"cat"}, {}, big};
  auto run = ChildProcess::run(start, ChildLimits{});
  EXPECT_TRUE(run.exited());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_GT(run.out.size(), 0u);
  EXPECT_LE(run.out.size(), 256u * 1024) << "only the tail of a long output is kept";

  // A child that stops reading early does not end this program with SIGPIPE.
  ChildStart early{{"head", "-c", "5"}, {}, big};
  auto head = ChildProcess::run(early, ChildLimits{});
  EXPECT_TRUE(head.exited());
  EXPECT_EQ(head.out, "xxxxx");
}

// Time-out and cancel end the child and what it started in its group.
TEST(ChildProcessRun, TimeOutAndCancelEndTheGroup) {
  test::TempDir tmp;
  const auto pid_file = tmp / "grandchild.pid";
  const std::vector<std::string> argv = {"sh", "-c", "sleep 300 & echo $! > " + pid_file.string() + "; wait"};
  auto grandchild_gone = [&] {
    const std::string pid = test::wait_for_line(pid_file);
    if (pid.empty()) return false;
    if (test::wait_for_process_end(std::stoi(pid))) return true;
    ::kill(std::stoi(pid), SIGKILL);
    return false;
  };

  // The limit leaves the shell ample time to start the grandchild and note its id.
  auto start = std::chrono::steady_clock::now();
  auto timed = ChildProcess::run(argv, 3s);
  EXPECT_EQ(timed.end, ChildRun::End::timed_out);
  EXPECT_EQ(timed.error, "таймаут 3 сек");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(grandchild_gone());

  // Cancelled once the grandchild is there.
  std::filesystem::remove(pid_file);
  ChildLimits limits;
  limits.cancelled = [&] { return !test::TempDir::read(pid_file).empty(); };
  auto cancelled = ChildProcess::run(ChildStart{argv, {}, std::nullopt}, limits);
  EXPECT_EQ(cancelled.end, ChildRun::End::cancelled);
  EXPECT_TRUE(grandchild_gone());
}

}  // namespace
}  // namespace qvt
