/*
 * Tells whether an archive can be had without a network and, on request, places a missing one at
 * its catalog path. The availability checks try the file on disk before the monolith and turn
 * every exception into false, so callers need no catch. ensure_catalog_archive_local_or_monolith
 * is the part that writes: it resolves the path, creates the folder, extracts from the monolith
 * and tests the file again.
 */
#include "utils/kits/archive_offline_state.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>

#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/text/strings.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_extract.h"
#include "utils/kits/monolith/monolith_format.h"
#include "utils/kits/monolith/monolith_manifest.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// An empty file counts as absent, so a zero-byte leftover is not taken for an archive.
bool offline_file_present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

bool archive_in_monolith(const std::string& archive_id) {
  try {
    std::string id = trim(archive_id);
    // The monolith's own id is answered without a lookup: it is the container, not one of the
    // archives in it.
    if (id.empty() || id == MONOLITH_ARCHIVE_ID) return false;
    return monolith_has_archive_id(id);
  } catch (...) {
    return false;
  }
}

bool archive_offline_available(const std::string& archive_id) {
  try {
    std::string id = trim(archive_id);
    if (id.empty()) return false;
    const Json* record = find_archive(id);
    // A `local_path` is required even if the monolith holds the archive, because without one there
    // is no catalog path to place it at.
    if (!record || !record->is_object() || trim(ArchiveRecord(*record).local_path()).empty()) return false;
    if (archive_has_nonempty_file(id)) return true;
    if (id == MONOLITH_ARCHIVE_ID) return false;
    return archive_in_monolith(id);
  } catch (...) {
    return false;
  }
}

bool component_archive_offline_available(const std::string& component_id) {
  try {
    const Json* record = find_component(component_id);
    if (!record || !record->is_object()) return false;
    const ComponentRecord component(*record);
    if (!component.remote_source_is_object()) return false;
    std::string archive_id = trim(component.archive_id());
    // A component's `archive_id` decides alone: when it is set, the component's own `local_path`
    // is not tried, even if the archive is unavailable.
    if (!archive_id.empty()) return archive_offline_available(archive_id);

    std::string local = trim(component.remote_source().local_path());
    if (local.empty()) return false;
    // The placeholder has to be filled in before the disk test, or the literal braces would be
    // looked for in the file name.
    Json rendered = render_archive_template_field(Json(local));
    std::string path = rendered.is_string() ? rendered.get<std::string>() : local;
    // An empty rendering is harmless: path[0] then reads the terminating null, the path becomes
    // the Kelmora folder, and a folder fails the regular-file test.
    if (path[0] != '/') path = (fs::path(archive_seams::kelmora_dir()) / path).string();
    return offline_file_present(path);
  } catch (...) {
    return false;
  }
}

Json render_archive_template_field(const Json& value) {
  if (!value.is_string()) return value;
  return Json(render_catalog_template(value.get<std::string>()));
}

ArchiveReady ensure_catalog_archive_local_or_monolith(const std::string& archive_id,
                                                      const ArchiveProgressReport& progress_manager,
                                                      const std::string& progress_process_type) {
  auto resolved = resolve_catalog_archive_full_path(archive_id);
  if (!resolved.path) return {false, std::nullopt, resolved.error.value_or("Не удалось определить путь архива")};
  const std::string path = *resolved.path;
  if (offline_file_present(path)) return {true, path, std::nullopt};

  try {
    // The folder is made before the monolith is tried, so a caller told to download also finds it
    // ready. An existing folder is no error.
    auto folder = fs::path(path).parent_path();
    fs::create_directories(folder);
    archive_seams::fix_permissions(folder.string(), false);
  } catch (const std::exception& e) {
    universal_print("[ERROR] Не удалось создать каталог для архива " + archive_id + ": " + e.what(),
                    {"analysis", "ERROR", true});
    return {false, path, std::string(e.what())};
  }
  // The monolith cannot be extracted from itself, so its file is left to a download.
  if (archive_id == MONOLITH_ARCHIVE_ID) return {false, path, std::nullopt};

  try {
    // The report has its own try, so a failing progress display does not stop the extraction.
    try {
      const std::string stage = "Загрузка архива: " + archive_id;
      const std::string details = "Извлечение из монолита (Dunvale)…";
      if (progress_manager)
        progress_manager(progress_process_type, stage, 0, 0, details);
      else
        archive_seams::update_progress(progress_process_type, stage, 0, 0, details);
    } catch (...) {
    }
    // Success needs both the extraction's own answer and a nonempty file at the path.
    if (materialize_archive_from_monolith_to_path(archive_id, path) && offline_file_present(path)) {
      // A failed hand-over does not undo the result: the file is already in place.
      try {
        archive_seams::fix_permissions(path, false);
      } catch (...) {
      }
      return {true, path, std::nullopt};
    }
  } catch (const std::exception& e) {
    // Only a warning, with no blocking error set, since the file can still be downloaded to the
    // same path.
    universal_print("[WARNING] Монолит (предзагрузка архива " + archive_id + "): " + e.what(),
                    {"analysis", "WARNING", false});
  }
  return {false, path, std::nullopt};
}

}  // namespace qvt
