/*
 * Gathers small pieces in pending_ and writes them out once a block is full; the first failed
 * write blocks further output until reset.
 */
#include "core/transfer/block_writer.h"

#include "core/text/strings.h"

namespace qvt {

void BlockWriter::reset(int fd) {
  fd_ = fd;
  pending_.clear();
  failed_ = false;
}

bool BlockWriter::append(std::string_view piece) {
  if (failed_) return false;
  // Writing directly is allowed only with nothing pending, or the bytes would land out of order.
  if (pending_.empty() && piece.size() >= BLOCK_SIZE) {
    failed_ = !write_all(fd_, piece);
    return !failed_;
  }
  if (pending_.capacity() < BLOCK_SIZE) pending_.reserve(2 * BLOCK_SIZE);
  pending_.append(piece);
  return pending_.size() < BLOCK_SIZE || flush();
}

bool BlockWriter::flush() {
  if (failed_) return false;
  if (pending_.empty()) return true;
  failed_ = !write_all(fd_, pending_);
  pending_.clear();
  return !failed_;
}

}  // namespace qvt
