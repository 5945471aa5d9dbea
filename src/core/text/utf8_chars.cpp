/*
 * Counts and cuts UTF-8 by stepping through the text with char_bytes, which advances at least one
 * byte, so the loops end on malformed input too.
 */
#include "core/text/utf8_chars.h"

namespace qvt {

namespace {

// Bytes of the character starting at `at`: its sequence when whole, else 1.
std::size_t char_bytes(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts byte by byte; this check also keeps the loop
  // below in bounds.
  if (at + size > text.size()) return 1;
  for (std::size_t i = 1; i < size; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return size;
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += char_bytes(text, at)) ++count;
  return count;
}

// For "Да!" and a count of 2 this gives 4.
std::size_t utf8_head_bytes(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += char_bytes(text, at);
  return at;
}

std::string utf8_head(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, utf8_head_bytes(text, count)));
}

}  // namespace qvt
