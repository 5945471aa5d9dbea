// The quick probe: is a source reachable at all? A few seconds at most, so a
// dead server costs the probe's short time-out and not a transfer's. Nothing is
// raised and nothing is remembered.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/config/sources.h"
#include "core/transfer/download_settings.h"

namespace qvt {

// Network gate first (for smb, ftp, http, https, gdrive, git), then the probe
// of the source's type (compared in lower case); an unknown type is false.
bool check_source_available(const SourceRecord& source, const DownloadSettings& s);

bool _check_smb_available(const SourceRecord& source);
bool _check_ftp_available(const SourceRecord& source);
bool _check_http_available(const SourceRecord& source);
bool _check_git_available(const SourceRecord& source, const DownloadSettings& s);
bool _check_gdrive_available(const SourceRecord& source);

// A TCP connection over IPv4 accepted within `timeout`; closed at once.
bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout);
// The git probe's curl argument vector for `raw_url`/`branch`/README.md.
std::vector<std::string> git_probe_command(const std::string& raw_url, const std::string& branch,
                                           const DownloadSettings& s);
// Google Drive base folder ids of a source record (base_folder_id, then
// base_folder_ids); empty for anything that is not a record.
std::vector<std::string> _get_gdrive_base_folder_ids_from_source(const Json& source);

}  // namespace qvt
