// Freeing the apt/dpkg lock files before a package-manager command.
//
// A lock file is removed only when it is known that no process holds it:
// `fuser` exiting 1 with nothing printed means free; a missing `fuser`, any
// other exit code or an error message means unknown, and the file stays.
// Holders are asked to end (SIGTERM, then SIGKILL); this program and its parent
// are never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

// In the order in which they are handled.
extern const std::vector<std::string> PACKAGE_LOCK_FILES;

struct PackageLockSettings {
  std::vector<std::string> lock_files = PACKAGE_LOCK_FILES;
  std::chrono::milliseconds after_term{1500};
  std::chrono::milliseconds after_kill{500};
  // Tests run as root inside a sandbox; production asks geteuid().
  std::function<bool()> is_root;
};

// The holders of a lock file: an empty list when free, nothing when that
// cannot be told.
std::optional<std::vector<pid_t>> find_lock_holders(const std::string& lock_file);

void _ensure_package_manager_ready_before_run(const PackageLockSettings& settings = {});

}  // namespace qvt
