/*
 * Streams regular files one after another through libarchive into a gzip tar on the caller's
 * descriptor. All base names are checked first, so a clash is reported before anything is written;
 * later failures can leave part of an archive behind. Each member's size goes into its header
 * ahead of the data, and the copy loop then has to deliver that many bytes.
 */
#include "utils/kits/tar/tar_flat_write.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

namespace qvt {
namespace {

constexpr std::size_t CHUNK = 1 << 20;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

struct FileFd {
  int fd;
  explicit FileFd(int f) : fd(f) {}
  ~FileFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "ошибка libarchive";
}

}  // namespace

bool write_flat_tar_gz(int fd, const std::vector<std::string>& files, std::string& error,
                       const CancelCheck& cancel_check) {
  std::set<std::string> names;
  for (const auto& file : files) {
    const std::string name = std::filesystem::path(file).filename().string();
    // insert reports false for a name already taken: "a/x" and "b/x" would both be stored as "x".
    // A path ending in a slash has an empty file name.
    if (name.empty() || !names.insert(name).second) {
      error = "повторяющееся или пустое имя файла в архиве: " + file;
      return false;
    }
  }
  std::unique_ptr<archive, ArchiveDeleter> out(archive_write_new());
  if (!out || archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
      archive_write_open_fd(out.get(), fd) != ARCHIVE_OK) {
    error = out ? archive_text(out.get()) : "archive_write_new";
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[CHUNK]);
  for (const auto& file : files) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and fstat on the
    // descriptor describes the very file that is read.
    FileFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
      error = file + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = file + ": не обычный файл";
      return false;
    }
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), std::filesystem::path(file).filename().c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) {
      error = file + ": " + archive_text(out.get());
      return false;
    }
    // Counts down from the size in the header: 2.5 MiB takes at least three reads. Reaching end of
    // file earlier is an error.
    off_t left = st.st_size;
    while (left > 0) {
      if (cancel_check && cancel_check()) {
        error = "операция отменена";
        return false;
      }
      const ssize_t got = ::read(in.fd, buffer.get(), CHUNK);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error = file + ": " + (got < 0 ? std::strerror(errno) : "файл стал короче при чтении");
        return false;
      }
      if (archive_write_data(out.get(), buffer.get(), static_cast<std::size_t>(got)) != got) {
        error = file + ": " + archive_text(out.get());
        return false;
      }
      left -= got;
    }
  }
  // Closing writes the archive's end and flushes gzip, so a write error may first appear here; the
  // deleter would discard it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    error = archive_text(out.get());
    return false;
  }
  return true;
}

}  // namespace qvt
