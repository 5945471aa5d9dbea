#include "core/text/shell_quote.h"

namespace qvt {

std::string shell_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += shell_quote(w);
  }
  return out;
}

std::vector<std::string> su_command(const std::string& user, const std::string& text) {
  // "--" keeps a user name from being read as an option of su.
  return {"su", "-l", "--", user, "-c", text};
}

}  // namespace qvt
