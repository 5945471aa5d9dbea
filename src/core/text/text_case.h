// Case folding for the texts the program compares: Latin and Cyrillic
// letters (the operator's answers, system files in Russian). Other
// characters, and bytes that are not UTF-8, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

// "Да" -> "да", "Уровень" -> "уровень", "ЁЖ" -> "ёж", "ABC" -> "abc".
std::string to_lower_utf8(std::string_view text);
// The same into `out` (replaced), so a loop over many texts reuses one buffer.
void lower_utf8_into(std::string_view text, std::string& out);

// True when `text`, lower-cased, holds `needle` (given in lower case).
bool contains_lower(std::string_view text, std::string_view needle);

}  // namespace qvt
