/*
 * Polls /proc and files so that a test can wait for an event instead of a fixed time. The waits
 * for an exec, a process end and a line hand a condition to wait_until, and each poll reads the
 * file anew. The clock for time-out tests does no waiting itself: it looks at its file whenever it
 * is read.
 */
#include "support/process/wait.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace qvt::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition comes before the clock, so even a zero limit asks once, and an event during
    // the last sleep still counts.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool wait_for_exec(pid_t pid, const std::string& name, std::chrono::milliseconds limit) {
  // Without the cut a longer name would never match: "unattended-upgrade" is shown as
  // "unattended-upgr".
  const std::string shown = name.substr(0, 15);
  return wait_until([&] { return process_name(pid) == shown; }, limit);
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name stands in parentheses and may itself hold ")" or spaces, so the last ")" counts: in
  // "42 (a) b) S 1" the state S is two places after it.
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
         line[paren + 2] == 'X';
}

std::vector<pid_t> live_processes_of(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // A process that went away since the listing fails here and is skipped.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!process_ended(pid)) found.push_back(pid);
  }
  return found;
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until([&] { return process_ended(pid); }, limit);
}

std::string wait_for_line(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  std::string text;
  wait_until(
      [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        return !text.empty() && text.back() == '\n';
      },
      limit);
  // The last poll's text may be half a line; it is dropped.
  return !text.empty() && text.back() == '\n' ? text : std::string();
}

std::function<std::chrono::steady_clock::time_point()> clock_running_out_once_written(
    const std::filesystem::path& file) {
  return [file, started = false]() mutable {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The exchange yields false on the first call, so that reading is zero even when the file is
    // already complete.
    const bool written = std::exchange(started, true) && !text.empty() && text.back() == '\n';
    return std::chrono::steady_clock::time_point{} + (written ? std::chrono::hours(1) : std::chrono::hours(0));
  };
}

}  // namespace qvt::test
