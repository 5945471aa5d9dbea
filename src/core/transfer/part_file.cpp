/*
 * Names, creates, ages and removes the partial files of downloads, and keeps a validator with each
 * as an extended attribute. The path helpers pass the protocol through one normalisation, so
 * "HTTPS" and "http" lead to the same file. Checks made by path look at a link itself and not at
 * its target. write_part_validator works on an open descriptor, such as open_part_file returns,
 * while read_part_validator goes by path.
 */
#include "core/transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log/print.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

const char* validator_attribute(PartValidator kind) {
  return kind == PartValidator::ftp ? "user.qvt.ftp_validator" : "user.qvt.http_validator";
}

bool resumable(const std::string& proto) { return proto == "ftp" || proto == "http"; }

// lstat also reports a dangling link as present, so the migration treats a name taken by one as
// occupied.
bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string _normalize_temp_protocol(std::string_view protocol) {
  std::string p = to_lower_ascii(trim(protocol, BLANKS_AND_LINE_ENDS));
  return p == "https" ? "http" : p;
}

std::filesystem::path _get_shared_temp_file_path(const std::filesystem::path& local_path) {
  return std::filesystem::path(local_path.string() + ".part");
}

// For "a.iso" and "HTTPS" the result is "a.iso.http.part".
std::filesystem::path _get_temp_file_path(const std::filesystem::path& local_path, std::string_view protocol) {
  std::string p = _normalize_temp_protocol(protocol);
  if (p.empty()) return _get_shared_temp_file_path(local_path);
  return std::filesystem::path(local_path.string() + "." + p + ".part");
}

std::vector<std::filesystem::path> _get_temp_file_candidates(const std::filesystem::path& local_path,
                                                            std::string_view protocol) {
  std::string p = _normalize_temp_protocol(protocol);
  std::vector<std::filesystem::path> out{_get_temp_file_path(local_path, p)};
  // An empty protocol already gave the shared path above and is not resumable, so the list never
  // holds that path twice.
  if (resumable(p)) out.push_back(_get_shared_temp_file_path(local_path));
  return out;
}

std::vector<std::filesystem::path> _get_all_protocol_temp_files(const std::filesystem::path& local_path,
                                                               const std::vector<std::string>& protocols) {
  std::vector<std::filesystem::path> out;
  for (const auto& raw : protocols) {
    std::string p = _normalize_temp_protocol(raw);
    if (p.empty()) continue;
    auto path = _get_temp_file_path(local_path, p);
    // Different spellings can share a path: for "a.iso" with http, https and ftp the result is
    // a.iso.http.part, a.iso.ftp.part and then a.iso.part.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  out.push_back(_get_shared_temp_file_path(local_path));
  return out;
}

std::filesystem::path _migrate_legacy_resumable_temp_file(const std::filesystem::path& local_path,
                                                         std::string_view protocol) {
  std::string p = _normalize_temp_protocol(protocol);
  auto specific = _get_temp_file_path(local_path, p);
  if (!resumable(p)) return specific;
  auto legacy = _get_shared_temp_file_path(local_path);
  // rename would replace an existing protocol file and lose its bytes, so the move is made only
  // when that name is free and there is a shared file to move.
  if (exists_no_follow(specific) || !exists_no_follow(legacy)) return specific;
  if (::rename(legacy.c_str(), specific.c_str()) != 0) {
    log_warning("Не удалось перенести legacy .part файл " + legacy.string() + " -> " + specific.string() + ": " +
                std::strerror(errno));
    return legacy;
  }
  log_info("Legacy .part файл переведён на отдельный temp " + to_upper_ascii(p) + ": " + legacy.string() + " -> " +
           specific.string());
  return specific;
}

bool _cleanup_stale_part_files(const std::filesystem::path& temp_file, std::chrono::system_clock::time_point now,
                              double max_age_hours) {
  struct stat st;
  if (::lstat(temp_file.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds are added before the cast to the system clock's tick, so the fraction
  // of a second counts in the age.
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  double age = std::chrono::duration<double>(now - mtime).count();
  // The default of 12 hours gives a bound of 43200 seconds. A file exactly that old stays, and so
  // does one dated after now, whose age is negative.
  if (age <= max_age_hours * 3600.0) return false;
  if (::unlink(temp_file.c_str()) != 0) {
    log_warning("Не удалось удалить устаревший .part файл " + temp_file.string() + ": " + std::strerror(errno));
    return false;
  }
  char hours[32];
  std::snprintf(hours, sizeof hours, "%.1f", age / 3600.0);
  log_info("Удален устаревший .part файл: " + temp_file.string() + " (возраст: " + hours + " часов)");
  return true;
}

int open_part_file(const std::filesystem::path& path, bool append, std::string* error) {
  // O_NOFOLLOW makes the open fail when the last path component is a link, and O_CLOEXEC closes
  // the descriptor in a child that runs another program. O_APPEND keeps the existing bytes for a
  // resume; O_TRUNC drops them at the open itself.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (error) *error = path.string() + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  // open can also succeed on a device or a FIFO. The type is read from the descriptor and not from
  // the path, so the answer is about the very file that will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = path.string() + ": не обычный файл";
    return -1;
  }
  return fd;
}

bool create_empty_part_file(const std::filesystem::path& path, std::string* error) {
  // Unlinking first removes a link and leaves its target alone. O_EXCL then makes the open fail if
  // something else takes the name between the two calls.
  if (!remove_part_file(path, error)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

std::optional<std::uint64_t> part_file_size(const std::filesystem::path& path) {
  struct stat st;
  // A link or a directory gives nullopt, the same as a missing file, while an empty regular file
  // gives 0. Callers that only test for a value rely on this difference.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool remove_part_file(const std::filesystem::path& path, std::string* error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if (error) *error = std::strerror(errno);
  return false;
}

std::optional<std::string> read_part_validator(const std::filesystem::path& path, PartValidator kind) {
  char buf[1024];
  // A value longer than the buffer makes the call fail, so the writer's cap of 1000 bytes must
  // stay below the 1024 here. The bytes carry no terminator, which is why the string is built from
  // the returned length.
  ssize_t n = ::lgetxattr(path.c_str(), validator_attribute(kind), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void write_part_validator(int fd, const std::string& validator, PartValidator kind) {
  // An empty or oversized one removes what an earlier start of the file left.
  if (validator.empty() || validator.size() > 1000) {
    (void)::fremovexattr(fd, validator_attribute(kind));
    return;
  }
  // Without user attributes HTTP resumes without If-Range and FTP starts again.
  (void)::fsetxattr(fd, validator_attribute(kind), validator.data(), validator.size(), 0);
}

}  // namespace qvt
