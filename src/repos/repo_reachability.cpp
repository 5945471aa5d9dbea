/*
 * Decides within a time limit whether a repository's address answers. _can_reach_host takes a URI
 * with its scheme and sends file URIs to the mount table and a folder test, network ones to a TCP
 * connection. The folder test and the name lookup can block for long inside the system, so both go
 * through bounded_call on a thread of their own. The mount table is read anew for each question,
 * and nothing is kept between calls. An unreachable repository is reported as false, not as an
 * exception.
 */
#include "repos/repo_reachability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/log/print.h"
#include "core/transfer/download_url.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Compared with a lower-cased type, so new entries must be lower case. "fuse" also takes in each
// "fuse.<sub>" type.
const char* const NETWORK_FS_TYPES[] = {"cifs", "nfs", "nfs4", "fuse", "fuse.sshfs", "smb3"};

// Seconds as the logs show them: "3", "0.35".
std::string reach_seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// lexically_normal keeps a trailing "/", and with it "/mnt/data/" would not equal the mount point
// "/mnt/data"; the root alone keeps its slash.
std::string normalise(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// Host and port of an http(s)/ftp URL: "scheme://[user@]host[:port]/...".
HostPort host_port(const std::string& uri, int default_port) {
  HostPort hp{"", default_port};
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return hp;
  // The authority ends at the first "/", "?" or "#". The last "@" ends the user part, so an "@"
  // inside a password does not cut the host short.
  std::string netloc = uri.substr(scheme_end + 3);
  netloc = netloc.substr(0, netloc.find_first_of("/?#"));
  if (const auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
  if (netloc.starts_with('[')) {  // an IPv6 literal: the probe is IPv4, so it will not resolve
    const auto close = netloc.find(']');
    hp.host = netloc.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < netloc.size() && netloc[close + 1] == ':')
      hp.port = std::atoi(netloc.c_str() + close + 2);
    return hp;
  }
  const auto colon = netloc.find(':');
  hp.host = netloc.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = netloc.substr(colon + 1);
    // "host:" with nothing after the colon keeps the default port.
    if (!port.empty()) hp.port = std::atoi(port.c_str());
  }
  return hp;
}

// The IPv4 addresses of a host, or the resolver's error.
struct ResolvedHost {
  std::string error;
  std::vector<sockaddr_in> addresses;
};

// The hints ask for IPv4 stream addresses only, so a host with IPv6 addresses alone ends in the
// resolver's error. The port is already filled into each address, ready for connect.
ResolvedHost resolve_ipv4(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return {::gai_strerror(rc), {}};
  ResolvedHost out;
  for (addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
      out.addresses.push_back(*reinterpret_cast<const sockaddr_in*>(a->ai_addr));
  ::freeaddrinfo(found);
  return out;
}

// One IPv4 TCP connection within the limit, name resolution included (a
// silent name server would otherwise hold the probe for the resolver's own
// time-outs); empty on success, else why not.
std::string tcp_connect(const std::string& host, int port, double timeout_sec) {
  // Taken before the name lookup, so that the lookup and all connection attempts share one limit:
  // with 3 s allowed and a name resolved after 1 s, about 2000 ms remain for poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  auto resolved =
      bounded_call<ResolvedHost>([host, port] { return resolve_ipv4(host, port); }, timeout_sec);
  if (resolved.state == BoundedResult<ResolvedHost>::State::timed_out) return "timed out";
  if (resolved.state != BoundedResult<ResolvedHost>::State::value) return "нет адресов";
  if (!resolved.value->error.empty()) return resolved.value->error;
  std::string error = "нет адресов";
  for (const sockaddr_in& address : resolved.value->addresses) {
    // Non-blocking, so that connect returns at once and the waiting is done by poll, which takes a
    // limit; a blocking connect would follow the kernel's own time-outs.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    // EINPROGRESS is the normal answer of a non-blocking connect. Other errors, such as an
    // unreachable network, are final for this address and skip the wait.
    if (result == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready <= 0) {
        result = ETIMEDOUT;
      } else {
        // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, otherwise the errno, for example ECONNREFUSED.
        socklen_t len = sizeof result;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len);
      }
    }
    ::close(fd);
    if (result == 0) return "";
    // Overwritten by each failed address, so the caller gets the reason of the last one tried. The
    // first success returns at once.
    error = result == ETIMEDOUT ? "timed out" : std::strerror(result);
  }
  return error;
}

}  // namespace

// Prefixes are matched by case. "file:" and "cdrom:" go without slashes because APT also accepts
// the form "file:/srv/repo".
std::string repo_uri_scheme(const std::string& uri) {
  if (uri.starts_with("http://")) return "http";
  if (uri.starts_with("https://")) return "https";
  if (uri.starts_with("file:")) return "file";
  if (uri.starts_with("cdrom:")) return "cdrom";
  if (uri.starts_with("ftp://")) return "ftp";
  return "none";
}

bool default_route_present(const ReachabilityFacts& facts) {
  try {
    // An empty function in `facts` falls back to network_available(). An exception from either
    // counts as no route.
    return facts.network_status ? facts.network_status().ok : network_available();
  } catch (...) {
    return false;
  }
}

bool bounded_isdir(const std::string& path, double timeout_sec) {
  if (path.empty()) return false;
  auto r = bounded_call<bool>(
      [path] {
        // The error_code form does not throw: a missing folder or a refused access simply gives
        // false. `path` is a copy, since the thread may outlive the call on a hung mount.
        std::error_code ec;
        return fs::is_directory(path, ec);
      },
      timeout_sec);
  if (r.state == BoundedResult<bool>::State::timed_out) {
    log_info("[CHECK] Локальный путь: таймаут (" + reach_seconds_text(timeout_sec) + " с): " + path);
    return false;
  }
  // A limit of 0 or less, or a thread that did not start, arrives here as `failed` and gives false
  // without a log line.
  return r.state == BoundedResult<bool>::State::value && *r.value;
}

std::optional<std::pair<std::string, std::string>> _parse_repo_uri(const std::string& repo_line) {
  const auto words = split_words(repo_line);
  if (words.empty() || (words[0] != "deb" && words[0] != "deb-src")) return std::nullopt;
  std::size_t next = 1;
  if (words.size() > 1 && words[1].starts_with('[')) {
    while (next < words.size() && words[next].find(']') == std::string::npos) ++next;
    ++next;
  }
  // With an unclosed "[" `next` ends one past the word count, hence ">=" and not "==".
  if (next >= words.size()) return std::nullopt;
  return std::make_pair(words[next], repo_uri_scheme(words[next]));
}

std::map<std::string, std::string> _get_mount_points_and_fs_types(const std::string& proc_mounts) {
  std::map<std::string, std::string> mounts;
  std::ifstream table(proc_mounts);
  std::string line;
  while (std::getline(table, line)) {
    const auto fields = split_words(line);
    // Fields are device, mount point and type. A later line for the same point replaces the
    // earlier one, as the newer mount hides the older. An unreadable table gives an empty map.
    if (fields.size() >= 3) mounts[fields[1]] = fields[2];
  }
  return mounts;
}

std::set<std::string> _get_mount_points_from_proc(const std::string& proc_mounts) {
  std::set<std::string> points;
  for (const auto& [point, type] : _get_mount_points_and_fs_types(proc_mounts)) points.insert(point);
  return points;
}

bool is_network_fs_type(const std::string& fs_type) {
  const std::string t = to_lower_ascii(fs_type);
  // The part before the first dot: "fuse.sshfs" gives "fuse" and matches, while "fuseblk" has no
  // dot, stays whole and does not.
  const std::string head = t.substr(0, t.find('.'));
  for (const char* n : NETWORK_FS_TYPES)
    if (t == n || head == n) return true;
  return false;
}

std::string file_uri_path(const std::string& uri) {
  std::string path;
  if (const auto parsed = parse_download_url(uri)) path = parsed->path;
  if (path.empty()) {
    std::string rest = uri;
    if (auto p = rest.find("file://"); p != std::string::npos) rest.erase(p, 7);
    if (auto p = rest.find("file:"); p != std::string::npos) rest.erase(p, 5);
    path = rest.substr(0, rest.find(' '));
    if (path.empty()) {
      const auto last = uri.rfind("file:");
      if (last != std::string::npos) path = uri.substr(last + 5, uri.find(' ', last) - (last + 5));
    }
  }
  return path.empty() ? path : normalise(path);
}

std::optional<std::string> covering_mount_point(const std::string& path,
                                                const std::map<std::string, std::string>& mounts) {
  std::optional<std::string> best;
  for (const auto& [point, type] : mounts) {
    // The added "/" keeps "/mnt/data" from covering "/mnt/database". The root covers only itself,
    // so nullopt means that the path lies on no separate mount.
    const bool covers = point == "/" ? path == "/" : (path == point || path.starts_with(point + "/"));
    // The longest point wins, as mounts nest: for "/mnt/a/b/c", "/mnt/a/b" (8 characters) beats
    // "/mnt/a" (6).
    if (covers && (!best || point.size() > best->size())) best = point;
  }
  return best;
}

// Reads only the mount table and does not touch the path itself, so a dead share cannot hold it
// up.
bool file_uri_on_network_filesystem(const std::string& uri, const std::string& proc_mounts) {
  try {
    if (!uri.starts_with("file:")) return false;
    const auto mounts = _get_mount_points_and_fs_types(proc_mounts);
    const auto point = covering_mount_point(file_uri_path(uri), mounts);
    return point && is_network_fs_type(mounts.at(*point));
  } catch (...) {
    return false;
  }
}

bool _can_reach_host(const std::string& uri, const std::string& scheme, double timeout_sec,
                     const ReachabilityFacts& facts) {
  if (scheme == "file") {
    const std::string path = file_uri_path(uri);
    const auto mounts = _get_mount_points_and_fs_types(facts.proc_mounts);
    const auto point = covering_mount_point(path, mounts);
    // Must come before the folder test: without a route, that test on a network share could hang
    // until the limit and leave a thread behind.
    if (point && is_network_fs_type(mounts.at(*point)) && !default_route_present(facts)) {
      log_info("[CHECK] Путь на сетевом монте, маршрута по умолчанию нет — считаем недоступным: " + path);
      return false;
    }
    if (bounded_isdir(path, timeout_sec)) return true;
    if (!point) log_info("[CHECK] Локальный путь недоступен: " + path);
    return false;
  }
  if (scheme == "http" || scheme == "https" || scheme == "ftp") {
    const int default_port = scheme == "https" ? 443 : scheme == "http" ? 80 : 21;
    HostPort hp = host_port(uri, default_port);
    // The parser's host and port take precedence over host_port's reading, which remains for URIs
    // the parser rejects. A parsed port of 0 or less means the scheme's default.
    if (const auto parsed = parse_download_url(uri); parsed && !parsed->host.empty()) {
      hp.host = parsed->host;
      hp.port = parsed->port > 0 ? parsed->port : default_port;
    }
    if (hp.host.empty()) return false;
    // ftp is probed in the same way but writes nothing to the log.
    const bool logged = scheme != "ftp";
    if (logged)
      log_info("[CHECK] Проверка доступности хоста: " + hp.host + ":" + std::to_string(hp.port) + " (таймаут " +
               reach_seconds_text(timeout_sec) + " с)");
    const std::string error = tcp_connect(hp.host, hp.port, timeout_sec);
    if (!logged) return error.empty();
    if (error.empty()) {
      log_info("[CHECK] Хост доступен (TCP) — транспорт OK (дальше возможна APT-проверка)");
      return true;
    }
    log_warning("[WARNING] Хост недоступен (" + error + ") — репозиторий считаем недоступным");
    return false;
  }
  return false;
}

}  // namespace qvt
