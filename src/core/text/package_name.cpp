/*
 * Cuts the name at its first colon and tests both parts byte by byte against fixed ASCII sets, so
 * locale plays no part.
 */
#include "core/text/package_name.h"

namespace qvt {

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_package_name(std::string_view name) {
  const auto colon = name.find(':');
  const std::string_view package = name.substr(0, colon);
  if (package.empty() || !lower_or_digit(package.front())) return false;
  for (char c : package)
    if (!lower_or_digit(c) && c != '+' && c != '.' && c != '-') return false;
  if (colon == std::string_view::npos) return true;
  // A second colon stays in this part and is refused: "a:b:c" leaves "b:c".
  const std::string_view architecture = name.substr(colon + 1);
  if (architecture.empty()) return false;
  for (char c : architecture)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

}  // namespace qvt
