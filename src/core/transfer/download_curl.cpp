/*
 * Wraps one libcurl easy handle and sets the options shared by HTTP requests. The constructor
 * loads the library and creates the handle; if either fails, handle_ stays null and the other
 * methods check for that. Callers apply the policy and the cancel hook before perform, then read
 * error_text if it fails.
 */
#include "core/transfer/download_curl.h"

#include "core/base/state.h"
#include "core/transfer/download_url.h"

#include <string_view>

namespace qvt {

CurlEasy::CurlEasy() {
  // An empty buffer is how error_text knows that libcurl left no message. libcurl keeps the
  // buffer's address, so the object must stay in place while the handle lives.
  error_[0] = 0;
  curl_ = load_curl_library(&load_error_);
  if (!curl_) return;
  handle_ = curl_->easy_init();
  if (!handle_) {
    load_error_ = "не удалось создать HTTP-клиент";
    return;
  }
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_NOSIGNAL, 1L);
}

CurlEasy::~CurlEasy() {
  if (handle_) curl_->easy_cleanup(handle_);
}

namespace {
// Ors together the bits of the listed names: "http,https" gives CURLPROTO_HTTP | CURLPROTO_HTTPS.
// Names must match exactly, without blanks; unknown ones add nothing.
long protocol_mask(std::string_view list) {
  long mask = 0;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view name = list.substr(start, end - start);
    if (name == "http") mask |= CURLPROTO_HTTP;
    if (name == "https") mask |= CURLPROTO_HTTPS;
    if (name == "ftp") mask |= CURLPROTO_FTP;
    start = end + 1;
  }
  return mask;
}
}  // namespace

void CurlEasy::set_protocols(const char* protocols, bool on_redirect) {
  if (!handle_) return;
  if (curl_->has_protocols_str()) {
    set(on_redirect ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR, protocols);
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  set(on_redirect ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS, protocol_mask(protocols));
#pragma GCC diagnostic pop
}

CURLcode CurlEasy::perform() { return handle_ ? curl_->easy_perform(handle_) : CURLE_FAILED_INIT; }

std::string CurlEasy::unescape(const std::string& text) {
  if (!handle_) return {};
  int length = 0;
  char* raw = curl_->easy_unescape(handle_, text.c_str(), static_cast<int>(text.size()), &length);
  if (!raw) return {};
  // The explicit length keeps a decoded %00 from ending the text early.
  std::string out(raw, static_cast<size_t>(length));
  curl_->free(raw);
  return out;
}

std::string CurlEasy::error_text(CURLcode code) const {
  if (!handle_) return load_error_;
  if (error_[0]) return error_;
  return curl_->easy_strerror(code);
}

long whole_seconds(std::chrono::milliseconds ms) {
  // Rounds up, so 1500 ms gives 2. The floor of 1 matters because libcurl takes a low-speed time
  // of 0 as no limit.
  long s = static_cast<long>((ms.count() + 999) / 1000);
  return s < 1 ? 1 : s;
}

void apply_http_policy(CurlEasy& easy, const std::string& url, const DownloadSettings& s,
                       std::chrono::milliseconds timeout, bool follow_redirects, long buffer_size) {
  const char* protocols = url_scheme(url) == "https" ? "https" : "http,https";
  easy.set(CURLOPT_URL, url.c_str());
  easy.set_protocols(protocols);
  // Never downgrade a secure request to plain http on a redirect.
  easy.set_protocols(protocols, true);
  easy.set(CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  easy.set(CURLOPT_MAXREDIRS, 30L);
  easy.set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Together with the next option this ends a transfer that stays below one byte per second for
  // the whole timeout; a long but moving download is not cut off.
  easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  easy.set(CURLOPT_LOW_SPEED_TIME, whole_seconds(timeout));
  easy.set(CURLOPT_BUFFERSIZE, buffer_size);
  if (!s.ca_file.empty()) easy.set(CURLOPT_CAINFO, s.ca_file.c_str());
}

namespace {
int cancel_hook(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return get_cancel_operation() ? 1 : 0; }
}  // namespace

void install_cancel_hook(CurlEasy& easy) {
  easy.set(CURLOPT_XFERINFOFUNCTION, cancel_hook);
  // libcurl calls the hook only when NOPROGRESS is 0, and its default is 1.
  easy.set(CURLOPT_NOPROGRESS, 0L);
}

}  // namespace qvt
