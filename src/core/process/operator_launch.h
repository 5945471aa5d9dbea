// Programs opened for the operator (the file manager, the system monitor):
// they run in a session of their own, their output discarded, and may outlive
// the program. Nothing waits for them where they are started, yet each one's
// exit is collected by a small waiting thread, so none stays behind as a zombie
// while the window runs on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvt {

// Starts argv (no shell); the pid, or -1 with `error` set.
pid_t launch_for_operator(const std::vector<std::string>& argv, std::string* error = nullptr);

}  // namespace qvt
