// Source reachability for the source check boxes, and whether a component's
// file is present on a source. Nothing here downloads a file body, and
// nothing is raised to the caller: any failure is false.
#pragma once

#include <map>
#include <string>

#include "core/base/catalog_json.h"
#include "core/config/sources.h"
#include "core/transfer/gdrive/gdrive_session.h"

namespace qvt {

class UniversalDownloader;

// Reachability of one source (no network gate): the FTP greeting, TCP port
// 445 for SMB, a HEAD answer below 500 for HTTP(S) and the Drive web host.
bool check_source_availability(const UniversalDownloader& downloader, const SourceRecord& source);
// Source id -> reachable over a source list (default COMPONENT_SOURCES_CONFIG).
std::map<std::string, bool> check_all_sources_availability(const UniversalDownloader& downloader,
                                                           const Json* sources = nullptr);
// Whether the request's (`folder_path`, `file_name`) file exists, non-empty,
// on the source; on Google Drive a listed file is present whatever its size.
// `session` (may be null) carries Drive cookies across a series of checks.
bool check_component_file_on_source(UniversalDownloader& downloader, const SourceRecord& source,
                                    const Json& remote_source, GDriveSession* session = nullptr,
                                    bool log_missing = true);

}  // namespace qvt
