#include "core/text/text_case.h"

namespace qvt {

namespace {

// Lower-casing keeps the length: Latin letters stay one byte, the Cyrillic
// ones two. Writes text.size() bytes to `out`.
void lower_into(std::string_view text, char* out) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    out[i] = static_cast<char>(c);
    if (c != 0xD0 || i + 1 >= n) continue;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // U+0410..U+042F (А..Я) -> U+0430..U+044F; U+0400..U+040F (Ѐ..Џ, Ё among them) -> U+0450..U+045F.
    if (next >= 0x90 && next <= 0x9F) {
      out[++i] = static_cast<char>(next + 0x20);
    } else if (next >= 0xA0 && next <= 0xAF) {
      out[i] = static_cast<char>(0xD1);
      out[++i] = static_cast<char>(next - 0x20);
    } else if (next >= 0x80 && next <= 0x8F) {
      out[i] = static_cast<char>(0xD1);
      out[++i] = static_cast<char>(next + 0x10);
    }
  }
}

}  // namespace

void lower_utf8_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  lower_into(text, out.data());
}

std::string to_lower_utf8(std::string_view text) {
  std::string out(text.size(), '\0');
  lower_into(text, out.data());
  return out;
}

bool contains_lower(std::string_view text, std::string_view needle) {
  // One buffer per thread: searching many lines allocates nothing per line.
  thread_local std::string lowered;
  lowered.resize(text.size());
  lower_into(text, lowered.data());
  return std::string_view(lowered).find(needle) != std::string_view::npos;
}

}  // namespace qvt
