#include "core/transfer/download_curl.h"

#include <mutex>

#include "core/base/state.h"
#include "core/transfer/download_url.h"

namespace qvt {

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy::CurlEasy() {
  ensure_curl_global_init();
  handle_ = curl_easy_init();
  error_[0] = 0;
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

CurlEasy::~CurlEasy() { curl_easy_cleanup(handle_); }

std::string CurlEasy::error_text(CURLcode code) const {
  if (error_[0]) return error_;
  return curl_easy_strerror(code);
}

long whole_seconds(std::chrono::milliseconds ms) {
  long s = static_cast<long>((ms.count() + 999) / 1000);
  return s < 1 ? 1 : s;
}

void apply_http_policy(CURL* h, const std::string& url, const DownloadSettings& s, std::chrono::milliseconds timeout,
                       bool follow_redirects, long buffer_size) {
  const char* protocols = url_scheme(url) == "https" ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Never downgrade a secure request to plain http on a redirect.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds(timeout));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer_size);
  if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
}

namespace {
int cancel_hook(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return get_cancel_operation() ? 1 : 0; }
}  // namespace

void install_cancel_hook(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, cancel_hook);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace qvt
