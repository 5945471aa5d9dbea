/*
 * Runs single HTTP requests through libcurl and collects the answer in an Exchange that both
 * callbacks receive by pointer. The header callback fills the response head, and the body callback
 * then passes each piece, together with that head, to the caller's reader. A session owns a
 * libcurl share handle, through which cookies set by one answer reach the next request, so it must
 * outlive the requests made with it. Form encoding for POST bodies is a separate helper with no
 * state.
 */
#include "core/transfer/gdrive/gdrive_session.h"

#include "core/transfer/download_curl.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

constexpr long GDRIVE_BUFFER_SIZE = 8192;

// Lives on the stack of gdrive_http_request while perform() runs; `reader` is borrowed from the
// caller and may hold an empty function.
struct Exchange {
  GDriveResponse response;
  const GDriveBodyReader* reader = nullptr;
};

size_t on_gdrive_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // libcurl does not end the header data with a null byte, so the length has to come from size *
  // count.
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto& r = ex->response;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or a 100): only the last one counts.
    r.content_type.clear();
    r.content_length.reset();
    r.set_cookies.clear();
    auto space = line.find(' ');
    // "HTTP/1.1 302 Found" gives 302, because atol stops at the second blank; a line without a
    // blank gives 0.
    r.status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = to_lower_ascii(trim(line.substr(0, colon), BLANKS_AND_LINE_ENDS));
  std::string value = trim(line.substr(colon + 1), BLANKS_AND_LINE_ENDS);
  if (name == "content-type") {
    r.content_type = value;
  } else if (name == "content-length") {
    // A malformed number leaves the length unset; an exception must not travel through libcurl's C
    // frames.
    try {
      r.content_length = std::stoull(value);
    } catch (...) {
    }
  } else if (name == "set-cookie") {
    // Attributes after the first ';' are cut and the rest is split at its first '=': "a=b=c;
    // Path=/" is stored as ("a", "b=c").
    std::string pair = value.substr(0, value.find(';'));
    auto eq = pair.find('=');
    if (eq != std::string::npos)
      r.set_cookies.emplace_back(trim(pair.substr(0, eq), BLANKS_AND_LINE_ENDS),
                                 trim(pair.substr(eq + 1), BLANKS_AND_LINE_ENDS));
  }
  return n;
}

size_t on_gdrive_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Without a reader the body is discarded; returning n tells libcurl that the piece was consumed.
  if (!ex->reader || !*ex->reader) return n;
  if (!(*ex->reader)(std::string_view(data, n), ex->response)) {
    // Lets gdrive_http_request tell a stop requested by the reader from a real write failure,
    // since libcurl reports both as a write error.
    ex->response.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

bool is_unreserved(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~'; }

// Works on bytes, so UTF-8 text is escaped byte by byte: 0xD0 becomes "%D0". The unsigned type
// keeps the HEX index within 0 to 15.
std::string form_quote(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

GDriveSessionPtr _create_gdrive_session() {
  const CurlFunctions* curl = load_curl_library();
  if (!curl) return nullptr;
  CURLSH* share = curl->share_init();
  if (!share) return nullptr;
  // Only cookies are shared. No lock callbacks are installed, so the handles using this share must
  // stay on one thread.
  curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  GDriveSessionPtr session(new GDriveSession());
  session->share_ = share;
  return session;
}

GDriveSession::~GDriveSession() {
  // A session exists only once libcurl is loaded.
  if (share_) load_curl_library()->share_cleanup(static_cast<CURLSH*>(share_));
}

GDriveResponse gdrive_http_request(const DownloadSettings& s, GDriveSession* session, const GDriveRequest& request,
                                   const GDriveBodyReader& reader) {
  Exchange ex;
  ex.reader = &reader;
  CurlEasy easy;
  if (!easy.ok()) {
    ex.response.error = easy.error_text(CURLE_FAILED_INIT);
    return ex.response;
  }
  apply_http_policy(easy, request.url, s, request.timeout, request.follow_redirects, GDRIVE_BUFFER_SIZE);
  // Applied after the policy, so the User-Agent set here replaces any earlier value of that
  // option.
  if (session) {
    easy.set(CURLOPT_SHARE, static_cast<CURLSH*>(session->share()));
    easy.set(CURLOPT_COOKIEFILE, "");
    easy.set(CURLOPT_USERAGENT, GDRIVE_USER_AGENT);
  }
  if (request.head_only) {
    easy.set(CURLOPT_NOBODY, 1L);
  } else if (request.post_form) {
    // The explicit size means libcurl does not look for a null byte. It does not copy the body
    // either, so `request` must stay alive until perform() returns.
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_form->size()));
    easy.set(CURLOPT_POSTFIELDS, request.post_form->c_str());
  }
  if (request.cancellable) install_cancel_hook(easy);
  easy.set(CURLOPT_HEADERFUNCTION, on_gdrive_header);
  easy.set(CURLOPT_HEADERDATA, &ex);
  easy.set(CURLOPT_WRITEFUNCTION, on_gdrive_body);
  easy.set(CURLOPT_WRITEDATA, &ex);
  CURLcode code = easy.perform();
  // A write error counts as success only when the reader asked for the stop.
  if (code == CURLE_OK || (ex.response.stopped && code == CURLE_WRITE_ERROR)) {
    ex.response.transport_ok = true;
  } else {
    ex.response.error = easy.error_text(code);
  }
  long status = 0;
  // libcurl's own status replaces the parsed one when it is positive; otherwise the value from the
  // status line stays.
  if (easy.info(CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) ex.response.status = status;
  return ex.response;
}

std::string gdrive_form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field adds at least "=", so a non-empty `out` means a separator is due: ("a", "b c"),
    // ("d", "&") gives "a=b+c&d=%26".
    if (!out.empty()) out += '&';
    out += form_quote(name) + "=" + form_quote(value);
  }
  return out;
}

}  // namespace qvt
