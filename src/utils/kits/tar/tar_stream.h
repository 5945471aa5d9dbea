// Forward-only reading of a tar archive, plain or compressed with gzip, bzip2
// or xz. The compression is told by the file's first bytes, never by its name.
// A gzip file is inflated here (ISA-L, see gzip_stream.h) and libarchive reads
// the plain tar stream; bzip2 and xz are left to libarchive's own filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct archive;
struct archive_entry;

namespace qvt {

// True for the gzip magic 1F 8B at the start of the file, false for anything
// else; empty with `error` set to the system's text when it cannot be read.
std::optional<bool> sniff_gzip(const std::string& path, std::string& error);

class TarReader {
 public:
  struct Options {
    // Size of each read from the file. Large reads keep the decompressor fed;
    // a manifest read passes a small one so that only the first member's
    // bytes are read.
    std::size_t block_size = 1 << 20;
    // Inflate a gzip file on a thread of its own, ahead of the reader. For
    // readers that go through the file; a manifest read, which stops at the
    // first member, turns it off.
    bool read_ahead = true;
  };

  TarReader();
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Opens the archive and tells its compression from the first bytes;
  // false with error() set (the system's text when the file cannot be read).
  bool open(const std::string& path, const Options& options);
  bool open(const std::string& path) { return open(path, Options{}); }
  // After a failed open(): true when the file itself could not be opened or
  // read (error() is the system's text), false when it is not a readable tar.
  bool file_error() const { return file_error_; }

  enum class Next { entry, end, failed };
  // Moves to the next member header. The entry stays valid until the next call.
  // At the archive's end a gzip file is read to its last byte first: its
  // checksums come last, and a damaged end is a failure, not an end.
  Next next(archive_entry** entry);

  // Reads member data: > 0 bytes, 0 at the member's end, < 0 on failure.
  std::int64_t read(void* buffer, std::size_t size);
  // Zero-copy data blocks: 1 a block, 0 at the member's end, -1 on failure.
  int read_block(const void** data, std::size_t* size, std::int64_t* offset);

  archive* handle() { return archive_; }
  // True for gzip (the compressions libarchive handles are not told here).
  bool compressed() const { return compressed_; }
  // Bytes read from the file so far (compressed bytes for a gzip file). Member
  // data of a plain regular file that is not read is seeked over and not counted.
  std::uint64_t bytes_read() const;
  // The last failure's text.
  const std::string& error() const { return error_; }

  struct Source;

 private:
  void set_error_from_archive();

  archive* archive_ = nullptr;
  std::unique_ptr<Source> source_;
  bool compressed_ = false;
  bool file_error_ = false;
  std::string error_;
};

}  // namespace qvt
