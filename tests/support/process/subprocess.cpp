#include "support/process/subprocess.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace qvt::test {
namespace {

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

// The environment a child of `o` gets: this process's, with o.env set and
// o.unset_env removed (in that order, as setenv and unsetenv in the child would).
std::vector<std::string> child_environment(const SubprocessOptions& o) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto removed = [&](const std::string& name) {
    return std::find(o.unset_env.begin(), o.unset_env.end(), name) != o.unset_env.end();
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string name = name_of(*e);
    if (!removed(name) && !o.env.count(name)) env.emplace_back(*e);
  }
  for (const auto& [k, v] : o.env)
    if (!removed(k)) env.push_back(k + "=" + v);
  return env;
}

// The file execvp would run for `program` with `env`'s PATH; empty when no
// candidate is an executable file (the caller then leaves it to execvp).
std::string find_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/bin:/usr/bin";  // execvp's default
  for (const auto& entry : env)
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative to a folder the child may change
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) return {};  // execvp would stop or go on: let it decide
  }
  return {};
}

// Starts argv by posix_spawn with the pipes and settings of `o` in place. The
// child shares this process's memory until it executes, so the test program
// (large, and many-threaded under the sanitizers) copies no page tables for
// it and takes no copy-on-write faults afterwards, as it does after a fork.
// -1 when the spawn failed: the caller then forks, and the child reports why
// in its own words.
pid_t spawn_command(const std::vector<std::string>& argv, const SubprocessOptions& o, int in_r, int out_w,
                    int err_w) {
  const std::vector<std::string> env = child_environment(o);
  const std::string program = find_program(argv[0], env);
  if (program.empty()) return -1;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, in_r, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  ::posix_spawn_file_actions_adddup2(&actions, o.merge_stderr ? out_w : err_w, 2);
  if (!o.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Runs `in_child` in a forked child with the pipes and settings of `o` in
// place; a command given as `argv` is spawned instead where it can be.
SubprocessResult run_child(const std::function<int()>& in_child, const SubprocessOptions& o,
                           const std::vector<std::string>* argv = nullptr) {
  SubprocessResult res;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    res.error = std::string("pipe: ") + std::strerror(errno);
    in.close_all(); out.close_all(); err.close_all();
    return res;
  }
  pid_t pid = argv ? spawn_command(*argv, o, in.r, out.w, err.w) : -1;
  if (pid < 0) pid = fork_child([&]() -> int {
    ::setpgid(0, 0);
    ::dup2(in.r, 0);
    ::dup2(out.w, 1);
    ::dup2(o.merge_stderr ? out.w : err.w, 2);
    // A forked function does not exec, so close-on-exec does not help: close
    // the parent's ends here or stdin never reaches end of file.
    for (int fd : {in.r, in.w, out.r, out.w, err.r, err.w})
      if (fd > 2) ::close(fd);
    for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
    for (const auto& k : o.unset_env) ::unsetenv(k.c_str());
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
  if (o.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out.r, err_fd = err.r;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
        int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  res.exit_code = wait_exit_code(pid);
  return res;
}

}  // namespace

pid_t fork_child(const std::function<int()>& in_child) {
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
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        return 127;
      },
      options, &argv);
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
