// Every child process of the program starts here: from an argv vector (never
// shell text), with the program's environment plus additions or a full one of
// its own, optional standard input, as the leader of a new session or of its own
// process group. spawn_child is the one spawner; ChildProcess waits for a child,
// captures its output, and ends it (with everything in its group) on a time-out
// or a cancel. The process runner spawns through here too and reads the
// streamed output itself. Times are milliseconds throughout.
//
// A child dies with the program: the kernel sends it SIGKILL when the program
// ends, however it ends (PR_SET_PDEATHSIG). The kernel ties that to the thread
// that started the child, not to the process, so a child must be started from a
// thread that lives at least as long as the child; every caller in the program
// waits for its child in the thread that started it. Only a child marked
// `outlives_program` (the elevated relaunch) is left alone. A child that takes
// other credentials (a set-user-ID program run by a user) loses the setting at
// that exec, and what a child starts itself is not covered: the kernel passes
// the setting to no grandchild.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

// A session of its own takes the child away from the program's terminal; a
// process group alone keeps it (sudo's per-terminal ticket needs that). Either
// way the child leads a group that can be ended as a whole.
enum class ChildGroup { new_session, process_group };

// The account a child runs as: set in the child before exec (groups, then
// group, then user), so nothing of root's stays with it.
struct ChildCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// Where one output stream of the child goes.
enum class ChildOutput {
  captured,   // read by ChildProcess; the tail is kept
  discarded,  // the null device
  streamed,   // a pipe whose reading end spawn_child hands to the caller
  to_stdout,  // standard error only: wherever standard output goes
};

struct ChildStart {
  // argv[0] without a '/' is looked up (find_program) on the PATH the child gets.
  std::vector<std::string> argv;
  // "NAME=value" entries added to the environment, replacing a variable of the same name.
  std::vector<std::string> extra_env;
  // Written to the child's standard input, which is then closed. Without it
  // (and without stdin_pipe) the child reads the null device.
  std::optional<std::string> stdin_text;
  // The child's whole environment ("NAME=value"); unset: the program's own.
  std::optional<std::vector<std::string>> env;
  ChildGroup group = ChildGroup::new_session;
  ChildOutput out = ChildOutput::captured;
  ChildOutput err = ChildOutput::captured;
  // A pipe to standard input that spawn_child hands to the caller, kept open.
  bool stdin_pipe = false;
  // A descriptor of the program that becomes the child's standard input, such
  // as the reading end of another child's output (a pipe between two tools);
  // the caller keeps and closes its own. Takes the place of stdin_text and stdin_pipe.
  std::optional<int> stdin_fd;
  std::optional<mode_t> umask;  // set in the child only
  // The program hands over to this child and exits (the elevated relaunch, a
  // restart): it is not ended with the program.
  bool outlives_program = false;
  // Unset: the program's own account.
  std::optional<ChildCredentials> credentials;
  // The child's working folder; unset: the program's.
  std::optional<std::string> working_dir;
};

// What spawn_child hands over: the caller reaps `pid` and closes the descriptors
// it was given (-1 for none). All are close-on-exec in this program.
struct SpawnedChild {
  pid_t pid = -1;
  int in_fd = -1;   // stdin_text or stdin_pipe
  int out_fd = -1;  // captured or streamed standard output
  int err_fd = -1;  // captured or streamed standard error
};

// Starts the child. Returns only once it runs the program; nullopt with `error`
// when the program was not found or could not be executed.
std::optional<SpawnedChild> spawn_child(const ChildStart& request, std::string* error);

// The exit code of a wait status, or minus the signal number that ended the child.
int exit_code_of(int wait_status);

struct ChildRun {
  enum class End { exited, not_started, timed_out, cancelled };
  End end = End::not_started;
  int exit_code = -1;  // when exited: exit code, or minus the signal number
  std::string out;
  std::string err;
  std::string error;  // why it did not start, or "таймаут N сек"
  bool exited() const { return end == End::exited; }
};

using ChildClock = std::function<std::chrono::steady_clock::time_point()>;

struct ChildLimits {
  std::chrono::milliseconds timeout{0};  // zero: none
  // Where the limit is measured; the steady clock when empty.
  ChildClock now;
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

  // nullopt with `error` when the child could not be started. A streamed
  // output is captured here.
  static std::optional<ChildProcess> start(const ChildStart& request, std::string* error);
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extra_env, std::string* error) {
    ChildStart request;
    request.argv = argv;
    request.extra_env = extra_env;
    return start(request, error);
  }
  // Starts a child that is not waited for: its stdin text is written and the
  // pipe closed before this returns; its output is discarded. The pid, or -1.
  static pid_t launch(const ChildStart& request, std::string* error = nullptr);
  // Runs one child to its end, its time-out or its cancel, handing over what it
  // writes to standard output (and to standard error when that goes to_stdout)
  // line by line as it comes, without the line end; a last line without one
  // is handed over at the end. Nothing of it is kept in the result.
  static ChildRun run_streamed(const ChildStart& request, const ChildLimits& limits,
                               const std::function<void(const std::string& line)>& on_line);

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

  // SIGTERM to the group, to every group its descendants lead (su -c, for
  // one, starts its command in a session of its own) and to each descendant,
  // SIGKILL after `grace`; falls back to the child alone.
  void kill_process_tree(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  // Polls every 0.1 s until the child ended; false (and a warning) after max_wait.
  bool ensure_process_terminated(std::chrono::milliseconds max_wait = std::chrono::seconds(3));

 private:
  ChildProcess() = default;
  void pump(int timeout_ms);
  void reap();
  void close_stdin();
  void hand_out(const char* data, std::size_t size);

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
  // When set, standard output goes here line by line instead of into out_.
  std::function<void(const std::string&)> out_lines_;
  std::string partial_line_;
};

// Replaces this process with the command (argv[0] looked up like spawn_child
// does). Returns only on failure.
bool exec_replace(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                  std::string* error = nullptr);

// Full path of the executable regular file `name` in the ':'-separated folders
// of `path_value` (empty entries are skipped); a name with a '/' is itself
// checked. Empty when absent.
std::string find_program(const std::string& name, const std::string& path_value);
// find_program on this process's PATH, or on the standard folders when PATH is unset or empty.
std::string find_program(const std::string& name);
// The folders searched when there is no PATH.
inline constexpr const char* DEFAULT_PROGRAM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// This process's environment as "NAME=value" entries.
std::vector<std::string> environment_entries();
// `env` with NAME set to `value` (replacing any earlier entry).
std::vector<std::string> env_set(std::vector<std::string> env, const std::string& name, const std::string& value);
// The value of NAME in `env`; unset when absent.
std::optional<std::string> env_get(const std::vector<std::string>& env, const std::string& name);

}  // namespace qvt
