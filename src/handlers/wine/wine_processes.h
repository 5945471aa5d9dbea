// Finding, waiting for and ending Wine processes, and stopping the processes
// a component names.
//
// A Wine process is one of Wine's own executables, by exact name, or a Windows
// program that Wine's loader runs (its executable is the loader); words in the
// arguments do not count. Listing sees those of the real user (this program's
// own user when it was not started through sudo) and of this program's tree;
// ending sees those of the real user or of this program's own tree. Neither
// ever includes this program or its parent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvt {

struct WineProcessEntry {
  pid_t pid = 0;
  std::string name;
  std::string cmdline;     // arguments joined by blanks
  std::string wineprefix;  // "default" when unset, "unknown" when unreadable
};

// Wine's own executables (loaders, servers, preloaders), by file name.
extern const std::vector<std::string> WINE_EXECUTABLE_NAMES;
bool is_wine_executable(const std::string& name);

std::vector<WineProcessEntry> _check_wine_processes_running();

// True when `pid` may be signalled: a Wine process, owned by the real user or a
// descendant of this program, and neither this program nor its parent.
bool may_end_wine_process(pid_t pid);

struct WineWaitTimings {
  std::chrono::milliseconds term_to_kill{2000};
};

// Polls every `check_interval` seconds for up to `max_wait` seconds; on time-out
// ends the processes by force and answers false.
bool _wait_for_all_processes_terminated(double max_wait = 30, double check_interval = 1);
void _force_terminate_wine_processes(const WineWaitTimings& timings = {});
// Always true.
bool _ensure_no_conflicting_processes(double max_wait = 30);

// Asks the processes matching each name (full command line) to end, waits up to
// `max_wait_time` seconds, then kills what is left. Always true.
bool _stop_processes(const std::vector<std::string>& processes_list, double max_wait_time = 30);

// Ids of the processes whose command line matches `name` and that this program
// may signal: the real user's, else only its own tree.
std::vector<pid_t> find_stoppable_processes(const std::string& name);

}  // namespace qvt
