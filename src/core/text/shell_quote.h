// Quoting for the one place a command text is built: `su -l <user> -c <text>`.
#pragma once

#include <string>
#include <vector>

namespace qvt {

// The value as one POSIX shell word in single quotes ('it'\''s').
std::string shell_quote(const std::string& value);
// The words quoted and joined by blanks.
std::string shell_join(const std::vector<std::string>& words);
// argv that runs `text` as `user` through a login shell: su -l <user> -c <text>.
std::vector<std::string> su_command(const std::string& user, const std::string& text);

}  // namespace qvt
