// Shared pieces of the system updater tests: a window that keeps every printed
// line and answers for its installation processes, settings that keep the
// updater inside a test folder (lock files, disk figures, pauses recorded
// instead of slept), and fake package tools whose answer depends on their
// first arguments.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "managers/system_updater.h"
#include "support/fakes/handler_fixtures.h"
#include "support/fakes/os_update_fakes.h"
#include "support/process/wait.h"

namespace qvt::test {

class UpdaterWindow : public LogWindow, public RecordingInstallationProcesses {
 public:
  // Analysis lines without their time stamp.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.size() > 26 ? line.substr(26) : line);
    return out;
  }
  // The task marker lines, "[TASK][<MARKER>] <message>", in order.
  std::vector<std::string> markers() const {
    std::vector<std::string> out;
    for (const auto& line : texts()) {
      const auto at = line.find("[TASK][");
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
};

// Pauses the updater asked for, in order; none is slept.
class RecordedPauses {
 public:
  std::function<void(std::chrono::milliseconds)> sleeper() {
    return [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(wait);
    };
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

inline constexpr std::uint64_t GIB_BYTES = 1024ULL * 1024 * 1024;

// `settings` whose direct runs' short limits, the update check's and the lock
// query's are REAL_TOOL_LIMIT: real apt, dpkg and fuser must answer (a time-out
// test sets its own).
inline SystemUpdaterSettings with_real_tool_limits(SystemUpdaterSettings settings = {}) {
  for (auto* limit : {&settings.limits.dpkg_audit, &settings.limits.dpkg_audit_repair, &settings.limits.dpkg_list,
                      &settings.limits.dpkg_version, &settings.flow.update_check_limit,
                      &settings.package_locks.query_timeout})
    *limit = REAL_TOOL_LIMIT;
  return settings;
}

// Lock files below `lock_dir` (none created), root, 10 GiB free, pauses
// recorded, the limits of real tools.
inline SystemUpdaterSettings test_updater_settings(const std::filesystem::path& lock_dir, RecordedPauses& pauses) {
  SystemUpdaterSettings settings = with_real_tool_limits();
  settings.package_locks.lock_files.clear();
  for (const char* name : {"lock-frontend", "lock", "archives-lock", "lists/lock"})
    settings.package_locks.lock_files.push_back((lock_dir / name).string());
  settings.package_locks.is_root = [] { return true; };
  settings.package_locks.sleep = pauses.sleeper();
  settings.sleep = pauses.sleeper();
  settings.disk_usage = [](DiskUsage* usage, std::string*) {
    *usage = {100 * GIB_BYTES, 90 * GIB_BYTES, 10 * GIB_BYTES};
    return true;
  };
  return settings;
}

// A bash `case` on the fake's arguments: each pair is a pattern of "$*"
// (blanks match blanks) and the lines run for it; anything else exits 0 silently.
inline std::string answer_by_arguments(const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string script = "case \"$*\" in\n";
  for (const auto& [pattern, body] : cases) {
    std::string escaped;  // a blank in a case pattern must be escaped
    for (char c : pattern) escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
    script += "  " + escaped + ")\n" + body + "\n    ;;\n";
  }
  script += "esac\nexit 0\n";
  return script;
}

}  // namespace qvt::test
