// Rebuilding a Wine record's .deb archive before its install: when the record
// asks for it and apt can reach a repository (the network, or the offline
// repository alone), the targets and their missing dependencies are fetched
// with `apt-get install --download-only` into a private cache and written as a
// flat gzip tar at the record's remote_source.local_path, so that a later
// install works without apt. Only a missing local path fails; every other
// problem is a warning and the install goes on with the archive it has.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

struct DpkgArchivePrepareSettings {
  // Empty: network_available() and the system lists' is_only_offline_repo_active().
  std::function<bool()> network_available;
  std::function<bool()> only_offline_repo_active;
  // Where the private download cache is made.
  std::string temp_root = "/var/tmp";
  std::chrono::milliseconds update_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds download_limit{std::chrono::seconds(1800)};
};

// The preparation for `config`, the record of the running install; the archive
// path is relative to `kelmora_dir` unless absolute. False only when the record
// asks for a preparation and names no local path.
bool _prepare_dpkg_archive_if_needed(const Json& config, const std::string& kelmora_dir,
                                     const DpkgArchivePrepareSettings& settings = {});

// The package a .deb file name stands for: the text before its first "_".
std::string deb_file_package(const std::string& file_name);

}  // namespace qvt
