// Whether a catalog archive can be had without a network (its own file, or the
// Dunvale kit), and placing a missing file from the kit at its catalog path.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

bool archive_in_monolith(const std::string& archive_id);
bool archive_offline_available(const std::string& archive_id);
bool component_archive_offline_available(const std::string& component_id);

// (file_ready, full_path, blocking_error). A blocking error: the archive cannot
// be placed at all. (false, path, none): the path is valid, its folder exists,
// and the file has to come from a download to that path.
struct ArchiveReady {
  bool file_ready = false;
  std::optional<std::string> full_path;
  std::optional<std::string> blocking_error;
};

// A progress report (process type, stage, stage %, overall %, details).
using ArchiveProgressReport = std::function<void(const std::string&, const std::string&, int, int, const std::string&)>;

// `progress_manager` empty: the process-wide progress manager.
ArchiveReady ensure_catalog_archive_local_or_monolith(const std::string& archive_id,
                                                      const ArchiveProgressReport& progress_manager = {},
                                                      const std::string& progress_process_type = "wine_install");

// A text with "{ASTRA_BUILD}" filled in; any other value unchanged.
Json render_archive_template_field(const Json& value);

}  // namespace qvt
