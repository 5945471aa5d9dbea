// The quick probe: is a source reachable at all? A few seconds at most, so a
// dead server costs the probe's short time-out and not a transfer's. Nothing is
// raised and nothing is remembered.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/download_settings.h"

namespace qvt {

// Network gate first (for smb, ftp, http, https, gdrive, git), then the probe
// of the source's type (compared in lower case); an unknown type is false.
bool check_source_available(const std::string& type, const nlohmann::json& params, const DownloadSettings& s);

bool _check_smb_available(const nlohmann::json& params);
bool _check_ftp_available(const nlohmann::json& params);
bool _check_http_available(const nlohmann::json& params);
bool _check_git_available(const nlohmann::json& params, const DownloadSettings& s);
bool _check_gdrive_available(const nlohmann::json& params);

// A TCP connection over IPv4 accepted within `timeout`; closed at once.
bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout);
// The git probe's curl argument vector for `raw_url`/`branch`/README.md.
std::vector<std::string> git_probe_command(const std::string& raw_url, const std::string& branch,
                                           const DownloadSettings& s);
// Google Drive base folder ids of a source's params: base_folder_id, then
// base_folder_ids; trimmed, without blanks and later duplicates.
std::vector<std::string> gdrive_base_folder_ids(const nlohmann::json& params);

}  // namespace qvt
