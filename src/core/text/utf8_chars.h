// Lengths and cuts of UTF-8 text in characters, not bytes, so a Cyrillic
// text is cut where a reader counts. A byte that does not start a valid
// sequence counts as one character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvt {

std::size_t utf8_length(std::string_view text);
// The first `count` characters (all of a shorter text).
std::string utf8_head(std::string_view text, std::size_t count);
// The bytes those characters take.
std::size_t utf8_head_bytes(std::string_view text, std::size_t count);

}  // namespace qvt
