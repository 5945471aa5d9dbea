// SMB downloads through smbclient, always from byte 0.
//
// The login is built by smb_login.h: the password never goes on a command
// line or into smbclient's environment.
// The limit is an idle one: the transfer ends when the PartFile has not grown
// for the SMB idle time-out. Values that would break the quoting of smbclient's
// -c text are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/download_transport.h"
#include "core/transfer/download_url.h"

namespace qvt {

struct SmbTarget {
  std::string server;
  std::string share;
  std::string file_path;  // inside the share
};

// Splits smb://server/share/path; nullopt with the Russian message on failure.
std::optional<SmbTarget> smb_target_of(const ParsedUrl& url, std::string* error);
std::optional<SmbTarget> parse_smb_url(const std::string& url, std::string* error);
// The message refusing a value for smbclient's -c text (`"`, `;`, a line
// break or a leading `!`), or nullopt when the value is safe.
std::optional<std::string> smb_command_value_error(const std::string& value);
// The file's size from smbclient's `ls` output; 0 when no line gives one.
std::uint64_t parse_smb_ls_size(const std::string& output, const std::string& file_name);

// (true, PartFile) or (false, message); raises DownloadCancelled and
// SmbLoginError. The PartFile is deleted whenever the transfer stops without
// success.
DownloadResult _download_smb(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx);

}  // namespace qvt
