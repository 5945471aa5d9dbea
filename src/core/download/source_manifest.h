// Version manifest and remote file size of an update source, for every source
// type. A refused SMB login raises SmbLoginError; every other failure is one
// WARNING line and nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/sources.h"
#include "core/download/version_manifest.h"

namespace qvt {

class UniversalDownloader;

// `version_file` defaults to VERSION_FILE. The Drive read downloads the file
// through `downloader` (its caches and progress manager).
std::optional<VersionManifest> get_manifest_from_source(UniversalDownloader& downloader, const SourceRecord& source,
                                                        const std::string& version_file = "");
std::optional<std::uint64_t> get_file_size_from_source(UniversalDownloader& downloader, const SourceRecord& source,
                                                       const std::string& file_name);

}  // namespace qvt
