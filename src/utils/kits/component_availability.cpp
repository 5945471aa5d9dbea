/*
 * Produces the two-part "local / remote" availability texts for rows, and the list of what is
 * missing for work without a network. A cell id is routed by its prefix to the archive or the
 * component check, and the answer becomes the left half of the text. check_offline_readiness goes
 * through the Kelmora folder, the system update kit and then the component archives, grouped by
 * path so that one missing file gives one message.
 */
#include "utils/kits/component_availability.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/base/component_tag.h"
#include "core/base/constants.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/config/sources.h"
#include "core/text/strings.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_offline_state.h"
#include "utils/kits/archive_roles.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

bool available_file_present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// There is no default branch: the unsettled value breaks out to the return at the end.
const char* remote_half(RemoteAvailability remote) {
  switch (remote) {
    case RemoteAvailability::yes:
      return AVAILABILITY_YES;
    case RemoteAvailability::no:
      return AVAILABILITY_NO;
    case RemoteAvailability::unsettled:
      break;
  }
  return AVAILABILITY_UNSETTLED;
}

// Components of one `local_path`, in catalog order.
struct ArchiveGroup {
  std::string local_path;
  std::vector<std::string> ids;
  std::vector<std::string> names;
};

// The component archives of this build, grouped by `local_path` in order of first appearance.
std::vector<ArchiveGroup> component_archive_groups() {
  // Without a known build, no component is filtered out by platform.
  const std::optional<std::string> build = get_astra_build();
  std::vector<ArchiveGroup> groups;
  // Maps a `local_path` to its position in `groups`. Positions stay valid when push_back moves the
  // elements; pointers to them would not.
  std::map<std::string, std::size_t> index;
  for (const auto& [id, record] : components_config().items()) {
    if (!record.is_object()) continue;
    const std::string local = ComponentRecord(record).remote_source().local_path();
    if (local.empty()) continue;
    const std::string platform = ComponentRecord(record).platform();
    // A component without a platform belongs to every build; one naming another build is skipped,
    // so its archive is not reported as missing.
    if (build && !platform.empty() && platform != *build) continue;
    // groups.size() is the position a new group is about to get; for a path already seen it is
    // ignored. Paths a, b, a give positions 0, 1 and 0, so the third component joins the first
    // group.
    auto [it, fresh] = index.try_emplace(local, groups.size());
    if (fresh) groups.push_back({local, {}, {}});
    ArchiveGroup& group = groups[it->second];
    const std::string name = ComponentRecord(record).name("");
    group.ids.push_back(id);
    group.names.push_back(name.empty() ? id : name);
  }
  return groups;
}

// Keeps messages short for widely shared archives: two names give "A, B", three or more give "A и
// др.".
std::string group_label(const std::vector<std::string>& names) {
  if (names.size() <= 2) return join(names, ", ");
  return names.front() + " и др.";
}

}  // namespace

std::string availability_text(const std::string& local_half, RemoteAvailability remote) {
  return local_half + " / " + remote_half(remote);
}

std::string availability_text(bool local_ok, RemoteAvailability remote) {
  return availability_text(std::string(local_ok ? AVAILABILITY_YES : AVAILABILITY_NO), remote);
}

bool availability_cell_local_ok(const std::string& cell_id) {
  const std::string_view prefix = WINE_ARCHIVE_ROW_ID_PREFIX;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (cell_id.rfind(prefix, 0) == 0) return get_archive_local_ok(cell_id.substr(prefix.size()));
  return get_component_local_ok(cell_id);
}

std::string availability_local_half(const std::string& cell_id) {
  return availability_cell_local_ok(cell_id) ? AVAILABILITY_YES : AVAILABILITY_NO;
}

bool get_component_local_ok(const std::string& component_id) {
  return component_archive_offline_available(component_id);
}

bool get_archive_local_ok(const std::string& archive_id) { return archive_offline_available(archive_id); }

// Narrower than get_archive_local_ok: an archive held only in the monolith is false here and true
// there.
bool get_archive_has_local_file(const std::string& archive_id) {
  try {
    return archive_has_nonempty_file(archive_id);
  } catch (...) {
    return false;
  }
}

std::vector<Json> get_sources_for_component(const Json& remote_source,
                                            const std::optional<EnabledSources>& enabled_sources,
                                            const Json* global_sources) {
  const Json& globals = global_sources ? *global_sources : component_sources_config();
  return collect_component_sources(remote_source, enabled_sources, globals, {.log_left_out = false});
}

OfflineReadiness check_offline_readiness() {
  std::string kelmora;
  try {
    kelmora = archive_seams::kelmora_dir();
  } catch (...) {
  }
  // With an error code, a folder that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  // Ends the check at once, since the tests below build their paths on this folder.
  if (kelmora.empty() || !fs::is_directory(kelmora, ec)) return {false, {"Каталог Kelmora не найден"}};

  std::vector<std::string> missing;
  const std::string kit_id = get_offline_system_update_archive_id();
  // Worked out once because it excuses two things: a missing Update folder and a missing kit file,
  // as either can be made good from an archive available offline.
  const bool kit_offline = archive_offline_available(kit_id);
  if (!fs::is_directory(fs::path(kelmora) / OFFLINE_UPDATE_SUBDIR, ec) && !kit_offline)
    missing.push_back("Папка Update не найдена");

  const ArchivePath kit_path = resolve_catalog_archive_full_path(kit_id);
  // An unresolved path is reported whatever `kit_offline` says: with a bad `local_base` the
  // monolith may hold the kit, yet there is no place to put it.
  if (!kit_path.path) {
    const std::string why = kit_path.error && !kit_path.error->empty() ? *kit_path.error : "каталог";
    missing.push_back("Обновление системы: не удалось определить путь архива (" + why + ")");
  } else if (!available_file_present(*kit_path.path) && !kit_offline) {
    missing.push_back("Обновление системы: архив не найден (" + fs::path(*kit_path.path).filename().string() + ")");
  }

  for (const auto& group : component_archive_groups()) {
    const fs::path path = fs::path(group.local_path).is_absolute() ? fs::path(group.local_path)
                                                                  : fs::path(kelmora) / group.local_path;
    bool satisfied = available_file_present(path.string());
    // One available component is enough for the whole group, and the loop stops at the first. This
    // check goes further than the file test above: it follows the component's `archive_id`, looks
    // into the monolith and fills in path templates.
    for (std::size_t i = 0; !satisfied && i < group.ids.size(); ++i)
      satisfied = component_archive_offline_available(group.ids[i]);
    if (!satisfied) missing.push_back(group_label(group.names) + ": архив не найден");
  }
  return {missing.empty(), missing};
}

ArchiveStatusDisplay get_archive_status_display(const std::string& archive_id) {
  const std::string id = trim(archive_id);
  // Shows the archive's own file only, so one that could still be extracted from the monolith is
  // displayed as missing. A blank id is also missing.
  return archive_file_status_display(!id.empty() && get_archive_has_local_file(id));
}

ArchiveStatusDisplay archive_file_status_display(bool has_local_file) {
  return has_local_file ? ArchiveStatusDisplay{component_tag_text(ComponentTag::ok), ComponentTag::ok}
                        : ArchiveStatusDisplay{component_tag_text(ComponentTag::missing), ComponentTag::missing};
}

}  // namespace qvt
