// Package-manager commands: recognising them before they run, and leaving
// dpkg consistent after a stop ended one.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/process/child_process.h"

namespace qvt {

// apt-get, apt or dpkg as the first word (after a leading sudo); apt-cache,
// dpkg-query and dpkg-deb are not.
bool _is_package_manager_command(const std::vector<std::string>& command);
// The same for a command written as one text.
bool _is_package_manager_command(const std::string& command);
// `dpkg -i` / `dpkg --install`, optionally after sudo; only a list counts.
bool _is_dpkg_install_command(const std::vector<std::string>& command);

// After a stop that ended apt or dpkg in the middle of a package
// command (OS update, a component's packages, the package tab): dpkg is left
// consistent before the program goes on or exits, and the log says which.
//
// The stop ends the command with its whole process group, so dpkg may have
// been cut off while it unpacked or configured a package. When `dpkg --audit`
// finds anything, `dpkg --configure -a` finishes what was begun; a package
// cut off while unpacking (half-installed) is beyond it, and
// `apt-get install -f` puts it in place. Both share one limit, measured by the
// clock. The repairs are direct runs: they do not watch the cancel flag, and a
// further stop asked for meanwhile is put off with one line saying why.

struct DpkgStopRepairSettings {
  std::chrono::milliseconds audit_limit{std::chrono::seconds(10)};
  // The whole repair: dpkg --configure -a and, when needed, apt-get install -f.
  std::chrono::milliseconds repair_limit{std::chrono::minutes(5)};
  // Where the limit is measured; the steady clock when empty.
  ChildClock clock;
};

enum class DpkgAfterStop {
  consistent,        // the audit found nothing: nothing was run
  repaired,          // the repair ran and the audit is clean now
  left_inconsistent, // the repair did not make the audit clean within the limit
};

// Audits dpkg after a stop and repairs it when needed; every outcome is said
// in the log (and the window's small log).
DpkgAfterStop leave_dpkg_consistent_after_stop(const DpkgStopRepairSettings& settings = {});

// True while a repair after a stop runs (the window's stop tells the operator
// what the worker still does instead of announcing a kill).
bool dpkg_stop_repair_running();

// A direct `dpkg --audit`: true when it ran and found nothing. Findings go to
// stdout; a warning on stderr alone leaves dpkg sound. `findings` gets what it
// printed, or why it did not run.
bool dpkg_audit_is_clean(std::chrono::milliseconds limit, std::string* findings = nullptr);

}  // namespace qvt
