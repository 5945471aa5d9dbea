// The Wine packages archive: a flat gzip tar of the seed archive's Wine .deb
// files plus the .deb files of their apt dependencies (the whole closure, or
// two levels in the compact mode), so that Wine installs with dpkg alone on a
// workstation without an apt repository. apt only resolves and downloads here;
// nothing is installed.
//
// The seed archive (plain, gzip, bzip2 or xz) is unpacked member by member
// (utils/kits/offline/offline_kit_extract.h) into a private work folder of /var/tmp
// ("qvt_wine_prepare_XXXXXX", 0700) that stays root's for its whole life:
// root extracts, downloads, packs and deletes in it, so nothing in it may be
// the user's (a planted link would make root pack a file the user may not
// read, or delete through it). It is removed after every run. The output is
// written to "<output>.tmp" (made fresh, never through a link), synced and
// renamed over the output, so a failed build leaves an old output as it was;
// the output and its folder are then handed to the real user.
//
// The build reads no cancel flag, and a failed `apt-get update` only warns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/kits/offline/wine_prepare_apt.h"

namespace qvt {

// The catalog component whose `dpkg_preinstall_packages` must end up in the archive.
inline constexpr const char* WINE_PREINSTALL_COMPONENT = "astra_wine_9";
inline constexpr const char* WINE_PREPARE_WORK_PREFIX = "qvt_wine_prepare_";

// What the build reads of the machine; empty members mean the real one.
struct WinePackagesArchiveSettings {
  std::function<bool()> network_available;         // network_available()
  std::function<bool()> only_offline_repo_active;  // the system lists' is_only_offline_repo_active()
  std::function<std::optional<std::string>()> astra_build;  // get_astra_build(), for the update kit's name
  std::string temp_root = "/var/tmp";              // where the work folder is made
  WinePrepareLimits limits;
};

// (true, "Создан архив: <output>") or (false, message). `deps_mode` "compact"
// (trimmed, any case) takes two levels, anything else the whole closure.
// `exclude_update_archive_dups` leaves out downloaded files that the offline
// update kit of this build (<kelmora_root>/Update/<kit name>) lists in its manifest.
std::pair<bool, std::string> prepare_wine_packages_with_deps(const std::string& kelmora_root,
                                                             const std::string& input_rel,
                                                             const std::string& output_path, bool do_apt_update = true,
                                                             const std::string& deps_mode = "full",
                                                             bool exclude_update_archive_dups = false,
                                                             const WinePackagesArchiveSettings& settings = {});

// The `filename` of every [DEBS] record of the kit's manifest.txt; nullopt
// with `error` ("В Update-архиве не найден manifest.txt", "manifest.txt не
// содержит секции [DEBS] или список пуст", or why the kit could not be read).
std::optional<std::vector<std::string>> update_archive_deb_names(const std::string& kit_path, std::string& error);

}  // namespace qvt
