/*
 * Runs a program with two background threads: one collects its output from a pipe, the other
 * blocks until it exits. Both publish their findings under `mutex_` and signal `changed_`, on
 * which the waiting methods sleep. End of output and exit are recorded separately, since either
 * may come first.
 */
#include "support/process/live_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qvt::test {

LiveProgram::LiveProgram(const std::vector<std::string>& argv, const std::string& cwd) {
  int fds[2];
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("LiveProgram: no pipe or no command");
  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which outlive the fork; the child has its own
  // copy of them until it executes.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("LiveProgram: fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    // Standard error is already the pipe here, so this message turns up in the collected output,
    // followed by exit code 127.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // the group exists before interrupt() can name it
  ::close(fds[1]);
  // The descriptor is copied into the lambda because `fds` is gone once the constructor returns;
  // the reader thread closes it.
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
  waiter_ = std::thread([this] { wait_loop(); });
}

LiveProgram::~LiveProgram() {
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    ended = exit_code_.has_value();
  }
  if (!ended) ::kill(-pid_, SIGKILL);
  waiter_.join();
  // Grandchildren may still hold the pipe: they go with the group.
  ::kill(-pid_, SIGKILL);
  // The reader returns at end of file, which comes only when no process holds the write end any
  // more.
  reader_.join();
}

void LiveProgram::read_loop(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the read, so a silent program does not keep the other methods locked out.
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      output_closed_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

void LiveProgram::wait_loop() {
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  // An exit with 3 gives 3, a death by SIGINT (2) gives 130 and by SIGKILL (9) gives 137.
  const int code = got < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  changed_.notify_all();
}

bool LiveProgram::wait_for_output(const std::string& part, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Watches for the closed pipe rather than the exit code, as text may still arrive after the
  // program has ended.
  changed_.wait_for(lock, limit, [&] { return output_.find(part) != std::string::npos || output_closed_; });
  return output_.find(part) != std::string::npos;
}

void LiveProgram::interrupt() { ::kill(-pid_, SIGINT); }

// `limit` covers only the exit; waiting for the rest of the output can add up to ten seconds.
std::optional<int> LiveProgram::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return exit_code_.has_value(); })) return std::nullopt;
  // Its last lines may still be in the pipe; a process it left behind holding
  // the pipe keeps it open, and a test finds that process anyway.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return output_closed_; });
  return exit_code_;
}

std::string LiveProgram::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace qvt::test
