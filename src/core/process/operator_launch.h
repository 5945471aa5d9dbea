// Programs opened for the operator (the file manager, the system monitor, the
// desktop's opener): they run in a session of their own, their output
// discarded, and may outlive the program. Nothing waits for them where they
// are started, yet each one's exit is collected by a small waiting thread, so
// none stays behind as a zombie while the window runs on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct ChildStart;

// Starts argv (no shell); the pid, or -1 with `error` set.
pid_t launch_for_operator(const std::vector<std::string>& argv, std::string* error = nullptr);

// How a launched program settled, told once on the waiting thread: its wait
// status when it ended within `settle`, nothing when it still ran then (an
// opener that stays with the program it opened).
using OperatorProgramSettled = std::function<void(std::optional<int> wait_status)>;

// Starts a prepared child (its output is discarded and it may outlive the
// program, whatever `start` says) and collects its exit as above.
pid_t launch_for_operator(const ChildStart& start, std::string* error, std::chrono::milliseconds settle,
                          OperatorProgramSettled settled);

}  // namespace qvt
