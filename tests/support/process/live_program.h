// A program started with its output read while it runs, so that a test can
// act the moment a line appears (send Ctrl+C during a step, say) instead of
// guessing a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process/wait.h"

namespace qvt::test {

class LiveProgram {
 public:
  // Starts argv (exec, no shell) in a process group of its own, standard
  // input from /dev/null, standard error into standard output.
  explicit LiveProgram(const std::vector<std::string>& argv, const std::string& cwd = "");
  // Ends the group with SIGKILL when it still runs, and reaps the program.
  ~LiveProgram();
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Until the output holds `part` (true), or the program ended without it or
  // `limit` passed (false).
  bool wait_for_output(const std::string& part, std::chrono::milliseconds limit = EVENT_LIMIT);
  // What a terminal's Ctrl+C does: SIGINT to the program's foreground group.
  void interrupt();
  // The exit code (128 + signal when killed) once the program ended; nothing
  // when `limit` passed first.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string output() const;

 private:
  void read_loop(int fd);
  void wait_loop();

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool output_closed_ = false;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::thread waiter_;
};

}  // namespace qvt::test
