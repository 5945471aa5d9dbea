// HTTP and HTTPS downloads through libcurl, resuming with Range.
//
// Resume sends If-Range with the first response's validator (kept on the
// PartFile) so a changed file restarts from 0; a 206 is appended only when its
// Content-Range starts at the PartFile's size. A transfer is complete only when
// the bytes match the announced size. Redirects from https never go to http,
// and Basic credentials answer a challenge of the original host only.
#pragma once

#include <filesystem>
#include <string>

#include "core/transfer/download_transport.h"
#include "core/transfer/download_url.h"

namespace qvt {

// (true, PartFile) or (false, message); raises DownloadCancelled. The PartFile
// stays after a failure or cancel for a later resume.
DownloadResult _download_http(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx);

}  // namespace qvt
