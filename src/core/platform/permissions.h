// Handing what the program made as root over to the real user: owner and
// mode of a path (and optionally its tree), and the owner of the parents the
// program created for it. Never follows a symbolic link, never fails, never
// reports.
#pragma once

#include <optional>
#include <string>

#include "core/platform/real_user.h"

namespace qvt {

// The folders below which ownership may be handed over, in precedence order.
struct PermissionAreas {
  std::string home;       // strictly below it
  std::string start_dir;  // itself or below it
  std::string tmp = "/tmp";          // strictly below it
  std::string var_tmp = "/var/tmp";  // strictly below it
};

// The root of the first area that holds `path`; both are compared as
// absolute, normalised paths, component by component (path_within.h). Empty
// roots are no area, and neither is "/": it never makes every path handed over.
std::optional<std::string> find_permission_area(const std::string& path, const PermissionAreas& areas);

// A program executable: the name is BINARY_FILENAME or starts with it and "-".
bool is_program_executable(const std::string& file_name);

// The mode a handed-over file gets: 0755 for a program executable, else
// FILE_PERMISSIONS plus the execute bits the file already has.
unsigned handed_over_file_mode(const std::string& file_name, unsigned current_mode);

// Hands `path` to the owner of get_handover_owner() when it lies in one of
// the areas (owner's home, start directory, /tmp, /var/tmp). Files get the
// owner and handed_over_file_mode, folders the owner and DIR_PERMISSIONS
// (with `recursive`, the whole tree below, links neither changed nor
// followed); then the parents below the area root get the owner. Without a
// real user while running as root, nothing changes.
void fix_permissions(const std::string& path, bool recursive = false);

// The same below the given start directory (empty: none); without
// `temp_areas`, nothing in /tmp or /var/tmp is handed over.
void fix_permissions_below(const std::string& path, bool recursive, const std::string& start_dir, bool temp_areas);

// The same with the owner and the areas given.
void fix_permissions_for(const std::string& path, bool recursive, const AccountInfo& owner,
                         const PermissionAreas& areas);

}  // namespace qvt
