// libcurl plumbing shared by the HTTP and FTP transports: one easy handle per
// transfer, writing into a PartFile descriptor while honouring the cancel flag.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qvt {

void ensure_curl_global_init();

class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CURL* get() const { return handle_; }
  // The last error text of a transfer (libcurl's own buffer, else its code's text).
  std::string error_text(CURLcode code) const;
  void clear_error() { error_[0] = 0; }

 private:
  CURL* handle_;
  char error_[CURL_ERROR_SIZE];
};

// Seconds for libcurl options that take whole seconds, at least 1.
long whole_seconds(std::chrono::milliseconds ms);

// Installs a progress hook that aborts the transfer (CURLE_ABORTED_BY_CALLBACK)
// once the process-wide cancel flag is set, also while no bytes arrive.
void install_cancel_hook(CURL* handle);

}  // namespace qvt
