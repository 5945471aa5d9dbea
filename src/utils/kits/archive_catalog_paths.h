// Where each catalog archive's file lives, whether a usable file is there, and
// the order archives are shown and processed in. From the catalog and the local
// disk alone; no network, no state.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

// Exactly one of the two is set.
struct ArchivePath {
  std::optional<std::string> path;
  std::optional<std::string> error;
};

struct ArchivePathState {
  std::optional<std::string> full_path;
  std::optional<std::string> resolve_error;
  bool is_file = false;
};

// The archive's file: an absolute `local_path` as it is, else `local_path`
// joined to the folder named by `local_base` (absent, empty or "kelmora": the
// Kelmora folder; "root": the start directory). Nothing on disk is tested.
ArchivePath resolve_catalog_archive_full_path(const std::string& archive_id);
// The same operation under the names its callers know it by.
inline ArchivePath resolve_archive_catalog_path(const std::string& archive_id) {
  return resolve_catalog_archive_full_path(archive_id);
}
inline ArchivePath _resolve_archive_full_path(const std::string& archive_id) {
  return resolve_catalog_archive_full_path(archive_id);
}

ArchivePathState archive_catalog_path_and_isfile(const std::string& archive_id);
// A regular file of more than 0 bytes at the archive's path (the kit does not count).
bool archive_has_nonempty_file(const std::string& archive_id);

// (sort_priority, display_name, id) with the defaults 1000, "", "".
using ArchiveSortKey = std::tuple<long long, std::string, std::string>;
ArchiveSortKey catalog_archive_entry_sort_key(const Json& record);
// Ascending by that key; unknown ids sort as (10000, "", id); ties keep input order.
std::vector<std::string> sort_archive_ids_for_ui_order(const std::vector<std::string>& ids);

}  // namespace qvt
