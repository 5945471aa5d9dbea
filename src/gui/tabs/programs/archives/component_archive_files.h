// Which files of an installed component's Wine prefix go into its component
// archive: the catalog's include and exclude patterns mapped into the prefix
// folder, expanded, and made relative to it. Pure functions over the disk;
// no state, no child processes.
//
// The archive is built by root from a folder the user owns, so a file is kept
// only when its real path lies inside the prefix's real path: a drive link
// (dosdevices/c:) or any other link turned towards another folder yields
// nothing from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvt {

// The absolute pattern of one catalog pattern inside `prefix`: backslashes
// become "/", leading "/" go, and the lower-cased head picks the rule (root/,
// wineprefix/, the four prefix-root files, drive_c/, dosdevices/c:/, c:/,
// else drive C). Paths on drive C go through the prefix's dosdevices/c:
// link. Empty for a blank pattern.
std::string _map_component_archive_pattern_to_abs(const std::string& prefix, const std::string& pattern);

struct ComponentArchiveFiles {
  // Relative to the prefix, "/"-separated, ascending by absolute path.
  std::vector<std::string> relative_paths;
  std::uintmax_t total_bytes = 0;
};

// The include set minus the exclude set. A mapped pattern with "*", "?" or
// "[" is a shell pattern in which a "**" component also spans folders (names
// beginning with "." match only a pattern that begins with "."); a folder
// stands for every file below it. Linked sub-folders are never entered, links
// in the pattern's literal part are followed. Dropped: paths that leave the
// prefix, files whose real path lies outside the prefix's real path, files
// whose size cannot be read.
ComponentArchiveFiles _collect_component_archive_relative_files(const std::string& prefix,
                                                                const std::vector<std::string>& include_patterns,
                                                                const std::vector<std::string>& exclude_patterns);

}  // namespace qvt
