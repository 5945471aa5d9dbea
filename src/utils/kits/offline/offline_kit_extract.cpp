/*
 * Archive members become files and folders below one open descriptor of the target, so later path
 * lookups start from that descriptor and not from a path string. For each member, the extractor
 * checks the type and name, asks the caller's filter, opens the parent chain step by step, then
 * creates the folder or copies the data. The reader is a stream: a member's data has to be
 * consumed before the next header is requested. Errors travel back as text in the result, and the
 * first one ends the run.
 */
#include "utils/kits/offline/offline_kit_extract.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/constants.h"
#include "core/text/strings.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {

namespace {

// Sole owner of a descriptor, with -1 meaning none. It can be moved but not copied, because two
// owners would close the same number twice, and the second close could hit an unrelated file
// opened in between.
class ExtractFd {
 public:
  explicit ExtractFd(int fd = -1) : fd_(fd) {}
  ~ExtractFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ExtractFd(const ExtractFd&) = delete;
  ExtractFd& operator=(const ExtractFd&) = delete;
  ExtractFd(ExtractFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ExtractFd& operator=(ExtractFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it has to run right after the failed call, before anything else can change the
// value.
std::string extract_errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens (creating when missing) the folder `part` below `dir`, never through a link.
ExtractFd open_subdir(int dir, const std::string& part, std::string& error) {
  // EEXIST is accepted whatever stands there; the openat below then fails if it is a file or a
  // link, not a folder.
  if (::mkdirat(dir, part.c_str(), DIR_PERMISSIONS) != 0 && errno != EEXIST) {
    error = extract_errno_text(part);
    return ExtractFd();
  }
  ExtractFd sub(::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) error = extract_errno_text(part);
  return sub;
}

// The folder holding the last component of `parts`, opened step by step below `root`.
ExtractFd open_parent(int root, const std::vector<std::string>& parts, std::string& error) {
  // Working on a duplicate lets the loop close each level it leaves while the caller's root stays
  // open for the next member. A one-part name skips the loop and gets the duplicate itself.
  ExtractFd dir(::dup(root));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    dir = open_subdir(dir.get(), parts[i], error);
    if (dir.get() < 0) return ExtractFd();
  }
  return dir;
}

}  // namespace

std::optional<std::string> kit_member_relative_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  // "./pool/a.deb" becomes "pool/a.deb", while "pool/../a.deb" is refused although it would stay
  // inside the target.
  for (const auto& part : split_nonempty(name, '/')) {
    if (part == "..") return std::nullopt;
    if (part == ".") continue;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, "/");
}

std::string make_work_folder(const std::string& base, const std::string& prefix, std::string* error) {
  std::string pattern = base + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    if (error) *error = extract_errno_text(base);
    return "";
  }
  return std::string(buf.data());
}

KitExtractResult extract_kit_members(const std::string& kit_path, const std::string& target,
                                     const std::function<bool(const std::string&)>& wanted) {
  KitExtractResult result;
  ExtractFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    result.error = extract_errno_text(target);
    return result;
  }
  TarReader reader;
  if (!reader.open(kit_path)) {
    result.error = reader.error();
    return result;
  }
  std::vector<char> buffer(1 << 20);
  archive_entry* entry = nullptr;
  for (;;) {
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) break;
    if (next == TarReader::Next::failed) {
      result.error = reader.error();
      return result;
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(entry);
    const bool is_dir = type == AE_IFDIR;
    // libarchive can report a hard link with the regular file type, so the type alone is not
    // enough.
    const bool is_file = type == AE_IFREG && !archive_entry_hardlink(entry);
    auto relative = kit_member_relative_name(name);
    // The rule runs before the filter: `wanted` sees only normalized names, and a refused member
    // counts as skipped even if the filter would not have picked it.
    if (!relative || (!is_dir && !is_file)) {
      ++result.skipped;
      continue;
    }
    if (wanted && !wanted(*relative)) continue;
    const auto parts = split_nonempty(*relative, '/');
    std::string error;
    // Missing parent folders are created here, so a file needs no preceding folder member in the
    // archive.
    ExtractFd parent = open_parent(root.get(), parts, error);
    if (parent.get() < 0) {
      result.error = error;
      return result;
    }
    if (is_dir) {
      if (open_subdir(parent.get(), parts.back(), error).get() < 0) {
        result.error = error;
        return result;
      }
      continue;
    }
    // O_TRUNC makes a repeated name end with the content of its last member; each occurrence still
    // adds to `files`.
    ExtractFd out(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    FILE_PERMISSIONS));
    if (out.get() < 0) {
      result.error = extract_errno_text(*relative);
      return result;
    }
    // The umask may have taken bits; an existing file keeps its old mode otherwise.
    ::fchmod(out.get(), FILE_PERMISSIONS);
    for (;;) {
      auto got = reader.read(buffer.data(), buffer.size());
      if (got < 0) {
        result.error = reader.error();
        return result;
      }
      // Zero marks the end of this member's data, so an empty member leaves an empty file.
      if (got == 0) break;
      if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        result.error = extract_errno_text(*relative);
        return result;
      }
    }
    const la_int64_t mtime = archive_entry_mtime(entry);
    // Set after the last write, which would otherwise move the modification time to now. The
    // access time is left alone, and fractions of a second are dropped.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    ::futimens(out.get(), times);
    ++result.files;
  }
  // Reached only through the archive's end; on earlier returns the counters hold what was done so
  // far.
  result.ok = true;
  return result;
}

}  // namespace qvt
