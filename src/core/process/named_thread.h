// Worker threads under their full names. The starter registers the name for
// the logs while the thread runs, gives the kernel its first 15 bytes (all a
// kernel thread name holds) and catches everything at the thread's top, so no
// exception ends the process: it is logged as "[ERROR] <label>: <text>".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvt {

inline constexpr std::size_t KERNEL_THREAD_NAME_BYTES = 15;

// The kernel's share of a full name: its first 15 bytes.
std::string kernel_thread_name(std::string_view full_name);

// Starts `body` in a thread named `name`. `error_label` heads the log line of an
// escaped exception (empty: "Поток <name>"). Throws std::system_error only when
// no thread can be made, as std::thread does.
std::thread start_named_thread(std::string name, std::function<void()> body, std::string error_label = {});

// The same for a thread nobody waits for. False (and a log line) when no thread
// could be made.
bool start_daemon_thread(std::string name, std::function<void()> body, std::string error_label = {});

// The calling thread's full name; empty for a thread not started by the above.
std::string current_thread_name();

// Full names of the threads started by the above that have not ended yet
// (counted from the start call on), oldest first.
std::vector<std::string> running_thread_names();

// The same threads with what the thread overview shows of them.
struct RunningThread {
  std::string name;
  bool daemon = false;       // started by start_daemon_thread
  bool is_caller = false;    // the thread asking
};
std::vector<RunningThread> running_threads();

}  // namespace qvt
