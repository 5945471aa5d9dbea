#include "core/text/text_case.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(TextCase, LowerCasesLatinAndCyrillic) {
  const std::pair<std::string, std::string> cases[] = {
      {"Да", "да"},
      {"НЕТ", "нет"},
      {"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдежзийклмнопрстуфхцчшщъыьэюя"},
      {"ЁЖ", "ёж"},
      {"Уровень Защищенности: Усиленный", "уровень защищенности: усиленный"},
      {"Yes, Enhanced", "yes, enhanced"},
      {"уже строчные ё", "уже строчные ё"},
      {"Ω ÄÖ 5", "Ω ÄÖ 5"},          // other scripts stay
      {"\xD0", "\xD0"},              // a cut sequence stays
      {"A\xFF\xD0\x90", "a\xFF\xD0\xB0"},  // bytes that are not UTF-8 stay
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(to_lower_utf8(text), lower) << text;
  EXPECT_TRUE(contains_lower("Astra Linux — ВОРОНЕЖ", "воронеж"));
  EXPECT_FALSE(contains_lower("Орёл", "орел"));  // ё is not е
}

}  // namespace
}  // namespace qvt
