// Ctrl+C in console mode. The handler only records a stop of the program
// (program_stop.h): the cancel flag then ends the running child's whole
// process group through the process runner, and the console pipeline takes
// its Ctrl+C path at the next step boundary.
//
// A closed terminal (SIGHUP) ends the program at once, as the signal would,
// but first the analysis log's last line says so and names the package
// command left running; that command is not touched, so apt and dpkg finish
// what they began.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvt {

// A signal caught while it lives, acted on outside the handler: the handler
// writes one byte into a pipe (for SIGINT it also records a stop of the
// program), and a thread of its own runs `act` when it reads that byte. One
// watcher per signal at a time. The previous disposition comes back after;
// without a pipe or thread the signal keeps its own way.
class SignalWatcher {
 public:
  SignalWatcher(int signal, const char* thread_name, void (*act)());
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int signal_;
  struct sigaction previous_ {};
  bool installed_ = false;
  int wake_[2] = {-1, -1};
  std::thread watcher_;
};

// Catches SIGINT while it lives; the previous disposition comes back after.
class ConsoleInterruptScope {
 public:
  ConsoleInterruptScope();
  ~ConsoleInterruptScope();
  ConsoleInterruptScope(const ConsoleInterruptScope&) = delete;
  ConsoleInterruptScope& operator=(const ConsoleInterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Ends the program after Ctrl+C outside the pass (the console start's update
// check): says that the program was stopped, as the pass does, stops file
// logging with flush so the log files hold every line up to that, then ends
// the process by SIGINT with its default action. Once: a second caller waits
// for that end.
[[noreturn]] void end_for_interrupt();

// Catches SIGINT while it lives, for the console start's update check: a
// watcher thread ends the program with end_for_interrupt wherever the check
// waits (a source that never answers, a question on the terminal). The stop
// is recorded too, so a cancellable wait may end first. A ConsoleInterruptScope
// made inside it takes the signal over while it lives. The previous
// disposition comes back after.
class ConsoleCheckInterruptScope {
 public:
  ConsoleCheckInterruptScope();
  ConsoleCheckInterruptScope(const ConsoleCheckInterruptScope&) = delete;
  ConsoleCheckInterruptScope& operator=(const ConsoleCheckInterruptScope&) = delete;

 private:
  SignalWatcher watcher_;
};

// The last line of a pass whose terminal was closed; `commands` are the
// package commands left running (PID, command line).
std::string closed_terminal_line(const std::vector<std::pair<pid_t, std::string>>& commands);

// The package commands among this process's descendants, outermost only
// (apt-get, not the dpkg it runs), with their command lines.
std::vector<std::pair<pid_t, std::string>> running_package_commands();

// Catches SIGHUP while it lives: a watcher thread logs closed_terminal_line,
// flushes the log files and ends the process by SIGHUP with its default
// action. The previous disposition comes back after; an ignored SIGHUP
// (nohup) stays ignored.
class ConsoleHangupScope {
 public:
  ConsoleHangupScope();
  ConsoleHangupScope(const ConsoleHangupScope&) = delete;
  ConsoleHangupScope& operator=(const ConsoleHangupScope&) = delete;

 private:
  std::optional<SignalWatcher> watcher_;
};

}  // namespace qvt
