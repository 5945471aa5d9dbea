/*
 * Runs a command with its output and error streams captured through pipes, and ends it when its
 * object goes away. wait_for alternates between reap and drain, so the child does not block on a
 * full pipe while it is waited for. exited_ steers the rest: once it is set, the pid is no longer
 * signalled, since the system may give the number to another process. The object has no lock, so
 * one thread at a time may use it.
 */
#include "core/download_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/print.h"

extern char** environ;

namespace qvt {

std::optional<DownloadChild> DownloadChild::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extra_env, std::string* error) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children; a write end inherited elsewhere would
  // hold back end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::nullopt;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // The name is compared with its "=". For the extra "PASSWD=x" the entry "PASSWD=old" is
    // dropped, while "PASSWD_FILE=y" stays.
    for (const auto& extra : extra_env)
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto& extra : extra_env) env_store.push_back(extra);
  // Pointers are taken only now that env_store is complete, because a push_back could move its
  // strings.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not carry close-on-exec, so 1 and 2 stay open in the command.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own makes the child the leader of its own process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Mask and ignored signals would otherwise be inherited, and a blocked or ignored SIGTERM would
  // not end the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends are closed next, on success and on failure; with one left open, read
  // would never report end of file.
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns the error number itself, so `rc` is used and not errno.
    if (error) *error = argv[0] + ": " + std::strerror(rc);
    return std::nullopt;
  }
  DownloadChild child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

// The emptied object has no pid and no descriptors, so its destructor neither kills the child nor
// closes the pipes now owned here.
DownloadChild::DownloadChild(DownloadChild&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), exited_(o.exited_), exit_code_(o.exit_code_),
      out_(std::move(o.out_)), err_(std::move(o.err_)) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
  o.exited_ = true;
}

DownloadChild::~DownloadChild() {
  if (pid_ > 0 && !exited_) {
    kill_process_tree();
    ensure_process_terminated();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void DownloadChild::drain(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    // With both pipes closed there is nothing to poll; the sleep keeps wait_for from spinning.
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  if (::poll(fds, n, timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // POLLHUP must lead to a read as well, since that read returns the 0 that closes the
    // descriptor.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[8192];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    if (got > 0) {
      // Keep the tail only: the text is for error messages.
      sink.append(buf, static_cast<size_t>(got));
      // Past 262144 bytes the text is cut to its last 131072, so the costly erase does not follow
      // every read.
      if (sink.size() > 256 * 1024) sink.erase(0, sink.size() - 128 * 1024);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
}

void DownloadChild::reap() {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // Exit code 3 gives 3, death by SIGKILL gives -9.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  } else if (r < 0 && errno == ECHILD) {
    // The status was collected elsewhere, so the child counts as ended and exit_code_ keeps its
    // -1.
    exited_ = true;
  }
}

bool DownloadChild::wait_for(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Reaping comes before the deadline test, so a wait of 0 still checks the child once.
    reap();
    if (exited_) {
      // What is left in the pipes; a grandchild holding them open is not waited for.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < until) drain(50);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Slices of at most 50 ms let the exit be noticed soon even when the child writes nothing.
    drain(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

void DownloadChild::kill_process_tree() {
  if (pid_ <= 0 || exited_) return;
  auto signal_all = [&](int sig) {
    if (::killpg(pid_, sig) != 0) ::kill(pid_, sig);
  };
  signal_all(SIGTERM);
  // This wait also reaps, which brings exited_ up to date before SIGKILL is considered.
  wait_for(std::chrono::milliseconds(500));
  if (!exited_) signal_all(SIGKILL);
}

bool DownloadChild::ensure_process_terminated(std::chrono::milliseconds max_wait) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_for(std::chrono::milliseconds(100))) return true;
  }
  // One last look, and the only one when max_wait is 0.
  if (wait_for(std::chrono::milliseconds(0))) return true;
  log_warning("Процесс не завершился после killpg за " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(max_wait).count()) + " секунд");
  return false;
}

}  // namespace qvt
