// Freeing the apt/dpkg lock files before a package-manager command.
//
// A lock file is removed only when it is known that no process holds it:
// `fuser` exiting 1 with nothing printed means free; a missing `fuser`, any
// other exit code or an error message means unknown, and the file stays.
// What happens to a holder is the caller's policy: the handler base asks it to
// end (SIGTERM, then SIGKILL; this program and its parent are never signalled),
// the system update never signals one and only waits for it to let go. dpkg at
// work is never signalled under either policy: a lock held by dpkg itself, or
// by a front-end (apt, unattended-upgrades...) while its dpkg child runs, is
// waited for within a limit, since a dpkg ended mid-unpack or mid-configure
// leaves packages half-installed. That wait has one limit for the whole
// release (all lock files together), measured by the clock; a dpkg run that
// outlasts it is remembered, so the commands after it are not held up by the
// same run again: they are refused at once.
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

enum class LockHolderPolicy {
  ask_to_end,  // SIGTERM, first wait, SIGKILL to those left, second wait
  leave_alone, // no signal: the two waits, then one more look
};

struct PackageLockSettings {
  std::vector<std::string> lock_files = PACKAGE_LOCK_FILES;
  LockHolderPolicy holders = LockHolderPolicy::ask_to_end;
  // The grace given to a holder, in two parts (after SIGTERM and after SIGKILL
  // when holders are asked to end).
  std::chrono::milliseconds after_term{1500};
  std::chrono::milliseconds after_kill{500};
  // How long dpkg at work is waited for when holders are asked to end (for
  // all lock files of one release together), and how often its lock is looked
  // at meanwhile.
  std::chrono::milliseconds dpkg_wait{std::chrono::minutes(5)};
  std::chrono::milliseconds dpkg_poll{std::chrono::seconds(1)};
  // Where the dpkg wait is measured; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The limit of one `fuser` query.
  std::chrono::milliseconds query_timeout{3000};
  // Tests run as root inside a sandbox; production asks geteuid().
  std::function<bool()> is_root;
  // The grace waits; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The warning logged instead of any release when not root.
  std::string not_root_warning = "[PKG_LOCK] Нет прав root для принудительной очистки lock — пропускаю";
};

// The holders of a lock file: an empty list when free, nothing when that
// cannot be told.
std::optional<std::vector<pid_t>> find_lock_holders(const std::string& lock_file,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The dpkg process among `holders`: a holder named dpkg, or a dpkg process
// below a holder; nothing when no dpkg runs there.
std::optional<pid_t> find_dpkg_at_work(const std::vector<pid_t>& holders);

struct PackageLockRelease {
  // dpkg at work that held a lock past the wait (or the run that did so
  // before): the command must not run now.
  std::optional<pid_t> busy_dpkg;
};

PackageLockRelease _ensure_package_manager_ready_before_run(const PackageLockSettings& settings = {});

// For tests: forget the dpkg run that outlasted an earlier wait.
void forget_busy_dpkg_for_tests();

}  // namespace qvt
