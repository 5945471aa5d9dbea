// A forked child on a terminal of its own (a pty), driven as an operator
// would: read what it shows until a text appears, type a line, wait until it
// reads with echo off. Its standard input, output and error are the terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/process/wait.h"

namespace qvt::test {

class PtySession {
 public:
  // Forks; the child runs `body` on the terminal and ends with its return value.
  explicit PtySession(const std::function<int()>& body);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Until the screen holds `text` `count` times in all; false after `limit`.
  bool wait_for(const std::string& text, int count = 1, std::chrono::milliseconds limit = EVENT_LIMIT);
  // Until the child reads with echo off (a password prompt).
  bool wait_for_echo_off(std::chrono::milliseconds limit = EVENT_LIMIT);
  // Types `line` and Return.
  void type_line(const std::string& line);
  // Ends the input (Ctrl+D at the start of a line).
  void end_input();
  // Presses Ctrl+C: the terminal sends SIGINT to the child's foreground group.
  void interrupt();
  // Closes the terminal (the window is closed): the kernel hangs it up, sending
  // SIGHUP to the child, which leads its session. Nothing more is read after.
  void hang_up();
  // Waits for the child to end; its exit code (128 + signal), -1 after `limit`
  // (the child is then killed).
  int finish(std::chrono::milliseconds limit = EVENT_LIMIT);
  // Everything the terminal showed so far, echo included.
  const std::string& screen();

 private:
  void drain(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

}  // namespace qvt::test
