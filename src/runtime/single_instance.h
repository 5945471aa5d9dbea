// One running instance: finding another instance of the program, raising its
// window, and the check that ends a second start.
#pragma once

#include <sys/types.h>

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

// The check of start-up: when another instance runs, raises its window and
// ends this process with code 0. `after_elevation` selects the second check's
// log lines.
void single_instance_check(bool after_elevation);

}  // namespace qvt
