/*
 * Replaces character references in one pass from left to right. html_unescape copies plain text up
 * to each '&' and lets decode_at try a reference there; numeric ones go through append_numeric and
 * names through find_named. Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and
 * not "<". The lookups are binary searches and depend on the sort order of the shared tables.
 */
#include "core/transfer/gdrive/html_entities.h"

#include <algorithm>
#include <cstring>

#include "core/transfer/gdrive/html_entity_table.h"

namespace qvt {
namespace {

// An exact match, in which "amp" and "amp;" are different keys; the result is nullptr for an
// unknown name.
const char* find_named(std::string_view name) {
  const HtmlEntity* begin = HTML5_NAMED_REFERENCES;
  const HtmlEntity* end = begin + HTML5_NAMED_REFERENCES_COUNT;
  auto it = std::lower_bound(begin, end, name,
                             [](const HtmlEntity& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

// Expects a valid code point; append_numeric filters out surrogates and values above 0x10FFFF
// first. For example, U+0416 takes the two-byte branch and gives 0xD0 0x96.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The order matters: the replacement table is consulted first, then invalid values become U+FFFD,
// then dropped code points add nothing, and what is left is encoded as it is.
void append_numeric(std::string& out, unsigned long long num, bool overflow) {
  if (!overflow) {
    const HtmlCharrefFix* begin = HTML5_CHARREF_FIXES;
    const HtmlCharrefFix* end = begin + HTML5_CHARREF_FIXES_COUNT;
    auto it = std::lower_bound(begin, end, num,
                               [](const HtmlCharrefFix& f, unsigned long long n) { return f.code < n; });
    if (it != end && it->code == num) {
      out += it->value;
      return;
    }
  }
  if (overflow || num > 0x10FFFF || (num >= 0xD800 && num <= 0xDFFF)) {
    // U+FFFD, the replacement character, in UTF-8.
    out += "\xEF\xBF\xBD";
    return;
  }
  if (std::binary_search(HTML5_DROPPED_CODEPOINTS, HTML5_DROPPED_CODEPOINTS + HTML5_DROPPED_CODEPOINTS_COUNT,
                         static_cast<char32_t>(num)))
    return;
  append_utf8(out, static_cast<char32_t>(num));
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_dec(char c) { return c >= '0' && c <= '9'; }

// Decodes the reference starting at text[i] == '&'; returns the index after
// what it consumed, or i when nothing there is a reference.
std::size_t decode_at(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    bool hex = j + 1 < text.size() && (text[j + 1] == 'x' || text[j + 1] == 'X');
    std::size_t k = j + (hex ? 2 : 1);
    // Remembers where the digits begin, so "&#;" or "&#x" without a digit is rejected below with
    // nothing written.
    std::size_t start = k;
    unsigned long long num = 0;
    bool overflow = false;
    while (k < text.size() && (hex ? is_hex(text[k]) : is_dec(text[k]))) {
      int digit = is_dec(text[k]) ? text[k] - '0' : (std::tolower(static_cast<unsigned char>(text[k])) - 'a' + 10);
      // Stops accumulating before the number can wrap: `num` never exceeds 0x10FFFFFF. The
      // remaining digits are still consumed, so an overlong reference yields one replacement
      // character and no stray digits.
      if (num > 0x10FFFFFULL) overflow = true;
      else num = num * (hex ? 16 : 10) + static_cast<unsigned>(digit);
      ++k;
    }
    if (k == start) return i;
    if (k < text.size() && text[k] == ';') ++k;
    append_numeric(out, num, overflow);
    return k;
  }
  // A name: up to 32 characters other than tab, LF, FF, blank, '<', '&', '#', ';'.
  std::size_t k = j;
  while (k < text.size() && k - j < 32 && !std::strchr("\t\n\f <&#;", text[k]) && text[k] != '\0') ++k;
  if (k == j) return i;
  // The ';' becomes part of the name because the table lists such names with it.
  if (k < text.size() && text[k] == ';') ++k;
  std::string_view name = text.substr(j, k - j);
  if (const char* value = find_named(name)) {
    out += value;
    return k;
  }
  // The longest known prefix (legacy names without ';'), the rest kept as is.
  for (std::size_t len = name.size() - 1; len >= 2; --len) {
    // "&notit;" has no full match, so the prefixes "notit", "noti" and "not" are tried in turn;
    // the last one matches and the output is "¬it;".
    if (const char* value = find_named(name.substr(0, len))) {
      out += value;
      out.append(name.substr(len));
      return k;
    }
  }
  // An unknown name is written back unchanged and counted as consumed. The scan stopped before any
  // following '&', so a reference right after it is still decoded.
  out += '&';
  out.append(name);
  return k;
}

}  // namespace

std::string html_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    std::size_t next = decode_at(text, amp, out);
    // An unchanged index means decode_at wrote nothing; copying the '&' and stepping over it keeps
    // the loop moving forward.
    if (next == amp) {
      out += '&';
      i = amp + 1;
    } else {
      i = next;
    }
  }
  return out;
}

}  // namespace qvt
