// Short-lived child processes run directly, not through the process runner:
// started from an argv vector as the leader of their own session and process
// group, their output captured while they are waited for, ended by signalling
// their group only. ChildProcess::run covers one command with a time-out or a
// cancel; start() is for callers that watch the child themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct ChildStart {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // "NAME=value" entries added to the program's own environment (replacing a
  // variable of the same name).
  std::vector<std::string> extra_env;
  // Written to the child's standard input, which is then closed; without it
  // the child reads /dev/null.
  std::optional<std::string> stdin_text;
};

struct ChildRun {
  enum class End { exited, not_started, timed_out, cancelled };
  End end = End::not_started;
  int exit_code = -1;  // when exited: exit code, or minus the signal number
  std::string out;
  std::string err;
  std::string error;  // why it did not start, or "таймаут N сек"
  bool exited() const { return end == End::exited; }
};

struct ChildLimits {
  std::chrono::milliseconds timeout{0};  // zero: none
  // Asked at every poll; true ends the child and its group.
  std::function<bool()> cancelled;
  std::chrono::milliseconds poll_interval{100};
};

class ChildProcess {
 public:
  // Runs one child to its end, its time-out or its cancel. A child that runs
  // out of time or is cancelled is ended with its group before this returns.
  static ChildRun run(const ChildStart& request, const ChildLimits& limits);
  // The common case: argv with a time-out, nothing on stdin, no cancel.
  static ChildRun run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::vector<std::string>& extra_env = {});

  // nullopt with `error` when the child could not be started.
  static std::optional<ChildProcess> start(const ChildStart& request, std::string* error);
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extra_env, std::string* error) {
    return start(ChildStart{argv, extra_env, std::nullopt}, error);
  }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // A child still running is ended with its group.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Feeds stdin and reads what the child wrote for up to `wait`, then reaps it
  // if it ended. True once the child has ended.
  bool wait_for(std::chrono::milliseconds wait);
  bool running() const { return !exited_; }
  // Exit code, or minus the signal number.
  int exit_code() const { return exit_code_; }
  // The captured output; only the tail is kept of a very long one.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // SIGTERM to the group, SIGKILL after 0.5 s; falls back to the child alone.
  void kill_process_tree();
  // Polls every 0.1 s until the child ended; false (and a warning) after max_wait.
  bool ensure_process_terminated(std::chrono::milliseconds max_wait = std::chrono::seconds(3));

 private:
  ChildProcess() = default;
  void pump(int timeout_ms);
  void reap();
  void close_stdin();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string in_;
  std::size_t in_written_ = 0;
  bool exited_ = false;
  int exit_code_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace qvt
