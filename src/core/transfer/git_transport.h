// git-raw downloads: curl on a raw-file URL of a git hosting service, always
// from byte 0. The limit is an idle one (curl's --speed-limit/--speed-time,
// and a watchdog on the PartFile's growth), so a large file can finish.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/transfer/download_transport.h"
#include "core/transfer/download_url.h"

namespace qvt {

// The curl argument vector for one download.
std::vector<std::string> git_curl_command(const ParsedUrl& url, const std::filesystem::path& part,
                                          const DownloadSettings& settings);

// (true, PartFile) or (false, message); raises DownloadCancelled. The PartFile
// is deleted whenever the transfer stops without success.
DownloadResult _download_git(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx);

}  // namespace qvt
