/*
 * Turns an archive id into a path, a file test and a place in the display order. Everything about
 * files goes through resolve_catalog_archive_full_path: archive_catalog_path_and_isfile adds a
 * file test to its answer, and archive_has_nonempty_file adds a size test to that. Sorting is
 * separate and touches no disk: it builds one key per id, then orders the pairs.
 */
#include "utils/kits/archive_catalog_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/config/catalog.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/kits/archive_seams.h"

namespace qvt {

// The id is looked up exactly as given; archive_catalog_path_and_isfile trims it before calling.
ArchivePath resolve_catalog_archive_full_path(const std::string& archive_id) {
  const Json* record = find_archive(archive_id);
  if (!record || !record->is_object()) return {std::nullopt, "Архив не найден в каталоге"};
  const ArchiveRecord archive(*record);
  std::string local_path = archive.local_path();
  if (local_path.empty()) return {std::nullopt, "В каталоге не указан local_path"};
  // An absolute path returns before `local_base` is read, so a bad base or an unknown start
  // directory cannot fail it.
  if (!local_path.empty() && local_path[0] == '/') return {local_path, std::nullopt};

  std::string base_key = trim(archive.local_base());
  std::string base;
  // Both folder lookups throw when the folder cannot be found; the catch turns that into an error
  // text like the other failures.
  try {
    if (base_key.empty() || base_key == "kelmora")
      base = archive_seams::kelmora_dir();
    else if (base_key == "root")
      base = archive_seams::script_dir();
    else
      return {std::nullopt, "Некорректный local_base в каталоге архива: " + base_key};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Не удалось определить базовую директорию архива: ") + e.what()};
  }
  if (base.empty()) return {std::nullopt, "Не удалось определить базовую директорию архива"};
  // A plain join: the relative path is appended as written.
  if (base.back() != '/') base += '/';
  // For example, base "/srv/app" and "kits/a.tar" give "/srv/app/kits/a.tar".
  return {base + local_path, std::nullopt};
}

ArchivePathState archive_catalog_path_and_isfile(const std::string& archive_id) {
  if (trim(archive_id).empty()) return {std::nullopt, "Некорректный archive_id", false};
  auto resolved = resolve_catalog_archive_full_path(trim(archive_id));
  if (!resolved.path) return {std::nullopt, resolved.error.value_or("Не удалось определить путь архива"), false};
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file counts. A failed stat gives false,
  // not a resolve error.
  bool is_file = ::stat(resolved.path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return {resolved.path, std::nullopt, is_file};
}

bool archive_has_nonempty_file(const std::string& archive_id) {
  auto state = archive_catalog_path_and_isfile(archive_id);
  if (state.resolve_error || !state.is_file) return false;
  // ArchivePathState carries no size, hence the second stat; a file removed in between gives
  // false.
  struct stat st{};
  return ::stat(state.full_path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

ArchiveSortKey catalog_archive_entry_sort_key(const Json& record) {
  const ArchiveRecord archive(record);
  long long priority = 1000;
  // A missing value, or one of a type not handled below, keeps the default of 1000.
  if (const Json* p = archive.sort_priority_value()) {
    if (p->is_boolean()) {
      priority = p->get<bool>() ? 1 : 0;
    } else if (p->is_number_integer()) {
      priority = p->get<long long>();
    } else if (p->is_number_float()) {
      priority = FormatValue(p->get<double>()).to_integer().value_or(1000);
    } else if (p->is_string()) {
      priority = FormatValue(p->get<std::string>()).to_integer().value_or(1000);
    }
  }
  return {priority, archive.given_display_name(), archive.id()};
}

std::vector<std::string> sort_archive_ids_for_ui_order(const std::vector<std::string>& ids) {
  std::vector<std::pair<ArchiveSortKey, std::string>> keyed;
  keyed.reserve(ids.size());
  for (const auto& id : ids) {
    const Json* record = id.empty() ? nullptr : find_archive(id);
    // An unknown id gets 10000 and so lands after records with the default 1000, but before a
    // record whose priority is, say, 20000.
    if (record && record->is_object())
      keyed.emplace_back(catalog_archive_entry_sort_key(*record), id);
    else
      keyed.emplace_back(ArchiveSortKey{10000, "", id}, id);
  }
  // Only the keys are compared: priority first, then display name, then id.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

}  // namespace qvt
