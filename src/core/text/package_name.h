// Which Debian package names the program passes to apt and dpkg. Names come
// from the catalog and from the output of apt and dpkg; one that is not a
// plain package name (for example "-o..." or "--purge") would be read by the
// tools as an option, so callers refuse it and say so.
#pragma once

#include <string_view>

namespace qvt {

// Lower-case letters, digits, '+', '.' and '-', beginning with a letter or a
// digit, optionally followed by ":<architecture>" (letters, digits and '-'):
// the pattern ^[a-z0-9][a-z0-9+.-]*(:[a-z0-9-]+)?$.
bool is_valid_package_name(std::string_view name);

}  // namespace qvt
