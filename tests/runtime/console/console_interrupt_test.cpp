// Ctrl+C in console mode: the handler records the stop, and the process
// runner's cancel ends the running child with everything it started. A
// closed terminal ends the program after the log's last line about it.
#include "runtime/console/console_interrupt.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/base/program_stop.h"
#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_runner.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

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

// SIGHUP in a forked program with file logging: it ends by the signal, the
// analysis file's last line says the terminal was closed and names a package
// command left running (a stand-in called dpkg), which runs on.
TEST(ConsoleInterrupt, ClosedTerminalEndsAfterTheLogsLastLine) {
  struct Case {
    const char* what;
    bool package_command;
  };
  for (const Case k : {Case{"nothing running", false}, Case{"dpkg running", true}}) {
    SCOPED_TRACE(k.what);
    test::TempDir dir;
    const std::filesystem::path dpkg = dir / "dpkg";
    std::filesystem::create_symlink("/bin/sh", dpkg);
    const std::filesystem::path started = dir / "started";
    const pid_t program = test::fork_child([&] {
      auto logger = std::make_shared<DualStreamLogger>(DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                                                       (dir / "raw.log").string(), (dir / "analysis.log").string());
      set_global_dual_logger(logger);
      if (!logger->start_file_logging()) return 3;
      logger->write_analysis("[INFO] before the hang-up");
      if (k.package_command) {
        // Its output away from the test's, so nothing waits for it.
        const std::string script = "echo $$ > '" + started.string() + "'; sleep 600; true";
        const pid_t child = ::fork();
        if (child == 0) {
          ::setsid();  // a group of its own, ended as one at the close
          const int null_fd = ::open("/dev/null", O_RDWR);
          for (int fd : {0, 1, 2}) ::dup2(null_fd, fd);
          ::execl(dpkg.c_str(), dpkg.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        if (test::wait_for_line(started).empty()) return 4;
      }
      ConsoleHangupScope scope;
      ::raise(SIGHUP);
      for (;;) ::pause();
    });
    ASSERT_GT(program, 0);
    EXPECT_EQ(test::wait_exit_code(program), 128 + SIGHUP);
    const std::string stand_in = k.package_command ? test::wait_for_line(started) : "";
    const std::string log = test::TempDir::read(dir / "analysis.log");
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    const std::string said = "[WARNING] [STOP] Терминал закрыт (SIGHUP) — программа завершается";
    EXPECT_NE(last.find(said), std::string::npos) << log;
    const auto named = last.find("; команда пакетов продолжает работу: " + dpkg.string() + " -c ");
    EXPECT_EQ(named != std::string::npos, k.package_command) << last;
    if (k.package_command) {
      const pid_t left = std::atoi(stand_in.c_str());
      EXPECT_NE(last.find("(PID " + std::to_string(left) + ")"), std::string::npos) << last;
      EXPECT_FALSE(test::process_ended(left)) << "the package command runs on";
      if (left > 0) ::kill(-left, SIGKILL);
    } else {
      EXPECT_EQ(last, last.substr(0, last.find(said)) + said + "\n");
    }
  }
}

// Once the scope has ended, SIGHUP has its previous handler again; under
// nohup (SIGHUP ignored) the scope leaves it ignored.
TEST(ConsoleInterrupt, HangupScopeGivesTheSignalBackAndKeepsNohup) {
  for (const auto before : {&mark_handler, static_cast<void (*)(int)>(SIG_IGN)}) {
    struct sigaction mark {}, old {};
    mark.sa_handler = before;
    sigemptyset(&mark.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &mark, &old), 0);
    struct sigaction inside {};
    {
      ConsoleHangupScope scope;
      ::sigaction(SIGHUP, nullptr, &inside);
    }
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGHUP, &old, &now), 0);
    EXPECT_EQ(now.sa_handler, before);
    EXPECT_EQ(inside.sa_handler == SIG_IGN, before == SIG_IGN);
  }
}

}  // namespace
}  // namespace qvt
