// FTP downloads through libcurl: passive mode, binary type, SIZE, RETR with
// REST to resume, and a time-out on every operation. A transfer is complete
// only when the PartFile matches the size the server announced; a PartFile
// longer than the remote file is discarded.
#pragma once

#include <filesystem>

#include "core/transfer/download_transport.h"
#include "core/transfer/download_url.h"

namespace qvt {

// (true, PartFile) or (false, message); raises DownloadCancelled. The PartFile
// stays after a failure or cancel for a later resume.
DownloadResult _download_ftp(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx);

}  // namespace qvt
