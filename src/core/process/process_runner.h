// Runs the external commands of an operation: streams their output into the
// RAW log line by line, answers common yes/no prompts, watches silent children
// with a watchdog and honours the process-wide cancel flag.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

class DualStreamLogger;

struct RunOptions {
  std::string process_type = "general";  // a free label kept in the registry
  // A name containing "raw" (any case) sends the runner's own messages to RAW;
  // "gui_log" also shows them in the small execution log.
  std::vector<std::string> channels = {"file", "terminal"};
  std::optional<double> timeout;  // seconds; extended while the child is active
  // The child's environment; empty for a copy of the program's own. Ignored for the
  // package and service tools, which always get the reduced environment.
  std::optional<std::map<std::string, std::string>> env;
};

// Thresholds of the watchdog, in seconds. Tests shorten them.
struct WatchdogTimings {
  double silence_check = 30;      // silence before activity is checked; also how long activity counts as recent
  double silence_report = 120;    // silence before status lines are logged
  double silence_kill = 600;      // silence without activity before the child is killed
  double timeout_extension = 300;
  double status_interval = 30;    // at most one status line per this interval
  double check_interval = 1;      // at most one activity check per this interval
  double terminate_grace = 5;     // SIGTERM to SIGKILL on cancel
  double final_wait_min = 5;
  double pass = 0.1;              // one wait for output
  double prompt_quiet = 0.3;      // quiet time before an unfinished last line is examined
  double cleanup_limit = 5;       // limit of each clean-up command
};

struct ChildProcessInfo {
  pid_t pid = 0;
  std::string name;
  double cpu = 0;     // percent over the sample
  double memory = 0;  // resident MB
  std::string cmdline;
  pid_t parent_pid = 0;  // the registered child
};

struct RunningProcessInfo {
  pid_t pid = 0;
  std::string name;
  double cpu = 0;
  double memory = 0;
  std::string cmdline;  // first three words
  std::string process_type;
  double start_time = 0;  // seconds since the epoch
  std::vector<ChildProcessInfo> children;
};

class UniversalProcessRunner {
 public:
  using GuiLogCallback = std::function<void(std::string_view)>;

  UniversalProcessRunner() = default;
  explicit UniversalProcessRunner(GuiLogCallback gui_log_callback);
  UniversalProcessRunner(const UniversalProcessRunner&) = delete;
  UniversalProcessRunner& operator=(const UniversalProcessRunner&) = delete;

  // Runs one child and blocks until it has ended. Returns its exit code (minus the
  // signal number when a signal ended it), or -1 when this runner is busy, the
  // command cannot be started, the run failed, the operator cancelled, or the
  // watchdog or the time-out ended it. Does not clear the cancel flag: a cancel
  // raised before the call is honoured without starting the command.
  int run_process(const std::vector<std::string>& command, const RunOptions& options = {});

  // This runner's children that still run, with CPU (sampled over 0.1 s), memory and descendants.
  std::vector<RunningProcessInfo> get_running_processes();

  bool is_running() const { return is_running_.load(); }

  // Shows one message in the window's small execution log (the window implements the
  // print channel's target with it).
  void set_gui_log_callback(GuiLogCallback callback);
  GuiLogCallback gui_log_callback() const;
  // The logger the window prefers for the print channel.
  void set_dual_logger(std::shared_ptr<DualStreamLogger> logger);
  std::shared_ptr<DualStreamLogger> dual_logger() const;

  // Set before run_process.
  void set_watchdog_timings(const WatchdogTimings& timings) { timings_ = timings; }

 private:
  struct RegistryEntry {
    std::string command;
    std::string process_type;
    double start_time = 0;
  };
  friend class WatchedChild;

  std::atomic<bool> is_running_{false};
  WatchdogTimings timings_;
  mutable std::mutex mutex_;  // registry and callbacks
  std::map<pid_t, RegistryEntry> running_processes_;
  GuiLogCallback gui_log_callback_;
  std::shared_ptr<DualStreamLogger> dual_logger_;
};

// The runner of handlers and console mode; made on first use.
UniversalProcessRunner& get_global_universal_runner();

// Ends a child of this process: SIGTERM, then SIGKILL when it has not exited within
// `timeout` seconds. Reaps it. Nothing for pid <= 0.
void terminate_process(pid_t pid, double timeout = 5);

// Removes each folder tree, ignoring every failure; links are removed, never followed.
void cleanup_temp_dirs(const std::vector<std::string>& paths);

// True when the first word of the command is one of the package and service tools
// that run with the reduced environment.
bool uses_reduced_environment(const std::vector<std::string>& command);
// The reduced environment built from `program_env` (the program's own variables).
std::map<std::string, std::string> build_reduced_environment(const std::map<std::string, std::string>& program_env);
// The program's environment now.
std::map<std::string, std::string> current_environment();

}  // namespace qvt
