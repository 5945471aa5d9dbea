// URL pieces the transports need, and the masking of logins in log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt {

struct ParsedUrl {
  std::string text;    // the URL as given
  std::string scheme;  // lower case
  std::string host;
  int port = 0;        // 0 when the URL names none
  std::string path;    // as written, percent escapes kept
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded
};

// nullopt for text that is not an absolute URL.
std::optional<ParsedUrl> parse_download_url(const std::string& url);
// Lower-cased scheme, empty when there is none.
std::string url_scheme(std::string_view url);
// The URL without its `user:password@` part.
std::string strip_url_credentials(const std::string& url);
// Every `scheme://user:password@` in a text with the login replaced by "***".
std::string mask_url_credentials(std::string_view text);

}  // namespace qvt
