// An HTTP(S) server for the download tests, on 127.0.0.1 and a free port: one
// thread per connection, GET and HEAD with Range and If-Range, and fault modes
// per route. Every request is recorded for the tests to inspect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvt::test {

struct HttpRoute {
  std::string body;              // content served...
  std::filesystem::path file;    // ...or this file's content, when set
  std::string etag;              // sent as ETag when set
  std::string last_modified;     // sent as Last-Modified when set
  int status = 200;              // another status (404, 500...) answers with a short text
  bool ignore_range = false;     // answers a Range request with 200 and the whole body
  bool always_416 = false;       // answers a Range request with 416
  std::optional<std::uint64_t> close_after;  // announces the full length, closes after N body bytes
  std::optional<std::uint64_t> stall_after;  // sends N body bytes, then nothing until the client leaves
  std::string basic_auth;        // "user:password": 401 with a Basic challenge until it is given
  std::string redirect_to;       // 302 to this absolute URL
  std::uint64_t trickle_bytes = 0;  // sends the body in pieces of this size...
  std::chrono::milliseconds trickle_interval{0};  // ...with this pause between them
  std::string content_type;      // sent as Content-Type when set
  std::vector<std::string> extra_headers;  // further "Name: value" lines (Set-Cookie...)
  bool omit_length = false;      // no Content-Length: the body ends when the connection closes
  std::optional<std::uint64_t> head_length;  // a HEAD answer announces this length instead
  std::function<void()> before_answer;  // runs on the connection's thread before the answer (a test's gate)
};

struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;    // a request body sent with Content-Length (POST)
};

class HttpTestServer {
 public:
  // TLS when both files are given.
  explicit HttpTestServer(const std::filesystem::path& cert_file = {}, const std::filesystem::path& key_file = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http(s)://<host>:<port><path>"
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // A route matches the request target exactly (query included) or, failing
  // that, its path.
  void set_route(const std::string& path, HttpRoute route);
  std::vector<HttpRequestRecord> requests() const;
  void clear_requests();
  // TCP connections accepted so far.
  int connections() const { return connections_; }
  // While held, every request is recorded on arrival and then answered with a
  // status line "404 Not Found" and one header line each 0.5 s (so a client's
  // idle limit never runs out) until release_answers(); then the answer ends.
  void hold_answers();
  void release_answers();

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);

  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  bool holding_ = false;  // under mutex_
  std::condition_variable released_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpRoute> routes_;
  std::vector<HttpRequestRecord> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qvt::test
