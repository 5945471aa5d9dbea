// A child process of a download transfer (smbclient, curl): started from an
// argv vector as the leader of its own session and process group, its output
// drained while it is waited for, ended by signalling its group only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

class DownloadChild {
 public:
  // Starts `argv` (looked up in PATH) with stdin on /dev/null and `extra_env`
  // ("NAME=value") added to the environment. nullopt with `error` on failure.
  static std::optional<DownloadChild> start(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& extra_env, std::string* error);
  DownloadChild(DownloadChild&& other) noexcept;
  DownloadChild& operator=(DownloadChild&&) = delete;
  ~DownloadChild();

  pid_t pid() const { return pid_; }
  // Reads what the child wrote for up to `wait`, then reaps it if it ended.
  // True once the child has ended.
  bool wait_for(std::chrono::milliseconds wait);
  bool running() const { return !exited_; }
  // Exit code, or minus the signal number.
  int exit_code() const { return exit_code_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // SIGTERM to the group, SIGKILL after 0.5 s; falls back to the child alone.
  void kill_process_tree();
  // Polls every 0.1 s until the child ended; false (and a warning) after max_wait.
  bool ensure_process_terminated(std::chrono::milliseconds max_wait = std::chrono::seconds(3));

 private:
  DownloadChild() = default;
  void drain(int timeout_ms);
  void reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace qvt
