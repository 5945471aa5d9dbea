// Waiting for an event a test can observe (a file, a process, a state)
// instead of sleeping for a guessed time. The limits only end a test that
// would otherwise hang; a passing test never comes near them, even on a
// loaded machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qvt::test {

inline constexpr std::chrono::seconds EVENT_LIMIT{60};

// The limit a test gives a real tool (apt, dpkg, dpkg-query, fuser) that must
// answer for the test to mean anything, in place of the program's own few
// seconds: under a sanitizer on a busy two-core machine such a run may take
// longer than those. Only a test of the time-out itself keeps the program's
// limit.
inline constexpr std::chrono::minutes REAL_TOOL_LIMIT{5};

// Asks `done` every few milliseconds until it answers true (then true) or
// `limit` has passed (then false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = EVENT_LIMIT);

// The process's name as the kernel shows it (/proc/<pid>/comm, 15 characters
// at most); empty when there is no such process.
std::string process_name(pid_t pid);
// Until `pid` runs under `name` (the kernel keeps its first 15 characters).
bool wait_for_exec(pid_t pid, const std::string& name, std::chrono::milliseconds limit = EVENT_LIMIT);

// Gone, or a zombie waiting for its parent.
bool process_ended(pid_t pid);
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit = EVENT_LIMIT);
// Live processes (not zombies) owned by `uid`.
std::vector<pid_t> live_processes_of(uid_t uid);

// A clock for a time-out test: it stands still until `file` holds a whole
// line, then jumps an hour. A child's start-up on a busy machine then never
// counts into its time-out, and a kill between the shell's open of the file
// and its write cannot leave the file empty. The first reading, taken when
// the run starts, is the zero the time-out counts from, however fast the
// child was.
std::function<std::chrono::steady_clock::time_point()> clock_running_out_once_written(
    const std::filesystem::path& file);

// Until the file holds a whole line; returns its text ("" after the limit).
std::string wait_for_line(const std::filesystem::path& file, std::chrono::milliseconds limit = EVENT_LIMIT);

}  // namespace qvt::test
