// Making apt ready before an installation or an OS update, in one call under
// fixed budgets: the catalog's SMB mirror is mounted and its repository lines
// added, the repository checker enables what works and disables the rest, and
// when nothing works apt is switched to the local offline repository, its kit
// fetched from the download sources first when it is missing. An offline
// repository the pass enabled is deployed again when the kit at its path is
// another than the one it was made from, so a newer kit's packages are offered.
//
// Also two small services of the repositories tab: the number of packages apt
// knows, and a quick "do all lists refresh" check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/archives/archive_download.h"
#include "repos/repo_checker.h"
#include "repos/smb_mount.h"

namespace qvt {

class GuiInstance;

// Everything readiness reaches beyond the list files, with the system's by
// default. `check` also gives the list files, the mount table, the network
// status, the clock, the platform and the repository tables.
struct RepoReadinessEnvironment {
  RepoCheckEnvironment check;
  // Empty members mean the real operations over `check.paths`.
  std::function<std::pair<bool, std::string>()> ensure_offline_repo_ready;
  // Whether the kit at its path is another than the deployed one (offline_kit_differs_from_deployment).
  std::function<bool()> offline_kit_changed;
  std::function<std::pair<bool, std::string>()> disable_all_repos_except_offline;
  std::function<std::vector<ArchiveResult>(const std::vector<std::string>& archive_ids)> download_archives;
  std::function<std::pair<bool, std::string>(const SmbMountRequest& request)> mount_smb;
  // The real user's SMB credentials file; empty: "~/.smbcredentials" of the real user.
  std::string smb_credentials_file;
};

// Called after a switch to the offline repository; true when `apt-get update` exited 0.
using RunAptUpdate = std::function<bool()>;

// (ok, message); the message is logged or shown by the caller as it is.
std::pair<bool, std::string> ensure_repos_ready_for_install(GuiInstance* gui_terminal = nullptr,
                                                            const RunAptUpdate& run_apt_update = {},
                                                            std::optional<double> repo_check_timeout = std::nullopt,
                                                            const RepoReadinessEnvironment& env = {});

// The mirror step alone. `deadline` is an instant of the environment's clock
// (default now + 10 s). Fails only when a mount failed, the mirror holds no
// repository, or an error occurred.
std::pair<bool, std::string> try_mount_mirror_and_add_repos(const std::optional<std::string>& current_platform = std::nullopt,
                                                            std::optional<double> deadline = std::nullopt,
                                                            const RepoReadinessEnvironment& env = {});

// Whether `path` holds a "dists" or a "pool" folder, each test bounded by the
// time left before `deadline` (at most 3 s); false for an empty path or no time left.
bool _path_has_repo_tree(const std::string& path, double deadline, const RepoCheckEnvironment& env = {});

// The number of packages `apt list` prints (its listing header not counted);
// 0 on any failure or after `timeout` seconds.
int get_apt_package_count(double timeout = 120);

// One plain `apt-get update` (300 s): (true, "Все репозитории доступны") on
// exit 0 when no list failed to download.
std::pair<bool, std::string> check_availability_quick();

}  // namespace qvt
