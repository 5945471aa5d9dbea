// The window's kit builds: the offline apt repository kit, the Dunvale kit
// and the Wine packages archive. Each checks and prepares on the Tk thread,
// builds in a daemon worker that the Tk thread polls every 200 ms, and
// finishes on the Tk thread; meanwhile the process state is `offline_archive`
// and the companion buttons (the control that started the build) are locked.
// Every path after the start ends in the finish, which sets `idle` and gives
// the companions their saved look back.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/archives/archive_download.h"
#include "repos/wine_packages_archive.h"

namespace qvt {

class Window;

inline constexpr int KIT_BUILD_POLL_MS = 200;

// A companion button as it was before the build locked it.
struct SavedCompanionButton {
  std::string button, state, caption, background, foreground;
};
// Saves and disables each existing button; a failing one is logged and skipped.
std::vector<SavedCompanionButton> _companion_buttons_save_and_disable(Window& window,
                                                                      const std::vector<std::string>& buttons);
void _companion_buttons_restore(const std::vector<SavedCompanionButton>& saved);

using KitBuildResult = std::pair<bool, std::string>;

// The builders; empty members call the real ones. What they throw ends the
// build as a failure with the exception's text.
struct KitBuildSeams {
  std::function<KitBuildResult(Window&)> offline_package;  // build_offline_repo_archive
  std::function<KitBuildResult(Window&, int level)> monolith;  // build_project_monolith_archive
  // ensure_implicit_dependency_archives_locally
  std::function<KitBuildResult(const std::string& archive_id)> wine_dependencies;
  // prepare_wine_packages_with_deps(kelmora, input_rel, output_path)
  std::function<KitBuildResult(const std::string& kelmora, const std::string& input_rel, const std::string& output)>
      wine_packages;
  // What the real seed download and Wine packages builder read of the machine
  // (network, sources, apt); empty members are the real ones.
  ArchiveDownloadHooks seed_download;
  WinePackagesArchiveSettings wine_settings;
};

// Tk thread; each returns at once and the build goes on in its worker.
void _prepare_offline_package_clicked(Window& window, const std::vector<std::string>& companions = {},
                                      const KitBuildSeams& seams = {});
void _prepare_monolith_archive_clicked(Window& window, const std::vector<std::string>& companions = {},
                                       const KitBuildSeams& seams = {});
void _prepare_wine_packages_archive_clicked(Window& window, const std::string& archive_id,
                                            const std::vector<std::string>& companions = {},
                                            const KitBuildSeams& seams = {});

// The Wine packages archive's seed and output, relative to the Kelmora folder:
// `local_prepare_input` else `local_path`; `local_prepare_output` else
// "Wine/wine_packages_with_deps.tar.gz"; trimmed, without a leading "/".
struct WinePackagesPaths {
  std::string input, output;
};
WinePackagesPaths wine_packages_paths(const std::string& archive_id);

}  // namespace qvt
