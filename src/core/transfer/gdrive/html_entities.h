// Decoding of HTML character references (named and numeric) as an HTML5
// browser reads them in text, with the full named-reference table.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

// Every "&name;", "&#NNN;" and "&#xHH;" of a UTF-8 text replaced by its
// character. Legacy names without ";" ("&amp", "&copy") are decoded as
// browsers do; unknown names stay as written.
std::string html_unescape(std::string_view text);

}  // namespace qvt
