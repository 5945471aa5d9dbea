/*
 * Lowercases ASCII letters and the Cyrillic capitals U+0400 to U+042F in UTF-8 text and copies
 * other bytes unchanged, so the result is as long as the input.
 */
#include "utils/base/text_case.h"

namespace qvt {

std::string to_lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
      continue;
    }
    if ((c == 0xD0 || c == 0xD1) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // U+0410..U+042F (А..Я) -> U+0430..U+044F; U+0400..U+040F (Ѐ..Џ, Ё among them) -> U+0450..U+045F.
      if (c == 0xD0 && next >= 0x90 && next <= 0x9F) {
        out += static_cast<char>(0xD0);
        out += static_cast<char>(next + 0x20);
        ++i;
        continue;
      }
      // Here the lead byte changes too: Р is D0 A0 and р is D1 80, so the second byte drops by
      // 0x20.
      if (c == 0xD0 && next >= 0xA0 && next <= 0xAF) {
        out += static_cast<char>(0xD1);
        out += static_cast<char>(next - 0x20);
        ++i;
        continue;
      }
      if (c == 0xD0 && next >= 0x80 && next <= 0x8F) {
        out += static_cast<char>(0xD1);
        out += static_cast<char>(next + 0x10);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Only text is lowered, so needle must already be in lower case; an empty needle is found in any
// text.
bool contains_lower(std::string_view text, std::string_view needle) {
  return to_lower_utf8(text).find(needle) != std::string::npos;
}

}  // namespace qvt
