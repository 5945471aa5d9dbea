// The SMB credentials file ~/.smbcredentials of the real user: the lines
// "username=" and "password=", mode 0600. smbclient reads it with -A; the SMB
// repository mounts read it as a mount.cifs credentials file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/transfer/download_settings.h"

namespace qvt {

// Replaces the file in `home` as a whole (core/platform/atomic_write.h): mode
// 0600 before the content has a name, a link at the path replaced, never
// followed. A new file belongs to the running account; an existing one keeps
// its owner. Logs the outcome.
bool write_smb_credentials_file(const std::filesystem::path& home, const std::string& username,
                                const std::string& password);
// The file in the real user's home (the settings' seam); false, with a log
// line, on any failure.
bool _ensure_smb_credentials_file(const DownloadSettings& settings, const std::string& username,
                                  const std::string& password);
// The real user's ~/.smbcredentials when it is a regular file.
std::optional<std::filesystem::path> _find_smb_credentials_file(const DownloadSettings& settings);

}  // namespace qvt
