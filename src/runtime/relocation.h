// Keeping the program in one place under one name: the move into
// ~/Astra/<canonical name> and the rename in place to the canonical name, each
// followed by a re-execution.
#pragma once

#include <string>

namespace qvt {

// Counts relocation and rename re-executions of one start; at the limit both
// steps are skipped, so a fault can never re-execute the program endlessly.
inline constexpr const char* REEXEC_COUNTER_ENV = "QVT_REEXEC_COUNT";
inline constexpr int REEXEC_LIMIT = 3;
// Clears the counter once start-up has passed the two steps.
void clear_reexec_counter();

// Moves (fixed medium, same file system) or copies (removable medium, other
// file system) the executable to ~/Astra/<canonical name> and replaces the
// process with it. Returns only when nothing was done or the step failed.
void maybe_relocate_linux_frozen_home(const std::string& canonical_binary_name);

// Renames the executable in its own folder to the canonical name and replaces
// the process. False when nothing was done or the rename failed.
bool ensure_correct_binary_name(const std::string& canonical_binary_name);

// Replaces the process with `new_path` and the current arguments. Throws
// std::runtime_error when the replacement fails.
void restart_with_path(const std::string& new_path);

// Whether `path` lies on a removable medium, from `findmnt` and the block
// devices under `sysfs_root`. Any doubt answers true.
// `findmnt_timeout_seconds` bounds the findmnt run.
bool is_removable_medium(const std::string& path, const std::string& sysfs_root = "/sys",
                         double findmnt_timeout_seconds = 4.0);

}  // namespace qvt
