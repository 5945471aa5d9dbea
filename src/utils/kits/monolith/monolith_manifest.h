// Reading the Dunvale kit's manifest (its first member only), with a cache,
// and the test whether a catalog archive is in the kit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

using MonolithManifest = std::shared_ptr<const Json>;

// The parsed manifest, or null: not a regular file, no first member, a first
// member of another name (one warning), no data, or unreadable JSON.
MonolithManifest read_monolith_manifest(const std::string& monolith_path);
// The same through the process-wide cache, keyed by path, modification time,
// size and inode; a failed read is cached too until the file changes. Null
// without touching the cache when the file's facts cannot be read.
MonolithManifest get_cached_monolith_manifest(const std::string& monolith_path);
void clear_monolith_manifest_cache();

// False for the kit itself and for an archive whose record says
// `include_in_monolith: false`; true otherwise, also for unknown ids.
bool catalog_archive_should_use_monolith(const std::string& archive_id);

// The member name the manifest gives the archive ("\" written as "/"), or nothing.
std::optional<std::string> resolve_member_path_in_monolith(const std::string& monolith_path,
                                                           const std::string& archive_id);

// The size the manifest declares for a member (its first entry naming it), or
// nothing when no entry names it or the size is 0 (the builder could not read
// it). A member that expands to more than this is refused.
std::optional<std::uint64_t> monolith_declared_member_size(const std::string& monolith_path,
                                                           const std::string& member_path);

// The kit's path (the catalog path of "dunvale"): (path, error), one of them set.
struct MonolithPath {
  std::optional<std::string> path;
  std::optional<std::string> error;
};
MonolithPath _monolith_tar_path();

// The kit file exists and its manifest lists the id.
bool monolith_has_archive_id(const std::string& archive_id);

// Prints the manifest into the log.
void log_monolith_manifest_for_debug();

}  // namespace qvt
