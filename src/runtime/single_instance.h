// One running instance per variant. Which start is the running one is decided
// by an exclusive flock on the variant's lock file, held for the life of the
// process: of any number of simultaneous starts exactly one gets it. The
// process scan only finds the running instance for the log and raises its window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvt {

struct InstanceRecord {
  pid_t pid = 0;
  long memory_kb = 0;  // VmRSS
};

// Other running instances (by process name, root's or this user's, not this
// process, its parent or its children), largest memory first. Never fails.
// `proc_root` is the proc file system to read.
std::vector<InstanceRecord> find_running_instance(const std::string& proc_root = "/proc");

// Raises the running instance's window by its title (wmctrl, else xdotool).
// True when a tool reported success. Each tool gets `tool_timeout_seconds`.
bool activate_existing_window(double tool_timeout_seconds = 1.0);

// The variant's lock file: /run/lock/<name>.lock as root, else in the user's
// runtime folder (XDG_RUNTIME_DIR, else /run/user/<uid>); empty without one.
std::string instance_lock_path(const std::string& canonical_name, uid_t euid);

enum class InstanceLockState {
  acquired,       // this process is the running instance
  held_by_other,  // another process holds the lock
  unavailable,    // no lock file could be used
};

struct InstanceLock {
  InstanceLockState state = InstanceLockState::unavailable;
  int fd = -1;        // the locked descriptor (close-on-exec) when acquired
  std::string error;  // why, when unavailable
};

// Takes the exclusive lock on `lock_path` without waiting. The file is made
// when missing; a link or a file of another owner at the path (a world-writable
// /run/lock) is removed and made anew, never followed or trusted.
InstanceLock try_instance_lock(const std::string& lock_path);

// The check of start-up: takes the variant's lock for the life of the process;
// when another instance holds it, raises that one's window and ends this
// process with code 0. Without a usable lock file the process scan decides.
// `after_elevation` selects the second check's log lines.
void single_instance_check(bool after_elevation);

// The first start after a self-update skips the check but still becomes the
// running instance: it takes the lock once the replaced process has let it go,
// waiting at most `wait` (then it goes on without, with a log line).
void take_instance_lock_after_update(std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace qvt
