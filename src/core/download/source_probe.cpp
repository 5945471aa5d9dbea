/*
 * Decides whether a download source answers, using a cheap test for its type.
 * check_source_available normalises the type, passes the network gate and hands the record to one
 * probe. The smb, ftp and http probes make a bare TCP connection through tcp_port_open, the git
 * probe runs curl as a child process, and the gdrive probe only looks at the record itself. A true
 * result from a TCP probe means that the port accepted a connection, not that a login or a file
 * would work.
 */
#include "core/download/source_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/transfer/download_url.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

constexpr std::chrono::seconds TCP_PROBE_TIMEOUT{2};

// The socket is non-blocking, so connect normally returns at once with EINPROGRESS and poll
// supplies the time limit. `addr` must be an IPv4 address, as the socket is.
bool connect_with_timeout(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, addr, len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      // Writable only means that the attempt has ended. A refused connection wakes poll too, so
      // SO_ERROR has to tell success (0) from an error such as ECONNREFUSED.
      int err = 0;
      socklen_t elen = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (host.empty() || port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
  // Only the first address of the list is tried.
  bool ok = connect_with_timeout(res->ai_addr, res->ai_addrlen, timeout);
  ::freeaddrinfo(res);
  return ok;
}

// 445 is the standard port of SMB over TCP; a port in the record is not consulted.
bool _check_smb_available(const SourceRecord& source) {
  return tcp_port_open(trim(source.param("server"), BLANKS_AND_LINE_ENDS), 445, TCP_PROBE_TIMEOUT);
}

bool _check_ftp_available(const SourceRecord& source) {
  return tcp_port_open(trim(source.param("host"), BLANKS_AND_LINE_ENDS), source.ftp_port(), TCP_PROBE_TIMEOUT);
}

bool _check_http_available(const SourceRecord& source) {
  std::string url = trim(source.param("base_url"), BLANKS_AND_LINE_ENDS);
  // "base_url" wins; "url" is read only when the first is blank.
  if (url.empty()) url = trim(source.param("url"), BLANKS_AND_LINE_ENDS);
  if (url.empty()) return false;
  auto parsed = parse_download_url(url);
  if (!parsed || parsed->host.empty()) return false;
  // A port written in the URL wins. Without one, https gives 443 and any other scheme 80.
  int port = parsed->port > 0 ? parsed->port : parsed->scheme == "https" ? 443 : 80;
  return tcp_port_open(parsed->host, port, TCP_PROBE_TIMEOUT);
}

std::vector<std::string> git_probe_command(const std::string& raw_url, const std::string& branch,
                                           const DownloadSettings& s) {
  // One generator per thread, seeded once, so concurrent probes need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int r = std::uniform_int_distribution<int>(1000, 9999)(rng);
  // The time and the random number make the URL differ from call to call, so a cache on the way
  // cannot answer with an old copy. Branch "main" gives, for example, raw_url +
  // "/main/README.md?t=1700000000000&r=4821".
  std::string url = raw_url + "/" + branch + "/README.md?t=" + std::to_string(ms) + "&r=" + std::to_string(r);
  // -f turns an HTTP error status into a non-zero exit code, which _check_git_available relies on.
  // -I asks for the headers only.
  std::vector<std::string> argv = {s.curl_program, "-s", "-f", "--max-time", "5", "-I"};
  if (!s.ca_file.empty()) argv.insert(argv.end(), {"--cacert", s.ca_file});
  for (const char* header : {"Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache", "Expires: 0",
                             "User-Agent: QVT-Morvane-Updater/1.0", "X-Requested-With: XMLHttpRequest",
                             "Accept: */*"})
    argv.insert(argv.end(), {"-H", header});
  argv.push_back(url);
  return argv;
}

bool _check_git_available(const SourceRecord& source, const DownloadSettings& s) {
  std::string raw_url = trim(source.param("raw_url"), BLANKS_AND_LINE_ENDS);
  if (raw_url.empty()) return false;
  std::string branch = trim(source.git_branch(), BLANKS_AND_LINE_ENDS);
  if (branch.empty()) branch = "master";
  try {
    // The limit of 10 s lies above curl's own 5 s, so curl normally ends by itself and leaves an
    // exit code.
    auto run = ChildProcess::run(git_probe_command(raw_url, branch, s), std::chrono::seconds(10));
    // Thrown so that the handler below logs it; a plain non-zero exit code is an ordinary "not
    // available" and is not logged.
    if (!run.exited()) throw std::runtime_error(run.error);
    return run.exit_code == 0;
  } catch (const std::exception& e) {
    log_warning(std::string("Исключение при проверке Git: ") + e.what());
    return false;
  }
}

std::vector<std::string> _get_gdrive_base_folder_ids_from_source(const Json& source) {
  try {
    if (!source.is_object()) return {};
    return SourceRecord(source).gdrive_folder_ids();
  } catch (...) {
    return {};
  }
}

// Sends no request: one base folder id in the record is enough.
bool _check_gdrive_available(const SourceRecord& source) {
  return !_get_gdrive_base_folder_ids_from_source(source.json()).empty();
}

bool check_source_available(const SourceRecord& source, const DownloadSettings& s) {
  const std::string type = to_lower_ascii(trim(source.type(), BLANKS_AND_LINE_ENDS));
  static const char* NETWORK_TYPES[] = {"smb", "ftp", "http", "https", "gdrive", "git"};
  // An unknown type is turned away before the network gate is asked.
  if (std::find(std::begin(NETWORK_TYPES), std::end(NETWORK_TYPES), type) == std::end(NETWORK_TYPES)) return false;
  if (!download_network_available(s)) return false;
  try {
    if (type == "smb") return _check_smb_available(source);
    if (type == "ftp") return _check_ftp_available(source);
    if (type == "git") return _check_git_available(source, s);
    if (type == "http" || type == "https") return _check_http_available(source);
    // Only gdrive is left here, as the list above let no other name through.
    return _check_gdrive_available(source);
  } catch (...) {
    return false;
  }
}

}  // namespace qvt
