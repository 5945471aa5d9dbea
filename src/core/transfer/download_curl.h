// libcurl plumbing shared by the HTTP and FTP transports and the Google Drive
// session: one easy handle per transfer, the HTTP policy, writing into a
// PartFile descriptor while honouring the cancel flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "core/transfer/curl_library.h"
#include "core/transfer/download_settings.h"

namespace qvt {

// One easy handle. libcurl is loaded by the first one; when it cannot be,
// the handle is empty: options are ignored, perform() gives CURLE_FAILED_INIT
// and error_text() says why the library is missing.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  bool ok() const { return handle_ != nullptr; }

  // The value goes through curl's variadic setter as it is, so only the types
  // that setter reads are taken: long (unsigned for bit masks such as
  // CURLAUTH_*), curl_off_t and pointers. An int would be read as a long.
  template <class T>
  void set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, unsigned long> || std::is_same_v<T, curl_off_t> ||
                      std::is_pointer_v<T>,
                  "libcurl options take long, curl_off_t or a pointer");
    if (handle_) curl_->easy_setopt(handle_, option, value);
  }
  // Allows only `protocols` (a comma list such as "http,https"), for the
  // transfer and, with `on_redirect`, for where a redirect may lead.
  // CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR where the library
  // has them (7.85), otherwise the CURLPROTO_* masks of CURLOPT_PROTOCOLS and
  // CURLOPT_REDIR_PROTOCOLS (libcurl 7.64 of Astra Linux 1.7).
  void set_protocols(const char* protocols, bool on_redirect = false);
  CURLcode perform();
  // CURLE_FAILED_INIT without a handle; `out` is left as it is then.
  template <class T>
  CURLcode info(CURLINFO what, T* out) {
    return handle_ ? curl_->easy_getinfo(handle_, what, out) : CURLE_FAILED_INIT;
  }
  // `text` with its %XX escapes decoded (empty without a handle).
  std::string unescape(const std::string& text);

  // The last error text of a transfer (libcurl's own buffer, else its code's text).
  std::string error_text(CURLcode code) const;
  void clear_error() { error_[0] = 0; }

 private:
  const CurlFunctions* curl_ = nullptr;
  CURL* handle_ = nullptr;
  std::string load_error_;
  char error_[CURL_ERROR_SIZE];
};

// Seconds for libcurl options that take whole seconds, at least 1.
long whole_seconds(std::chrono::milliseconds ms);

// The policy of every HTTP(S) request the program makes through libcurl: the
// URL; redirects followed (at most 30) when asked, never from https to http;
// a login never sent to another host; `timeout` as the connect limit and as an
// idle limit (no byte for that long); the receive buffer; settings.ca_file as
// the trust store when set (the system's otherwise). Peers are always verified.
void apply_http_policy(CurlEasy& easy, const std::string& url, const DownloadSettings& settings,
                       std::chrono::milliseconds timeout, bool follow_redirects, long buffer_size);

// Installs a progress hook that aborts the transfer (CURLE_ABORTED_BY_CALLBACK)
// once the process-wide cancel flag is set, also while no bytes arrive.
void install_cancel_hook(CurlEasy& easy);

}  // namespace qvt
