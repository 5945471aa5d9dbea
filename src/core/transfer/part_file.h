// PartFile: the file an unfinished download is written into, beside its
// destination, moved onto the destination only when complete.
//
// Each protocol has its own `<destination>.<protocol>.part` so that a transport
// that always starts from byte 0 (SMB, git-raw, Google Drive) never deletes the
// resumable tail of an FTP or HTTP download. `<destination>.part` is the older
// shared name that FTP and HTTP still resume from.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

// Trimmed, lower-cased scheme or source type; "https" becomes "http".
std::string _normalize_temp_protocol(std::string_view protocol);
// `<dest>.<protocol>.part`, or `<dest>.part` for an empty protocol.
std::filesystem::path _get_temp_file_path(const std::filesystem::path& local_path, std::string_view protocol = {});
std::filesystem::path _get_shared_temp_file_path(const std::filesystem::path& local_path);
// The protocol's own path, then for ftp and http the legacy shared path.
std::vector<std::filesystem::path> _get_temp_file_candidates(const std::filesystem::path& local_path,
                                                             std::string_view protocol = {});
// Each distinct non-empty protocol's path in first-seen order, the legacy path last.
std::vector<std::filesystem::path> _get_all_protocol_temp_files(const std::filesystem::path& local_path,
                                                                const std::vector<std::string>& protocols = {});
// For ftp/http: moves a legacy `<dest>.part` onto the protocol's path when that
// path is absent. Returns the PartFile to use (the legacy one if the move failed).
std::filesystem::path _migrate_legacy_resumable_temp_file(const std::filesystem::path& local_path,
                                                         std::string_view protocol);
// Deletes the file when it was last modified more than `max_age_hours` before
// `now`; true when it deleted it.
bool _cleanup_stale_part_files(const std::filesystem::path& temp_file, std::chrono::system_clock::time_point now,
                              double max_age_hours = 12);

// Opens a PartFile for writing without following a symbolic link; a new file
// is mode 0600 from its first byte. Appends or truncates. -1 with `error` set
// on failure.
int open_part_file(const std::filesystem::path& path, bool append, std::string* error);
// Replaces whatever is at `path` with a new empty 0600 file (for writers in
// child processes). False with `error` set on failure.
bool create_empty_part_file(const std::filesystem::path& path, std::string* error);

// Size of a regular file; nullopt when missing or unreadable.
std::optional<std::uint64_t> part_file_size(const std::filesystem::path& path);
// Removes a file, ignoring a missing one; false with `error` on other failures.
bool remove_part_file(const std::filesystem::path& path, std::string* error = nullptr);

// What the remote file looked like when a PartFile was started from byte 0,
// kept in an extended attribute of the file (one per protocol): HTTP's ETag or
// Last-Modified; FTP's size and modification time. An empty validator removes
// the attribute. A file system without user attributes keeps none.
enum class PartValidator { http, ftp };
std::optional<std::string> read_part_validator(const std::filesystem::path& path,
                                               PartValidator kind = PartValidator::http);
void write_part_validator(int fd, const std::string& validator, PartValidator kind = PartValidator::http);

}  // namespace qvt
