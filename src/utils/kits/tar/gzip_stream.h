// The plain bytes of a gzip file, inflated with ISA-L (libisal.so.2, opened on
// the first stream) or, where that library is missing or of another release
// than the one this program is built against, with zlib. Every member's header
// and trailer (CRC-32 and length) are checked; members follow one another
// until the file ends or what follows a member is not a gzip header (such
// trailing bytes are ignored, as gzip readers commonly do).
//
// With `background` the inflating runs on a thread of its own, a few blocks
// ahead of the reader, so that inflating and whatever the reader does with the
// bytes (writing files) overlap. Only for files that are read to the end or
// close to it: what is inflated ahead is read from the file for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qvt {

class GzipStream {
 public:
  struct Options {
    std::size_t block_size = 1 << 20;  // each read from the file and each block handed out
    bool background = false;
  };

  // Takes over `fd`. `head`: bytes already read from its start (the sniffed
  // magic); they come first.
  GzipStream(int fd, std::string head, const Options& options);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next block of plain bytes: its size (> 0) with `*data` set, 0 after the
  // last member, -1 on failure (error()). A block stays valid until the next call.
  std::int64_t next(const void** data);
  // Reads the rest of the stream, checking it, and drops the bytes; false with
  // error() set when the rest is damaged.
  bool finish();

  // The failure's text; empty while there is none.
  std::string error() const;
  // Compressed bytes read from the file so far.
  std::uint64_t bytes_read() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "ISA-L" or "zlib": what inflates the streams of this process (decided on the
// first call or stream, then kept).
const char* gzip_inflater_name();

// Tests and benchmarks: streams made after this call take zlib even where
// ISA-L is there (true), or the usual choice again (false).
void _set_gzip_zlib_only(bool on);

}  // namespace qvt
