/*
 * Runs a command or a function in a forked child, feeds its stdin, collects its output under a
 * time limit and turns its end into an exit code. Both public runners go through run_child, which
 * forks with fork_child, serves the three pipes in one poll loop and then reaps the child with
 * wait_exit_code. The peak memory runner builds on run_forked: its child prints the figures as
 * marked lines on stdout, and the parent reads them back from the captured text.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace qvt::test {
namespace {

// An end of -1 is not open, so close_all also works on a pipe that was never opened. There is no
// destructor: run_child closes the ends on each path.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_all() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

// Runs `in_child` in a forked child with the pipes and settings of `o` in place.
SubprocessResult run_child(const std::function<int()>& in_child, const SubprocessOptions& o) {
  SubprocessResult res;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    // The message is built before the closes, which could change errno.
    res.error = std::string("pipe: ") + std::strerror(errno);
    in.close_all(); out.close_all(); err.close_all();
    return res;
  }
  // Parent and child both set the process group, so it exists whichever runs first. The kill on
  // time-out goes to the group and so also reaches processes the child started in it.
  pid_t pid = fork_child([&]() -> int {
    ::setpgid(0, 0);
    ::dup2(in.r, 0);
    ::dup2(out.w, 1);
    ::dup2(o.merge_stderr ? out.w : err.w, 2);
    // A forked function does not exec, so close-on-exec does not help: close
    // the parent's ends here or stdin never reaches end of file.
    for (int fd : {in.r, in.w, out.r, out.w, err.r, err.w})
      if (fd > 2) ::close(fd);
    for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
    // Comes after the settings, so a name in both lists ends up unset.
    for (const auto& k : o.unset_env) ::unsetenv(k.c_str());
    // stderr is already the pipe here, so the message reaches the caller's result together with
    // code 126.
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
      std::fprintf(stderr, "chdir %s: %s\n", o.cwd.c_str(), std::strerror(errno));
      ::_exit(126);
    }
    return in_child();
  });
  if (pid < 0) {
    res.error = std::string("fork: ") + std::strerror(errno);
    in.close_all(); out.close_all(); err.close_all();
    return res;
  }
  ::setpgid(pid, pid);
  ::close(in.r);
  ::close(out.w);
  ::close(err.w);
  // Never let a write to a child that stopped reading kill the test runner.
  ::signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  int in_fd = in.w;
  // With no input the write end closes at once and the child reads end of file. Otherwise it
  // becomes non-blocking: a blocking write of a long text could hang both sides, the child being
  // stuck on an output pipe nobody reads.
  if (o.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out.r, err_fd = err.r;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  // Ends when both outputs reach end of file, which needs every holder of their write ends to
  // close them, the child's own children included. With merge_stderr nobody keeps the separate
  // stderr pipe open, so that one ends early.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts fractions, so 0.4 ms left already counts as timed out.
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n && rc > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, o.stdin_text.data() + written, o.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // An error such as EPIPE means the child takes no more input. The rest counts as written
        // so that the pipe gets closed; output is still collected.
        if (w < 0 && errno != EAGAIN) written = o.stdin_text.size();
        if (written >= o.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A reference, so that the -1 takes the descriptor out of the next poll and lets the loop
        // end.
        int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  // After a time-out the killed child normally gives 137 here (128 + SIGKILL's 9).
  res.exit_code = wait_exit_code(pid);
  return res;
}

}  // namespace

// The child never returns to the caller: it leaves through _exit, which skips the exit handlers
// and static destructors inherited from the parent. Code 125 stands when in_child throws. The
// parent gets the pid, or -1 with errno set.
pid_t fork_child(const std::function<int()>& in_child) {
  // Text still buffered at the fork would be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = 125;
  try {
    code = in_child();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
  std::fflush(nullptr);
  ::_exit(code);
}

// Must be called once per child, as waitpid reaps it. A signal death gives 128 plus the signal
// number; -1 means the wait failed.
int wait_exit_code(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

SubprocessResult run_subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options) {
  if (argv.empty()) {
    SubprocessResult r;
    r.error = "empty command";
    return r;
  }
  // The argv array is built before the fork: the child only calls exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return run_child(
      [&] {
        ::execvp(args[0], args.data());
        // Reached only when exec failed. Code 127 can also be a command's own, so the message
        // tells them apart.
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        return 127;
      },
      options);
}

SubprocessResult run_forked(const std::function<int()>& fn, const SubprocessOptions& options) {
  return run_child(fn, options);
}

namespace {
constexpr const char* PEAK_MARK = "\nqvt-peak-rss-bytes=";
constexpr const char* START_MARK = "\nqvt-start-rss-bytes=";

// VmRSS of this process in KiB, -1 when /proc does not say.
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Takes the last occurrence, so the same text printed earlier by the function does no harm. The
// number is in KiB: 2048 after the mark gives 2097152. Without the mark, as when the child died
// before printing, the answer is -1.
long long marked_value(const std::string& out, const char* mark) {
  auto at = out.rfind(mark);
  if (at == std::string::npos) return -1;
  return std::atoll(out.c_str() + at + std::strlen(mark)) * 1024;
}
}

ForkedPeak run_forked_peak_rss(const std::function<int()>& fn, const SubprocessOptions& options) {
  ForkedPeak peak;
  peak.result = run_forked(
      [&] {
        ::malloc_trim(0);
        if (int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC); fd >= 0) {
          (void)!::write(fd, "5", 1);  // high-water mark := what is resident now
          ::close(fd);
        }
        // Read after the heap trim and the reset of the high-water mark but before fn, so memory
        // the parent had freed before the fork weighs less on the comparison with the peak.
        long start_kib = resident_kib();
        int code = fn();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::fflush(nullptr);
        std::printf("%s%ld\n%s%ld\n", START_MARK, start_kib, PEAK_MARK, usage.ru_maxrss);
        return code;
      },
      options);
  peak.start_rss_bytes = marked_value(peak.result.out, START_MARK);
  peak.peak_rss_bytes = marked_value(peak.result.out, PEAK_MARK);
  return peak;
}

}  // namespace qvt::test
