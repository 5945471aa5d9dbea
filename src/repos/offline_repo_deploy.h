// Turning the offline OS update kit into the local apt repository
// /var/cache/apt/offline-repo (utils/kits/offline/offline_repo_index.h) and making sure
// apt has its line (AptSourcesList::ensure_offline_repo_in_list).
//
// A valid deployment made from the kit that lies at its catalog path now is left
// alone apart from its apt line: the kit is not even opened. What kit a
// deployment was made from is told by a stamp kept beside pool/ and dists/ (the
// kit's size and modification time, written after the swap); a kit file whose
// stamp differs, or a deployment without a stamp, is deployed again. Without a
// kit file at its path the deployment stays as it is. Otherwise the kit is taken from
// its catalog record's path (extracted there from the Dunvale kit when only
// that holds it), checked against the record's `sha256` when it has one, its
// manifest must name the running kernel, and the members under "common/" and
// "kernel-<running release>/" are unpacked member by member into a private
// folder of /var/tmp. Their .deb files (a kernel-pool copy over a common one of
// the same name) and freshly built dists/ are staged inside the repository
// folder; only then are the live pool/ and dists/ replaced, by rename. Any
// failure before that leaves the live repository as it was.
//
// Contract with repository readiness: a missing kit gives a message starting
// "Архив не найден" ("Архив не найден: <expected path>", or the catalog
// resolver's "Архив не найден в каталоге"); the caller then downloads the kit
// and calls again.
//
// One call at a time per process (a process-wide lock): the installer's
// OfflineRepoPrepareThread and repository readiness may overlap, and the second
// then finds the repository valid. Nothing here touches the window.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "repos/apt_sources_list.h"

namespace qvt {

// `build` unset: get_astra_build(). (ok, message).
std::pair<bool, std::string> ensure_offline_repo_ready(const std::optional<std::string>& build = std::nullopt);
// The same with the apt lists of `lists` (tests give a folder of their own).
std::pair<bool, std::string> ensure_offline_repo_ready(const std::optional<std::string>& build,
                                                       const AptSourcesList& lists);

// Whether the kit file at its catalog path is another than the one the deployed
// repository under `repo_dir` (default: the system's) was made from. False
// when nothing is deployed there or no kit file lies at its path.
bool offline_kit_differs_from_deployment(const std::string& repo_dir = "");

// Disables every enabled list entry but the offline repository's.
std::pair<bool, std::string> disable_all_repos_except_offline(const AptSourcesList& lists = AptSourcesList());

}  // namespace qvt
