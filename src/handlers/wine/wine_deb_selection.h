// Which Wine .deb files an install by dpkg takes: folder templates made
// concrete, the .deb files of folders, the file of one package, control fields
// read with dpkg-deb, the installed state from dpkg-query and the version test
// that drops what is installed at the same or a newer version. Every command
// runs directly with a time-out; a failure gives the neutral answer (nothing
// found, empty text, needed), so a file is installed again rather than skipped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

// Limits of the direct dpkg tool runs; tests shorten them.
struct DebToolLimits {
  std::chrono::milliseconds deb_name{std::chrono::seconds(10)};
  std::chrono::milliseconds deb_meta{std::chrono::seconds(15)};
  std::chrono::milliseconds query{std::chrono::seconds(10)};
  std::chrono::milliseconds compare{std::chrono::seconds(10)};
};

// Control fields of a .deb, each empty when it cannot be read.
struct DebMeta {
  std::string package;
  std::string version;
  std::string architecture;
};

// Folder templates with "{COMPONENT_TEMP_DIR}" (the install's temporary folder,
// or empty text) and "{OFFLINE_REPO_UNPACK_PATH}" replaced; texts only, trimmed,
// blanks dropped, order and duplicates kept, nothing tested for existence.
std::vector<std::string> _resolve_paths(const Json& paths_cfg, const std::string& component_temp_dir,
                                        const std::string& offline_repo_path);
// Every file named "*.deb" under the folder, top-down in walk order; links
// are not followed.
std::vector<std::string> _iter_debs_in_dir(const std::string& root_dir);
// The first "<pkg_name>_*.deb" in the folders, in order; nothing when none.
std::optional<std::string> _find_deb_for_package(const std::string& pkg_name,
                                                 const std::vector<std::string>& search_dirs);
// `dpkg-deb -f <file> Package`: the name, also from the labelled form; empty on failure.
std::string _deb_pkg_name(const std::string& deb_path, const DebToolLimits& limits = {});
// `dpkg-deb -f <file> Package Version Architecture`, labelled or plain output.
DebMeta _deb_meta(const std::string& deb_path, const DebToolLimits& limits = {});
// (status, version) from dpkg-query; both empty when it cannot be read.
std::pair<std::string, std::string> _installed_status_and_version(const std::string& pkg_name,
                                                                  const DebToolLimits& limits = {});
// False only when the package is installed and configured at the file's
// version or a newer one.
bool _should_install_deb(const std::string& deb_path, const DebToolLimits& limits = {});
// The entries that need installing, in their order, with the counts logged under `label`.
std::vector<std::string> _filter_debs_to_install(const std::vector<std::string>& deb_list, const std::string& label,
                                                 const DebToolLimits& limits = {});

// The main set of the mode all_debs_from_paths: every .deb of the record's
// dpkg_deb_source_paths, sorted, without the packages of the other Wine
// records, the excluded ones and those installed already; nothing (with an
// ERROR line) when the folders hold none or the filters leave none.
std::optional<std::vector<std::string>> collect_main_deb_set(const Json& config, const std::string& own_package_name,
                                                             const std::string& component_temp_dir,
                                                             const std::string& offline_repo_path,
                                                             const DebToolLimits& limits = {});

// A list of folders as the messages write it: ['a', 'b'].
std::string quoted_path_list(const std::vector<std::string>& paths);

}  // namespace qvt
