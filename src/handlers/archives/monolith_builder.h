// Building the Dunvale kit: every catalog archive that belongs in it (fetched
// first when missing), the program's three executables and the manifest, as
// one gzip tar written beside the kit and renamed onto it when complete. The
// kit's row and the archive rows of the window are marked meanwhile, and the
// window's building flag is set for the whole build.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/slots.h"
#include "handlers/archives/archive_download.h"

namespace qvt {

// (true, summary) or (false, error text). Runs on a worker thread. `app`: the
// window (null in console mode: no marks, no flag). `enabled_sources` is handed
// to download_archives as it is. The level is limited to 0..9.
std::pair<bool, std::string> build_project_monolith_archive(GuiInstance* app = nullptr,
                                                            const std::optional<EnabledSources>& enabled_sources =
                                                                std::nullopt,
                                                            int compression_level = 0,
                                                            const ArchiveDownloadHooks& hooks = {});

// Posts the setting of the window's building flag to its UI thread.
void _ui_set_monolith_building_flag(GuiInstance* app, bool value);

// The record's `local_path`, trimmed; nothing for an unknown id or an empty path.
std::optional<std::string> _get_archive_local_rel_path(const std::string& archive_id);

// The file to pack as `canonical_name`: that file in the start folder, else the
// newest published build of the same variant there (get_build_output_filename,
// e.g. "QVT-Morvane-1-8"). Another variant's file and self-update leftovers
// never stand in.
std::optional<std::string> _find_binary_source(const std::string& script_dir, const std::string& canonical_name);

struct EnsuredArchives {
  std::vector<std::pair<std::string, std::string>> found;  // (id, file), in the order of the ids
  std::vector<std::string> missing;
};
// Each archive's file under the Kelmora folder, else fetched one at a time
// (the kit, then the sources; never a local build). Stops at a cancel.
EnsuredArchives _ensure_downloaded_archives(const std::vector<std::string>& archive_ids,
                                            const std::optional<EnabledSources>& enabled_sources,
                                            GuiInstance* app = nullptr, const ArchiveDownloadHooks& hooks = {});

}  // namespace qvt
