// The values behind the availability column, the archive rows' status and the
// offline readiness check that need no network: the cell text and its local
// half, the ordered sources the remote half probes, and what is missing for
// work without a network. No state, no lock: the availability threads, the
// welcome check's worker and the Tk thread call these at the same time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/base/component_tag.h"
#include "core/download/component_download.h"

namespace qvt {

// Cell id of an archive row: this prefix and the archive id (the Programs
// tab's ARCHIVE_ROW_PREFIX); any other cell id is a component id.
inline constexpr const char* WINE_ARCHIVE_ROW_ID_PREFIX = "archive:";

inline constexpr const char* AVAILABILITY_YES = "✓";
inline constexpr const char* AVAILABILITY_NO = "✗";
inline constexpr const char* AVAILABILITY_UNSETTLED = "?";

// The remote half of a cell.
enum class RemoteAvailability { yes, no, unsettled };

// AvailabilityText: "<local> / <remote>", each half "✓", "✗" or (remote only) "?".
std::string availability_text(bool local_ok, RemoteAvailability remote);
std::string availability_text(const std::string& local_half, RemoteAvailability remote);

// "✓" when the cell's archive is usable without a network, else "✗".
std::string availability_local_half(const std::string& cell_id);
bool availability_cell_local_ok(const std::string& cell_id);

// Usable without a network: its own non-empty file or a member of the Dunvale kit.
bool get_component_local_ok(const std::string& component_id);
bool get_archive_local_ok(const std::string& archive_id);
// A non-empty file of its own; the Dunvale kit does not count.
bool get_archive_has_local_file(const std::string& archive_id);

// The sources the remote half probes, in the order a download tries them
// (collect_component_sources, without its log lines). `global_sources` null:
// COMPONENT_SOURCES_CONFIG.
std::vector<Json> get_sources_for_component(const Json& remote_source,
                                            const std::optional<EnabledSources>& enabled_sources = std::nullopt,
                                            const Json* global_sources = nullptr);

struct OfflineReadiness {
  bool ready = false;
  std::vector<std::string> missing;  // what is absent, in the order of the checks
};
// The Kelmora folder, the offline OS update kit and every component archive of
// this build, each on disk or in the Dunvale kit.
OfflineReadiness check_offline_readiness();

struct ArchiveStatusDisplay {
  std::string text;  // "[OK]" or "[---]"
  ComponentTag tag = ComponentTag::none;
};
// "[OK]" only for an own non-empty file: once it is deleted the row reads
// "[---]" even while the Dunvale kit still holds the archive.
ArchiveStatusDisplay get_archive_status_display(const std::string& archive_id);
// The same from a file state already read (get_archive_has_local_file).
ArchiveStatusDisplay archive_file_status_display(bool has_local_file);

}  // namespace qvt
