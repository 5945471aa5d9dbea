// Small checks on text that many tests make.
#pragma once

#include <string_view>

namespace qvt::test {

// True when `part` occurs anywhere in `text`.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace qvt::test
