// FTP downloads through libcurl: passive mode, binary type, SIZE and MDTM,
// RETR with REST to resume, and a time-out on every operation. A transfer is
// complete only when the PartFile matches the size the server announced; a
// PartFile longer than the remote file is discarded.
//
// A PartFile records the remote file's size and modification time (MDTM's, or
// the date of the file's listing line when MDTM is refused), as the HTTP
// transport keeps its validator. A resume is used only when both still match:
// a file replaced on the server is fetched again from byte 0, never delivered
// as the old prefix and the new tail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/transfer/download_transport.h"
#include "core/transfer/download_url.h"

namespace qvt {

// One file's line of a Unix-style LIST answer (permissions, links, owner,
// group, size, month, day, time or year, name).
struct FtpListingEntry {
  std::uint64_t size = 0;
  std::string date;  // "Dec 14 21:52" or "Dec 14  2025" as listed, blanks collapsed
};
// The line whose name (everything after the eighth field) is `name`.
std::optional<FtpListingEntry> ftp_listing_entry(const std::string& listing, const std::string& name);

// (true, PartFile) or (false, message); raises DownloadCancelled. The PartFile
// stays after a failure or cancel for a later resume.
DownloadResult _download_ftp(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx);

}  // namespace qvt
