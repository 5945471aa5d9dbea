// Runs a command (argv, never a shell) or a function in a forked child,
// feeding stdin and collecting stdout and stderr, with a time-out that
// ends the child's whole process group.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace qvt::test {

struct SubprocessOptions {
  std::string stdin_text;                   // written, then stdin is closed
  std::map<std::string, std::string> env;   // set in the child
  std::vector<std::string> unset_env;       // removed in the child
  std::string cwd;                          // empty: unchanged
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // stderr goes into stdout's pipe, as the process runner reads a child: the
  // two streams' lines arrive interleaved in `out`.
  bool merge_stderr = false;
};

struct SubprocessResult {
  int exit_code = -1;  // 128 + signal when the child was killed
  std::string out;
  std::string err;
  bool timed_out = false;
  std::string error;  // set when the child could not be started
  bool ok() const { return error.empty() && !timed_out && exit_code == 0; }
  std::string all() const { return out + err; }
};

SubprocessResult run_subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options = {});

// The one fork-and-wait of the harness. fork_child() forks; the child runs
// `in_child` and ends with _exit of its return value (125 after printing an
// exception's text to stderr); the parent gets the pid, or -1 when fork
// failed. wait_exit_code() waits for that child: its exit code, 128 + signal
// when it was killed, -1 when it could not be waited for.
pid_t fork_child(const std::function<int()>& in_child);
int wait_exit_code(pid_t pid);
inline int fork_and_wait(const std::function<int()>& in_child) {
  const pid_t pid = fork_child(in_child);
  return pid < 0 ? -1 : wait_exit_code(pid);
}

// Runs `fn` in a forked child; its return value is the exit code. The child
// never returns into the caller (it ends with _exit), and an exception ends
// it with 125 after printing the text to stderr.
SubprocessResult run_forked(const std::function<int()>& fn, const SubprocessOptions& options = {});

// run_forked, and the child's resident memory: what it held when `fn` began
// (after giving freed heap back) and its peak while `fn` ran. The child also
// resets its high-water mark where the kernel lets it, but where it cannot the
// peak still holds what the forked test process inherited, so judge memory by
// growth_bytes(). -1 when the child did not report.
struct ForkedPeak {
  SubprocessResult result;
  long long start_rss_bytes = -1;
  long long peak_rss_bytes = -1;
  long long growth_bytes() const { return peak_rss_bytes - start_rss_bytes; }
};
ForkedPeak run_forked_peak_rss(const std::function<int()>& fn, const SubprocessOptions& options = {});

}  // namespace qvt::test
