// Freeing disk space on the operator's request: only what can be had again.
// Unfinished downloads and kit extractions (".part" under the Kelmora folder),
// the program's temporary folders, the offline kit builder's private apt cache,
// and the local files of catalog archives that the Dunvale kit verifiably
// holds. The kit itself is never deleted. No step follows a symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/constants.h"

namespace qvt {

struct CleanupResult {
  long long deleted_files = 0;
  long long deleted_dirs = 0;        // temporary folders and pruned empty folders
  long long deleted_empty_dirs = 0;  // the pruned ones among them
  std::uint64_t bytes_freed = 0;
  std::vector<std::string> details;  // one summary line
  // True when no catalog archive file could be deleted because the kit is
  // missing, its manifest unreadable, or the kit does not read whole.
  bool skipped_local_archives = false;
  long long failed_deletes = 0;
};

struct CleanupOptions {
  bool include_tmp_dirs = true;
  // Searched in this order for the temporary folder prefixes.
  std::vector<std::string> temp_bases = {"/var/tmp", "/tmp"};
  // Cleaned only when it lies below "/var/cache/apt/".
  std::string apt_cache_dir = OFFLINE_APT_CACHE_DIR;
  // Asked before each step; true ends the clean-up there (what is deleted stays deleted).
  std::function<bool()> stop_requested;
};

// The temporary folder prefixes (offline kit builder and deployment, Wine
// packages archive, repository checker).
inline const std::vector<std::string> CLEANUP_TEMP_PREFIXES = {"qvt_offline_", "qvt_wine_prepare_",
                                                               "apt-check-lists-"};

// Never fails: each failed deletion counts in failed_deletes.
CleanupResult deep_cleanup_space(const CleanupOptions& options = {});

// What the kit holds under one member name (its last occurrence).
struct KitMemberFacts {
  bool regular = false;
  std::uint64_t size = 0;
};
// Every member of the kit, read to the last byte: nothing when the kit does
// not read whole (a gzip or tar error anywhere).
std::optional<std::map<std::string, KitMemberFacts>> _read_kit_members(const std::string& kit_path);

// Inner operations.
std::string _fmt_bytes(long long n);
std::uint64_t _safe_stat_size(const std::string& path);
// (ok, bytes, error). A regular file or a link is deleted (a link as itself);
// anything else is a success with 0 bytes.
std::tuple<bool, std::uint64_t, std::string> _remove_file(const std::string& path);
// (ok, bytes, files, error). A folder (never a link to one) with its content.
std::tuple<bool, std::uint64_t, long long, std::string> _remove_dir(const std::string& path);
// Removes the empty folders from the file's folder upward, strictly below
// `stop_dir`; returns how many.
int _prune_empty_parents(const std::string& path, const std::string& stop_dir);

}  // namespace qvt
