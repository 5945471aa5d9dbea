// The HTML5 character reference data; the table itself is generated at build
// time from python3's html.entities (scripts/gen_html_entities.py).
#pragma once

#include <cstddef>

namespace qvt {

struct HtmlEntity {
  const char* name;   // as listed, with its ";" when the list has one
  const char* value;  // UTF-8
};

// Numeric references the HTML5 parser maps to another character.
struct HtmlCharrefFix {
  char32_t code;
  const char* value;  // UTF-8
};

// Sorted by name (bytewise).
extern const HtmlEntity HTML5_NAMED_REFERENCES[];
extern const std::size_t HTML5_NAMED_REFERENCES_COUNT;
// Sorted by code.
extern const HtmlCharrefFix HTML5_CHARREF_FIXES[];
extern const std::size_t HTML5_CHARREF_FIXES_COUNT;
// Code points a numeric reference may not produce (dropped); sorted.
extern const char32_t HTML5_DROPPED_CODEPOINTS[];
extern const std::size_t HTML5_DROPPED_CODEPOINTS_COUNT;

}  // namespace qvt
