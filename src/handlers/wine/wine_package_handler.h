// The handler of Wine builds shipped as Debian packages (`wine_packages`).
// Install: the record's archive may first be rebuilt from a repository
// (dpkg_archive_prepare.h), the .deb comes from the component's archive, a
// download or a direct path, dpkg's state is repaired when `dpkg --audit`
// lists problems, then apt or dpkg installs (wine_deb_selection.h picks the
// .deb sets for dpkg), the installed test confirms, and an unconfirmed install
// is removed and repeated once. Removal (wine_package_removal.cpp) repairs a
// broken package from its .deb, removes it and falls back to forced dpkg and
// apt removal and to deleting the files by hand; the installed test decides.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/constants.h"
#include "handlers/component_handler.h"
#include "handlers/archives/dpkg_archive_prepare.h"
#include "handlers/wine/wine_deb_selection.h"

namespace qvt {

// Limits, pauses and places of the handler; tests shorten or replace them.
struct WinePackageSettings {
  std::chrono::milliseconds audit_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds package_list_limit{std::chrono::seconds(10)};
  DebToolLimits deb_tools;
  DpkgArchivePrepareSettings archive_prepare;
  // Where the archive branch unpacks; the folder name begins "astra_extract_wine_".
  std::string temp_root = "/var/tmp";
  std::string offline_repo_path = OFFLINE_REPO_UNPACK_PATH;
  // Every fixed pause; a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class WinePackageHandler : public ComponentHandler {
 public:
  explicit WinePackageHandler(HandlerOptions options = {}, WinePackageSettings settings = {});

  std::string get_category() const override { return "wine_packages"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;

  // The catalog record's package_name; the argument is not read.
  std::optional<std::string> _get_package_name_from_config(const std::string& component_id,
                                                           const Json& config = nullptr) const;
  // "installed", "broken", "not_in_dpkg" or "unknown", from `dpkg -l`.
  std::string _check_package_state(const std::string& package_name);
  // The record's package_file when it is a file on disk (relative to the Kelmora folder).
  std::optional<std::string> _find_package_file(const std::string& component_id, const Json& config) const;
  // Deletes the record's check paths (or path) and uninstall_dirs by hand; true when anything went.
  bool _force_remove_files(const std::string& component_id, const Json& config);
  // The base guard, and a Wine build's own folder: a real path of
  // /opt/wine-<name> or below.
  bool _is_removable_wine_dir(const std::string& dir_path) const;

  // The source kind a record without source_priority is tried in first; nothing: automatic.
  static std::optional<std::string> infer_source_priority(const Json& config);

 private:
  struct InstallTemp {
    std::string dir;
    std::string kind;  // "archive", "url", "direct" or empty
  };
  // The steps of the install and of the removal run in the handler's frame:
  // nothing where they end on an error (the frame sets its status).
  std::optional<bool> install_steps(const std::string& component_id, const Json& config, InstallTemp& temp);
  std::optional<bool> uninstall_steps(const std::string& component_id, const Json& config);
  std::optional<std::string> package_file_from_archive(const std::string& component_id, const Json& config,
                                                       InstallTemp& temp);
  std::optional<std::string> package_file_resolved(const std::string& component_id, const Json& config,
                                                   InstallTemp& temp);
  // The record's package name when it is a valid one; nothing, with the error lines, else.
  std::optional<std::string> checked_package_name(const std::string& component_id, const Json& config) const;
  // The catalog record's processes_to_stop (the call's record is not read).
  static std::vector<std::string> catalog_processes_to_stop(const std::string& component_id);
  void dpkg_health_check(const std::string& method);
  // The dpkg method's install step: its code, or nothing after a settings error.
  std::optional<int> install_with_dpkg(const std::string& component_id, const Json& config,
                                       const std::string& package_file, const std::string& temp_dir);
  std::optional<bool> repeat_install(const std::string& component_id, const Json& config, const std::string& method,
                                     const std::string& package_file, const std::string& temp_dir);
  void remove_cleanup_paths(const Json& config);
  bool confirm_removed(const std::string& component_id, const Json& config);
  void pause(std::chrono::milliseconds duration) const;
  std::vector<std::string> preinstall_folders(const Json& config, const std::string& temp_dir) const;

  WinePackageSettings settings_;
};

// apt's options that keep a changed configuration file without asking.
extern const std::vector<std::string> APT_KEEP_CONFFILES;

// The `dpkg -l` answer for one package: the first package line decides.
std::string package_state_from_listing(const std::string& listing);

}  // namespace qvt
