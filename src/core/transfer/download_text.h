// Small text helpers of the download transports.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

// Drops bytes that are not valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
std::string trim_text(std::string_view s);
std::string to_lower_ascii(std::string s);

}  // namespace qvt
