// Digest check of a downloaded file (SHA-256, else MD5).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qvt {

// Hex digest of a file read in 8 KiB blocks; nullopt when it cannot be read
// (`error` set). `algorithm` is "sha256" or "md5".
std::optional<std::string> file_digest_hex(const std::filesystem::path& path, const std::string& algorithm,
                                           std::string* error);
// False for a missing file; true when no digest is given; SHA-256 wins over MD5;
// letter case is ignored. Logs the outcome.
bool _verify_checksum(const std::filesystem::path& file_path, const std::string& expected_sha256,
                     const std::string& expected_md5);

}  // namespace qvt
