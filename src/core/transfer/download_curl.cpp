#include "core/transfer/download_curl.h"

#include <mutex>

#include "core/base/state.h"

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

namespace {
int cancel_hook(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return get_cancel_operation() ? 1 : 0; }
}  // namespace

void install_cancel_hook(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, cancel_hook);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace qvt
