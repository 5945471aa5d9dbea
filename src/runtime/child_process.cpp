/*
 * Starts other programs with fork and execve, either waiting for them under a deadline, leaving
 * them to run, or replacing the current process. run_child and start_child both go through spawn,
 * which resolves the program, prepares pipes and arguments, forks, and hands the parent's pipe
 * ends back through out-parameters. run_child then collects output with poll until the pipes close
 * and the child ends or time runs out, and reaps it. The lookup and environment helpers work on
 * plain "NAME=value" lists and leave the process environment as it is.
 */
#include "runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/base/strings.h"

extern char** environ;

namespace qvt {
namespace {

// Owns the strings behind a null-terminated char* array as execve expects it. The pointers lead
// into `store`, so they hold only while this object lives; a copy would still point at the
// source's strings.
struct CArgs {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CArgs(const std::vector<std::string>& v) : store(v) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
};

// Resetting the descriptor to -1 makes a second call harmless, which lets the callers close
// everything on shared exit paths.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Needs a non-empty argv, which both callers check first. A name with '/' comes back unchecked, so
// a missing file shows up only when execve fails. When `env` is given but has no PATH, the search
// path is empty; this process's own PATH is not consulted.
std::string resolve(const ChildSpec& spec) {
  const std::string& name = spec.argv.front();
  if (name.find('/') != std::string::npos) return name;
  std::string path_value;
  if (spec.env) {
    path_value = env_get(*spec.env, "PATH").value_or("");
  } else if (const char* p = std::getenv("PATH")) {
    path_value = p;
  }
  return find_program(name, path_value);
}

// Forks and execs; fills the parent's ends of the pipes. Everything the child
// needs is prepared before fork, so the child only makes async-signal-safe calls.
pid_t spawn(const ChildSpec& spec, bool capture_out, bool capture_err, int* in_w, int* out_r, int* err_r,
            std::string* error) {
  if (spec.argv.empty()) {
    if (error) *error = "пустая команда";
    return -1;
  }
  std::string program = resolve(spec);
  if (program.empty()) {
    if (error) *error = "программа не найдена: " + spec.argv.front();
    return -1;
  }
  CArgs args(spec.argv);
  std::optional<CArgs> envs;
  if (spec.env) envs.emplace(*spec.env);
  char** envp = envs ? envs->get() : environ;

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Undoes a partly finished setup. The error text is built before the closes, since close may
  // overwrite errno; pipes not yet made are still -1 and are skipped.
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return -1;
  };
  // Close-on-exec keeps the original pipe ends out of the new program, while the copies dup2 puts
  // on 0, 1 and 2 do not inherit the flag and stay open.
  if (spec.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe");
  if (capture_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe");
  if (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe");
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail("open /dev/null");

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null_fd);
    return fail("fork");
  }
  // A failed execve is not reported through `error`: the child exits with 127, so run_child shows
  // it as started with exit code 127. SIGPIPE goes back to its default because an ignored signal
  // stays ignored across execve. _exit skips the exit handlers and stdio buffers copied from the
  // parent.
  if (pid == 0) {
    if (spec.new_session)
      ::setsid();
    else
      ::setpgid(0, 0);  // its own group, so a time-out ends everything it started
    ::dup2(spec.stdin_data ? in_pipe[0] : null_fd, 0);
    ::dup2(capture_out ? out_pipe[1] : null_fd, 1);
    ::dup2(capture_err ? err_pipe[1] : null_fd, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), args.get(), envp);
    ::_exit(127);
  }
  ::close(null_fd);
  // The parent must drop the child's ends. While it held a write end of an output pipe itself,
  // reading that pipe would never reach end of file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  *in_w = in_pipe[1];
  *out_r = out_pipe[0];
  *err_r = err_pipe[0];
  return pid;
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writing to a pipe whose reader has gone must not end the program.
void ignore_sigpipe() {
  struct sigaction old{};
  // Only the default disposition is replaced, so a handler installed elsewhere keeps working. The
  // change covers the whole process and is not undone afterwards.
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

ChildResult run_child(const ChildSpec& spec, double timeout_seconds) {
  ChildResult result;
  ignore_sigpipe();
  int in_w = -1, out_r = -1, err_r = -1;
  pid_t pid = spawn(spec, spec.capture_stdout, spec.capture_stderr, &in_w, &out_r, &err_r, &result.start_error);
  if (pid < 0) return result;
  result.started = true;
  if (in_w >= 0) {
    write_all(in_w, *spec.stdin_data);  // a child that stops reading early is no failure here
    // Closing the write end gives the child end of file on its standard input.
    close_fd(in_w);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  bool reaped = false;
  for (;;) {
    std::vector<pollfd> fds;
    if (out_r >= 0) fds.push_back({out_r, POLLIN, 0});
    if (err_r >= 0) fds.push_back({err_r, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // Both pipes can be closed, or never have been captured, while the child still runs, so its
    // end is then checked every 10 ms.
    if (fds.empty()) {
      // No output to follow: poll the child until it ends or time runs out.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // Records that the status is already collected; a second waitpid below would find no such
        // child.
        reaped = true;
        break;
      }
      ::usleep(10000);
      continue;
    }
    // Waits at most 100 ms at a time: with 2500 ms left it waits 100, with 40 left it waits 40. A
    // time-out or an interrupted call leaves revents at zero, so the loop below skips the entries.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      // A hang-up is read too, because buffered output may remain and the read that returns 0 is
      // what closes the descriptor.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(p.fd, buf, sizeof(buf));
      if (got > 0) {
        (p.fd == out_r ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file and read errors other than EINTR both finish this stream; the -1 keeps it
        // out of the next poll set.
        close_fd(p.fd == out_r ? out_r : err_r);
      }
    }
  }
  // The child has not been reaped on this path, so its pid cannot have passed to another process.
  // The negative pid reaches the whole group, and the plain one covers a child that has not yet
  // set up its group.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  close_fd(out_r);
  close_fd(err_r);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A time-out reports -1 rather than the 137 that the SIGKILL would decode to.
  result.exit_code = result.timed_out ? -1 : decode_status(status);
  return result;
}

// Nothing here reaps the child, so collecting its status is left to the holder of the returned
// pid.
pid_t start_child(const ChildSpec& spec, std::string* error) {
  ignore_sigpipe();
  int in_w = -1, out_r = -1, err_r = -1;
  pid_t pid = spawn(spec, false, false, &in_w, &out_r, &err_r, error);
  if (pid < 0) return -1;
  if (in_w >= 0) {
    write_all(in_w, *spec.stdin_data);  // a child that stops reading early is no failure here
    close_fd(in_w);
  }
  return pid;
}

bool exec_replace(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                  std::string* error) {
  ChildSpec spec;
  spec.argv = argv;
  spec.env = env;
  // Must come before resolve, which reads the first element of argv.
  if (argv.empty()) {
    if (error) *error = "пустая команда";
    return false;
  }
  std::string program = resolve(spec);
  if (program.empty()) {
    if (error) *error = "программа не найдена: " + argv.front();
    return false;
  }
  CArgs args(argv);
  std::optional<CArgs> envs;
  if (env) envs.emplace(*env);
  ::execve(program.c_str(), args.get(), envs ? envs->get() : environ);
  // Reached only when execve failed, since a successful call does not return.
  if (error) *error = std::strerror(errno);
  return false;
}

std::string find_program(const std::string& name, const std::string& path_value) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) the first element is 0 to 8, the next starts at 9 and
  // ends at 13, and start 14 ends the loop. The <= lets a trailing ':' yield one last empty
  // element, which like any empty element means the current directory.
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st{};
    // The regular-file test is needed because a directory with search permission also passes
    // access with X_OK.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

std::string find_program(const std::string& name) {
  const char* p = std::getenv("PATH");
  return find_program(name, p ? p : "");
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Works on its own copy and returns it. The '=' in the prefix keeps PATH from matching PATHEXT;
// all duplicates go, and the new entry lands at the end.
std::vector<std::string> env_set(std::vector<std::string> env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  env.push_back(prefix + value);
  return env;
}

// The first match wins. An entry "A=" gives an empty string, not an unset result, and "A=b=c"
// gives "b=c".
std::optional<std::string> env_get(const std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  for (const auto& e : env)
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  return std::nullopt;
}

}  // namespace qvt
