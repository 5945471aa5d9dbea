// Collects the pieces of a transfer (libcurl hands over 16 KiB or less at a
// time) into blocks of at least BLOCK_SIZE before they are written, so a GiB
// costs about four thousand writes instead of sixty thousand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvt {

class BlockWriter {
 public:
  static constexpr std::size_t BLOCK_SIZE = 256 * 1024;

  // Writes to `fd` (not owned); -1 until reset.
  explicit BlockWriter(int fd = -1) : fd_(fd) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Another descriptor; whatever was pending is dropped.
  void reset(int fd);
  // False when a write failed (errno set); the writer then stays failed.
  bool append(std::string_view piece);
  // Writes what is pending; call before the descriptor is closed.
  bool flush();
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::string pending_;
  bool failed_ = false;
};

}  // namespace qvt
