// First-run snapshot of the APT list files: sources.list.orig beside the main
// list, and sources.list.d.orig/ with copies of the drop-in *.list files (or the
// empty marker .qvt_no_dropins). Taken once per machine, as root; restorable.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "repos/repo_paths.h"

namespace qvt {

// Takes what is missing of the snapshot. Never throws; failures are logged as
// warnings. The drop-in snapshot is built in a temporary folder beside it and
// renamed into place, so a crash part-way leaves it untaken.
void ensure_apt_sources_first_run_backup();
void ensure_apt_sources_first_run_backup(const RepoPaths& paths);

// Puts the snapshot back: (ok, error text).
using RestoreResult = std::pair<bool, std::optional<std::string>>;
RestoreResult restore_apt_sources_from_first_run_backup();
RestoreResult restore_apt_sources_from_first_run_backup(const RepoPaths& paths);

}  // namespace qvt
