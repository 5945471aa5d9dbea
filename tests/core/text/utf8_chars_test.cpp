#include "core/text/utf8_chars.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(Utf8Chars, CountsAndCutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t cut;
    std::string head;
  };
  const Case cases[] = {
      {"abcdef", 6, 3, "abc"},
      {"Процессор", 9, 4, "Проц"},
      {"a€😀b", 4, 3, "a€😀"},
      {"ab", 2, 10, "ab"},
      {"", 0, 3, ""},
      {"\xFFz", 2, 1, "\xFF"},          // a stray byte is one character
      {"\xD0\xD0\x90", 2, 1, "\xD0"},   // a cut sequence does not swallow the next one
      {"x\xE2\x82", 3, 2, "x\xE2"},     // nor does a sequence cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
    EXPECT_EQ(utf8_head(c.text, c.cut), c.head) << c.text;
  }
}

}  // namespace
}  // namespace qvt
