/*
 * Splits download URLs into parts with libcurl's own parser and removes or masks logins by plain
 * text scanning. Parsing needs the libcurl function table, while the scheme and login helpers work
 * without it. CurlUrl owns the parser handle for the length of one parse.
 */
#include "core/transfer/download_url.h"

#include <algorithm>
#include <cctype>

#include "core/transfer/curl_library.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// libcurl's URL handle, freed through the table that made it.
class CurlUrl {
 public:
  explicit CurlUrl(const CurlFunctions& curl) : curl_(curl), handle_(curl.url()) {}
  ~CurlUrl() {
    if (handle_) curl_.url_cleanup(handle_);
  }
  // Copies are forbidden because two destructors would free the same handle.
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // CURLU_ALLOW_SPACE is libcurl 7.78's: from then on a space is refused
  // without it. Older libraries (7.64 of Astra Linux 1.7) ignore the bit and
  // take spaces as they are, so the same call serves both.
  bool set(const std::string& url) {
    // The flags let schemes libcurl cannot transfer still be parsed, and keep dot segments such as
    // "/a/../b" as written.
    return handle_ && curl_.url_set(handle_, CURLUPART_URL, url.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) == CURLUE_OK;
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_.url_get(handle_, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    // libcurl allocated the text, so it is copied and then released with libcurl's own free.
    curl_.free(value);
    return out;
  }

 private:
  const CurlFunctions& curl_;
  CURLU* handle_;
};

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string url_scheme(std::string_view url) {
  auto pos = url.find(':');
  if (pos == std::string_view::npos || pos == 0) return {};
  const std::string_view scheme = url.substr(0, pos);
  // A colon alone is not enough: "see this: x" gives an empty scheme because of the space before
  // the colon.
  if (!std::all_of(scheme.begin(), scheme.end(), scheme_char)) return {};
  return to_lower_ascii(scheme);
}

std::optional<ParsedUrl> parse_download_url(const std::string& url) {
  const CurlFunctions* curl = load_curl_library();
  // A missing libcurl gives the same nullopt as a malformed URL.
  if (!curl) return std::nullopt;
  CurlUrl u(*curl);
  if (!u.set(url)) return std::nullopt;
  ParsedUrl out;
  out.text = url;
  out.scheme = url_scheme(url);
  out.host = u.get(CURLUPART_HOST).value_or("");
  // IPv6 hosts are stored bare, "[::1]" as "::1"; whoever builds a URL from them must put the
  // brackets back.
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  if (auto port = u.get(CURLUPART_PORT)) out.port = std::atoi(port->c_str());
  out.path = u.get(CURLUPART_PATH).value_or("");
  out.user = u.get(CURLUPART_USER, CURLU_URLDECODE);
  out.password = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  return out;
}

std::string strip_url_credentials(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  auto start = sep + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    size_t end = start;
    // White space also ends the authority here, since the URL may stand in the middle of a
    // sentence.
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '/' &&
           text[end] != '?' && text[end] != '#')
      ++end;
    auto at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(i, start - i));
    if (at != std::string_view::npos) {
      out += "***@";
      i = start + at + 1;
    } else {
      // Without a login, scanning goes on right after "://", so later URLs in the same text are
      // still found.
      i = start;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace qvt
