#include "utils/kits/tar/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "utils/kits/tar/gzip_stream.h"

namespace qvt {

std::optional<bool> sniff_gzip(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  unsigned char magic[2] = {0, 0};
  ssize_t got;
  do got = ::read(fd, magic, 2);
  while (got < 0 && errno == EINTR);
  int saved = errno;
  ::close(fd);
  if (got < 0) {
    error = std::strerror(saved);
    return std::nullopt;
  }
  return got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

struct TarReader::Source {
  int fd = -1;
  std::vector<char> buffer;
  std::uint64_t bytes_read = 0;
  // The bytes the sniff took; served before the rest of the file, so the file
  // is opened and read once (it may be a pipe).
  std::string head;
  bool head_served = false;
  // Set for a gzip file; it owns the descriptor then.
  std::unique_ptr<GzipStream> gzip;
  // A plain regular file: member data that is not read is seeked over, so a
  // listing reads little more than the headers.
  bool seekable = false;

  ~Source() {
    if (fd >= 0) ::close(fd);
  }

  static la_ssize_t read_cb(archive* a, void* self, const void** out) {
    auto* s = static_cast<Source*>(self);
    if (s->gzip) {
      std::int64_t got = s->gzip->next(out);
      if (got < 0) {
        archive_set_error(a, EIO, "%s", s->gzip->error().c_str());
        return -1;
      }
      return static_cast<la_ssize_t>(got);
    }
    if (!s->head_served) {
      s->head_served = true;
      if (!s->head.empty()) {
        *out = s->head.data();
        return static_cast<la_ssize_t>(s->head.size());
      }
    }
    ssize_t got;
    do got = ::read(s->fd, s->buffer.data(), s->buffer.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    s->bytes_read += static_cast<std::uint64_t>(got);
    *out = s->buffer.data();
    return got;
  }

  // Bytes skipped; 0 makes libarchive read them instead.
  static la_int64_t skip_cb(archive*, void* self, la_int64_t request) {
    auto* s = static_cast<Source*>(self);
    if (!s->seekable || !s->head_served || request <= 0) return 0;
    if (::lseek(s->fd, static_cast<off_t>(request), SEEK_CUR) < 0) return 0;
    return request;
  }
};

TarReader::TarReader() = default;

TarReader::~TarReader() {
  if (archive_) archive_read_free(archive_);
}

bool TarReader::open(const std::string& path, const Options& options) {
  source_ = std::make_unique<Source>();
  source_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source_->fd < 0) {
    error_ = std::strerror(errno);
    file_error_ = true;
    return false;
  }
  ::posix_fadvise(source_->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  char magic[2];
  std::size_t have = 0;
  while (have < 2) {
    ssize_t got = ::read(source_->fd, magic + have, 2 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = std::strerror(errno);
      file_error_ = true;
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  source_->head.assign(magic, have);
  source_->bytes_read = have;
  compressed_ = have == 2 && static_cast<unsigned char>(magic[0]) == 0x1f &&
                static_cast<unsigned char>(magic[1]) == 0x8b;
  const std::size_t block = options.block_size ? options.block_size : 1;
  if (compressed_) {
    // Reading ahead only pays for a file that is read through; a pipe or a
    // device could also block the thread past the reader's end.
    struct stat st{};
    bool regular = ::fstat(source_->fd, &st) == 0 && S_ISREG(st.st_mode);
    source_->gzip = std::make_unique<GzipStream>(source_->fd, source_->head,
                                                 GzipStream::Options{block, options.read_ahead && regular});
    source_->fd = -1;
  } else {
    source_->buffer.resize(block);
    struct stat st{};
    source_->seekable = ::fstat(source_->fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  archive_ = archive_read_new();
  if (!archive_) {
    error_ = "archive_read_new";
    return false;
  }
  archive_read_support_format_tar(archive_);
  if (!compressed_) {
    // bzip2 and xz are told by libarchive from their own magic bytes, only
    // where it decompresses them in-process (never through an outside program).
    if (archive_bzlib_version()) archive_read_support_filter_bzip2(archive_);
    if (archive_liblzma_version()) archive_read_support_filter_xz(archive_);
  }
  if (archive_read_open2(archive_, source_.get(), nullptr, &Source::read_cb, &Source::skip_cb, nullptr) !=
      ARCHIVE_OK) {
    set_error_from_archive();
    return false;
  }
  return true;
}

TarReader::Next TarReader::next(archive_entry** entry) {
  int r = archive_read_next_header(archive_, entry);
  if (r == ARCHIVE_EOF) {
    if (source_->gzip && !source_->gzip->finish()) {
      error_ = source_->gzip->error();
      return Next::failed;
    }
    return Next::end;
  }
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return Next::entry;
  set_error_from_archive();
  return Next::failed;
}

std::int64_t TarReader::read(void* buffer, std::size_t size) {
  la_ssize_t got = archive_read_data(archive_, buffer, size);
  if (got < 0) set_error_from_archive();
  return got;
}

int TarReader::read_block(const void** data, std::size_t* size, std::int64_t* offset) {
  la_int64_t off = 0;
  int r = archive_read_data_block(archive_, data, size, &off);
  *offset = off;
  if (r == ARCHIVE_EOF) return 0;
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return 1;
  set_error_from_archive();
  return -1;
}

std::uint64_t TarReader::bytes_read() const {
  if (!source_) return 0;
  return source_->gzip ? source_->gzip->bytes_read() : source_->bytes_read;
}

void TarReader::set_error_from_archive() {
  // A damaged gzip stream is the cause; libarchive may have put its own words
  // over it ("Truncated input file").
  if (source_ && source_->gzip && !source_->gzip->error().empty()) {
    error_ = source_->gzip->error();
    return;
  }
  const char* text = archive_ ? archive_error_string(archive_) : nullptr;
  error_ = text && *text ? text : "ошибка чтения архива";
}

}  // namespace qvt
