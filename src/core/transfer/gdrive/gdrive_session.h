// The HTTP side of Google Drive: a session that keeps cookies between its
// requests and sends a browser's User-Agent, and one request whose answer body
// is handed over piece by piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/transfer/download_settings.h"

namespace qvt {

inline constexpr const char* GDRIVE_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

class GDriveSession;
using GDriveSessionPtr = std::shared_ptr<GDriveSession>;

// A new session; null when the HTTP client cannot make one.
GDriveSessionPtr _create_gdrive_session();

// One caller's series of requests; never shared between threads.
class GDriveSession {
 public:
  ~GDriveSession();
  GDriveSession(const GDriveSession&) = delete;
  GDriveSession& operator=(const GDriveSession&) = delete;
  void* share() const { return share_; }  // the cookie jar (a CURLSH)

 private:
  friend GDriveSessionPtr _create_gdrive_session();
  GDriveSession() = default;
  void* share_ = nullptr;
};

struct GDriveRequest {
  std::string url;
  std::optional<std::string> post_form;  // POST of this urlencoded body; GET when unset
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // connect and idle limit
  bool follow_redirects = true;
  bool head_only = false;
  bool cancellable = false;  // the cancel flag aborts the transfer, also while it stalls
};

struct GDriveResponse {
  long status = 0;
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  // Set-Cookie (name, value) pairs of the final answer, in order.
  std::vector<std::pair<std::string, std::string>> set_cookies;
  bool transport_ok = false;  // an answer arrived and was read to its end (or stopped by the reader)
  bool stopped = false;       // the body reader asked to stop
  std::string error;
};

// Reads body pieces (at most 8,192 bytes each); false stops the transfer.
using GDriveBodyReader = std::function<bool(std::string_view piece, const GDriveResponse& head)>;

// Performs one request through `session` (null: no cookies and the client's
// default headers). HTTPS peers are verified against the trust store (or
// settings.ca_file); a redirect from https never leaves https.
GDriveResponse gdrive_http_request(const DownloadSettings& settings, GDriveSession* session,
                                   const GDriveRequest& request, const GDriveBodyReader& reader);

// HTML form encoding of (name, value) pairs.
std::string gdrive_form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace qvt
