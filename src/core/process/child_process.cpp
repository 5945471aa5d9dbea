#include "core/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/log/print.h"

extern char** environ;

namespace qvt {
namespace {

constexpr std::size_t OUTPUT_KEEP_MAX = 256 * 1024;
constexpr std::size_t OUTPUT_KEEP_TAIL = 128 * 1024;

struct Pipe {
  int fd[2] = {-1, -1};
  bool open(std::string* error) {
    if (::pipe2(fd, O_CLOEXEC) == 0) return true;
    if (error) *error = std::strerror(errno);
    return false;
  }
  void close_all() {
    for (int& f : fd)
      if (f >= 0) ::close(f), f = -1;
  }
};

std::vector<std::string> child_environment(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& extra : extra_env)
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

// A write to a pipe whose reader has gone must not end the program with
// SIGPIPE: the signal is blocked for this thread and a pending one taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t written = ::write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE) {
    timespec none{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return written;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const ChildStart& request, std::string* error) {
  if (request.argv.empty()) {
    if (error) *error = "пустая команда";
    return std::nullopt;
  }
  Pipe in, out, err;
  if ((request.stdin_text && !in.open(error)) || !out.open(error) || !err.open(error)) {
    in.close_all();
    out.close_all();
    err.close_all();
    return std::nullopt;
  }
  std::vector<char*> args;
  for (const auto& a : request.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(request.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.stdin_text)
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own makes the child the leader of its own process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int* f : {&in.fd[0], &out.fd[1], &err.fd[1]})
    if (*f >= 0) ::close(*f), *f = -1;
  if (rc != 0) {
    in.close_all();
    out.close_all();
    err.close_all();
    if (error) *error = request.argv[0] + ": " + std::strerror(rc);
    return std::nullopt;
  }
  ChildProcess child;
  child.pid_ = pid;
  child.out_fd_ = out.fd[0];
  child.err_fd_ = err.fd[0];
  if (request.stdin_text) {
    child.in_fd_ = in.fd[1];
    child.in_ = *request.stdin_text;
    ::fcntl(child.in_fd_, F_SETFL, ::fcntl(child.in_fd_, F_GETFL) | O_NONBLOCK);
    if (child.in_.empty()) child.close_stdin();
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), in_fd_(o.in_fd_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), in_(std::move(o.in_)),
      in_written_(o.in_written_), exited_(o.exited_), exit_code_(o.exit_code_), out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  o.pid_ = -1;
  o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
  o.exited_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill_process_tree();
    ensure_process_terminated();
  }
  close_stdin();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  in_.clear();
}

void ChildProcess::pump(int timeout_ms) {
  pollfd fds[3];
  int n = 0;
  if (in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  if (::poll(fds, n, timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
    if (fds[i].fd == in_fd_) {
      ssize_t put = write_no_sigpipe(in_fd_, in_.data() + in_written_, in_.size() - in_written_);
      if (put > 0) in_written_ += static_cast<std::size_t>(put);
      if (in_written_ >= in_.size() || (put < 0 && errno != EINTR && errno != EAGAIN)) close_stdin();
      continue;
    }
    char buf[8192];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    if (got > 0) {
      sink.append(buf, static_cast<size_t>(got));
      if (sink.size() > OUTPUT_KEEP_MAX) sink.erase(0, sink.size() - OUTPUT_KEEP_TAIL);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
}

void ChildProcess::reap() {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  } else if (r < 0 && errno == ECHILD) {
    exited_ = true;
  }
}

bool ChildProcess::wait_for(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    reap();
    if (exited_) {
      close_stdin();
      // What is left in the pipes; a grandchild holding them open is not waited for.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < until) pump(50);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

void ChildProcess::kill_process_tree() {
  if (pid_ <= 0 || exited_) return;
  auto signal_all = [&](int sig) {
    if (::killpg(pid_, sig) != 0) ::kill(pid_, sig);
  };
  signal_all(SIGTERM);
  wait_for(std::chrono::milliseconds(500));
  if (!exited_) signal_all(SIGKILL);
}

bool ChildProcess::ensure_process_terminated(std::chrono::milliseconds max_wait) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_for(std::chrono::milliseconds(100))) return true;
  }
  if (wait_for(std::chrono::milliseconds(0))) return true;
  log_warning("Процесс не завершился после killpg за " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(max_wait).count()) + " секунд");
  return false;
}

ChildRun ChildProcess::run(const ChildStart& request, const ChildLimits& limits) {
  ChildRun run;
  auto child = ChildProcess::start(request, &run.error);
  if (!child) return run;
  const bool limited = limits.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  run.end = ChildRun::End::exited;
  while (!child->wait_for(limits.poll_interval)) {
    if (limits.cancelled && limits.cancelled()) {
      run.end = ChildRun::End::cancelled;
    } else if (limited && std::chrono::steady_clock::now() >= deadline) {
      run.end = ChildRun::End::timed_out;
      run.error = "таймаут " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count()) + " сек";
    } else {
      continue;
    }
    child->kill_process_tree();
    child->ensure_process_terminated();
    break;
  }
  if (run.exited()) run.exit_code = child->exit_code();
  run.out = child->out();
  run.err = child->err();
  return run;
}

ChildRun ChildProcess::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::vector<std::string>& extra_env) {
  ChildLimits limits;
  limits.timeout = timeout;
  return run(ChildStart{argv, extra_env, std::nullopt}, limits);
}

}  // namespace qvt
