// The text of a JSON reader's error for a message: the reader quotes the bytes
// around the fault, and a damaged file's raw bytes must not reach a terminal.
#pragma once

#include <string>
#include <string_view>

#include "core/text/strings.h"

namespace qvt {

// `text` with every byte that is not valid UTF-8 shown as "\xNN".
inline std::string json_error_text(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  while (const auto bad = utf8_invalid_offset(text)) {
    const auto byte = static_cast<unsigned char>(text[*bad]);
    out.append(text.substr(0, *bad));
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
    text.remove_prefix(*bad + 1);
  }
  out.append(text);
  return out;
}

}  // namespace qvt
