// libcurl plumbing shared by the HTTP and FTP transports and the Google Drive
// session: one easy handle per transfer, the HTTP policy, writing into a
// PartFile descriptor while honouring the cancel flag.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/transfer/download_settings.h"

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

// The policy of every HTTP(S) request the program makes through libcurl: the
// URL; redirects followed (at most 30) when asked, never from https to http;
// a login never sent to another host; `timeout` as the connect limit and as an
// idle limit (no byte for that long); the receive buffer; settings.ca_file as
// the trust store when set (the system's otherwise). Peers are always verified.
void apply_http_policy(CURL* handle, const std::string& url, const DownloadSettings& settings,
                       std::chrono::milliseconds timeout, bool follow_redirects, long buffer_size);

// Installs a progress hook that aborts the transfer (CURLE_ABORTED_BY_CALLBACK)
// once the process-wide cancel flag is set, also while no bytes arrive.
void install_cancel_hook(CURL* handle);

}  // namespace qvt
