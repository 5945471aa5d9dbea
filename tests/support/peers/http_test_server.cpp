/*
 * Serves configured routes over loopback HTTP or TLS, with faults a test can switch on per route.
 * The constructor binds a free port and starts an acceptor thread, which gives each connection a
 * worker running serve(). A worker reads one request, records it, copies the matching route and
 * answers from that copy, then the connection closes. Routes, requests, open sockets and the hold
 * flag are shared under mutex_, while stopping_ is atomic so that loops can poll it unlocked.
 * Destruction wakes blocked threads first and joins them afterwards.
 */
#include "support/peers/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qvt::test {

// Keeps the OpenSSL types out of the header. The context is freed after the destructor body has
// joined the workers that use it, and also when the constructor throws.
struct HttpTestServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// One client connection, plain or TLS.
struct Conn {
  // Not owned: the worker in accept_loop() closes it after serve() returns, so SSL_free runs while
  // the descriptor is still open.
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  ssize_t read_some(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      // A TLS close and a TLS error both become -1; callers treat 0 and negative results alike, as
      // the end of input.
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  bool write_all(const char* data, size_t n) {
    size_t off = 0;
    while (off < n) {
      ssize_t w;
      if (ssl) {
        // SSL_write takes an int length, so large buffers go out in steps of at most 1 MiB.
        int r = SSL_write(ssl, data + off, static_cast<int>(std::min<size_t>(n - off, 1 << 20)));
        w = r > 0 ? r : -1;
      } else {
        // A send may accept fewer bytes than offered, hence the loop. SSL_write has no such flag
        // and relies on SIGPIPE being ignored by the constructor.
        w = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }
};

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative char values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string base64(const std::string& in) {
  // Four output characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. Four input bytes need 4 * 2 + 1 = 9; the resize to n = 8 then drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The body source of a route: memory or a file read piecewise.
struct Body {
  // Points into the route copy held by serve(), so that copy must outlive this object.
  const std::string* text = nullptr;
  int fd = -1;
  std::uint64_t size = 0;
  ~Body() {
    if (fd >= 0) ::close(fd);
  }
  // May return fewer bytes than asked; an empty result means a read error or the end of the file,
  // and the sending loop stops on it.
  std::string read(std::uint64_t off, std::uint64_t n) const {
    if (text) return text->substr(off, n);
    std::string out(n, '\0');
    ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(off));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
};

}  // namespace

HttpTestServer::HttpTestServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!cert_file.empty() && !key_file.empty()) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS set-up of the test server failed");
    tls_ = true;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("test server bind: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The constructor returns once the acceptor runs its loop: a test that
  // forks right after (a window child) must not fork while the new thread is
  // still being set up, or the child may inherit a lock of the allocator that
  // nobody releases (seen with AddressSanitizer's allocator).
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  acceptor_ = std::thread([this, started] {
    started->set_value();
    accept_loop();
  });
  running.wait();
}

HttpTestServer::~HttpTestServer() {
  // The order matters. Held answers are let go and stopping_ is set before any join; the acceptor
  // is joined first because it adds to workers_. Shutting down the client sockets then wakes
  // workers blocked in a read or write.
  release_answers();
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mutex_, since each worker takes it to remove its descriptor before ending.
  for (auto& t : workers_) t.join();
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

void HttpTestServer::hold_answers() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void HttpTestServer::release_answers() {
  // Changing the flag under the mutex keeps a worker from missing the wake-up between its check
  // and its wait.
  std::lock_guard lock(mutex_);
  holding_ = false;
  released_.notify_all();
}

void HttpTestServer::set_route(const std::string& path, HttpRoute route) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier route for the same path; answers already under way keep their own copy.
  routes_[path] = std::move(route);
}

std::vector<HttpRequestRecord> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HttpTestServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout lets the loop look at stopping_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Checked again because the server may have begun to stop while this connection was being
    // accepted.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      // An exception leaving a thread would end the test program. Here a malformed number in a
      // header, for one, just closes that connection.
      try {
        serve(fd);
      } catch (...) {
      }
      // Removal and close share one lock, so the destructor cannot shut down a descriptor number
      // that has been closed and reused elsewhere.
      std::lock_guard inner(mutex_);
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      ::close(fd);
    });
  }
}

void HttpTestServer::serve(int fd) {
  Conn conn{fd};
  if (tls_) {
    conn.ssl = SSL_new(impl_->ctx);
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) return;
  }
  std::string head;
  char buf[4096];
  // A request head may arrive in several reads. Bytes past the blank line stay in head and become
  // the start of the body.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = conn.read_some(buf, sizeof buf);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<size_t>(n));
  }
  HttpRequestRecord req;
  // Lines split at "\n" keep their "\r", which trim() removes from header values and >> skips in
  // the request line. A repeated header keeps its last value.
  std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  req.path = req.target.substr(0, req.target.find('?'));
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  if (auto length = req.headers.find("content-length"); length != req.headers.end()) {
    // Waits for at most 1 MiB of body. A client that closes early leaves a shorter body in the
    // record.
    const std::size_t want = std::min<std::size_t>(std::stoull(length->second), 1 << 20);
    req.body = head.substr(head.find("\r\n\r\n") + 4);
    while (req.body.size() < want) {
      ssize_t n = conn.read_some(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
  }
  HttpRoute route;
  bool found = false;
  {
    std::unique_lock lock(mutex_);
    // Recorded before the hold, the gate and the login check, so a test can see a request that has
    // had no answer yet.
    requests_.push_back(req);
    // The header block stays open while held: after 1.2 s the client has the status line and two
    // X-Qvt-Hold lines, sent at about 0.5 s and 1.0 s. The lock is dropped around those periodic
    // writes so that a slow client does not block other threads.
    if (holding_) {
      bool ok = conn.write_all(std::string("HTTP/1.1 404 Not Found\r\n"));
      while (ok && holding_ && !stopping_) {
        if (released_.wait_for(lock, std::chrono::milliseconds(500), [&] { return !holding_ || stopping_.load(); }))
          break;
        lock.unlock();
        ok = conn.write_all(std::string("X-Qvt-Hold: 1\r\n"));
        lock.lock();
      }
      lock.unlock();
      if (ok) conn.write_all(std::string("Content-Length: 0\r\nConnection: close\r\n\r\n"));
      return;
    }
    // With "/a" registered, "/a?x=1" falls back to it unless a route for the full target exists.
    auto it = routes_.find(req.target);
    if (it == routes_.end()) it = routes_.find(req.path);
    if (it != routes_.end()) {
      // A copy, so the answer needs no lock and a later set_route() cannot change it midway.
      route = it->second;
      found = true;
    }
  }
  const bool head_only = req.method == "HEAD";
  // Answers without a route body. A HEAD request gets the same Content-Length as a GET but no
  // text.
  auto simple = [&](int status, const std::string& extra, const std::string& text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n" + extra +
                      "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += text;
    conn.write_all(out);
  };
  if (!found) return simple(404, "", "not found");
  // Runs with mutex_ released, so the callback may use the server's methods. A route it sets
  // counts from the next request, as this one is already copied.
  if (route.before_answer) route.before_answer();
  // The checks go login, redirect, status: a protected redirect asks for the login first. "a:b" is
  // expected as "Basic YTpi".
  if (!route.basic_auth.empty() && req.headers["authorization"] != "Basic " + base64(route.basic_auth))
    return simple(401, "WWW-Authenticate: Basic realm=\"qvt\"\r\n", "login required");
  if (!route.redirect_to.empty()) return simple(302, "Location: " + route.redirect_to + "\r\n", "");
  if (route.status != 200) return simple(route.status, "", "error " + std::to_string(route.status));

  Body body;
  if (!route.file.empty()) {
    body.fd = ::open(route.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (body.fd < 0) return simple(500, "", "cannot open");
    body.size = static_cast<std::uint64_t>(::lseek(body.fd, 0, SEEK_END));
  } else {
    body.text = &route.body;
    body.size = route.body.size();
  }

  std::string validators;
  if (!route.content_type.empty()) validators += "Content-Type: " + route.content_type + "\r\n";
  for (const auto& line : route.extra_headers) validators += line + "\r\n";
  if (!route.etag.empty()) validators += "ETag: " + route.etag + "\r\n";
  if (!route.last_modified.empty()) validators += "Last-Modified: " + route.last_modified + "\r\n";

  std::uint64_t start = 0, end = body.size;  // [start, end)
  int status = 200;
  auto range = req.headers.find("range");
  bool use_range = range != req.headers.end() && !route.ignore_range;
  // If-Range must equal the route's stored ETag or Last-Modified text; otherwise the range is
  // dropped and the answer is a 200.
  if (use_range) {
    auto if_range = req.headers.find("if-range");
    if (if_range != req.headers.end() && if_range->second != route.etag && if_range->second != route.last_modified)
      use_range = false;  // the file changed: the whole body
  }
  if (use_range) {
    std::uint64_t first_byte = 0, last_byte = 0;
    bool has_last = false;
    std::string spec = range->second.substr(range->second.find('=') + 1);
    auto dash = spec.find('-');
    first_byte = std::stoull(spec.substr(0, dash));
    if (dash + 1 < spec.size()) {
      last_byte = std::stoull(spec.substr(dash + 1));
      has_last = true;
    }
    // An empty body has no valid first byte, so even a range from 0 gets 416.
    if (route.always_416 || first_byte >= body.size)
      return simple(416, "Content-Range: bytes */" + std::to_string(body.size) + "\r\n", "");
    start = first_byte;
    // The header's last byte is inclusive while end is not. For 1000 bytes, "bytes=200-299" gives
    // [200, 300) and length 100; "bytes=900-" gives [900, 1000).
    end = has_last ? std::min(body.size, last_byte + 1) : body.size;
    status = 206;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n" + validators +
                    "Accept-Ranges: bytes\r\n";
  // head_length lets HEAD announce a size that differs from what GET sends; it takes precedence
  // over omit_length.
  if (head_only && route.head_length) out += "Content-Length: " + std::to_string(*route.head_length) + "\r\n";
  else if (!route.omit_length) out += "Content-Length: " + std::to_string(end - start) + "\r\n";
  if (status == 206)
    out += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
           std::to_string(body.size) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!conn.write_all(out) || head_only) return;

  std::uint64_t limit = end;
  // Both limits count from start, not from the beginning of the file: a range from 200 with
  // close_after 100 stops at 300. The headers already announced the full length, so the client
  // sees a cut transfer. When both are set, stall_after decides.
  if (route.close_after) limit = std::min(end, start + *route.close_after);
  if (route.stall_after) limit = std::min(end, start + *route.stall_after);
  const std::uint64_t piece = route.trickle_bytes > 0 ? route.trickle_bytes : 256 * 1024;
  // Sends piece by piece, which keeps large files out of memory and lets stopping_ end a slow
  // transfer between pieces. The pause is skipped after the last piece.
  for (std::uint64_t off = start; off < limit && !stopping_;) {
    std::uint64_t n = std::min(piece, limit - off);
    std::string chunk = body.read(off, n);
    if (chunk.empty() || !conn.write_all(chunk)) return;
    off += chunk.size();
    if (route.trickle_bytes > 0 && off < limit) std::this_thread::sleep_for(route.trickle_interval);
  }
  if (route.stall_after) {
    // Send nothing more; wait until the client gives up or the server stops.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c;
        // Peeking consumes nothing; 0 means the client has closed its side. The 50 ms poll keeps
        // stopping_ in view meanwhile.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
      }
    }
  }
}

}  // namespace qvt::test
