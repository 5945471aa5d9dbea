/*
 * Answers two questions about download sources: does the server respond, and does it hold a given
 * component's file. Both choose a probe by the source's type: a socket greeting or port test, an
 * HTTP HEAD request, an SMB listing, an FTP size query or a Google Drive lookup. No file content
 * is downloaded. Failures and exceptions turn into false, so callers get a plain yes or no without
 * a reason.
 */
#include "core/download/source_checks.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/download/component_download.h"
#include "core/download/downloader.h"
#include "core/download/source_probe.h"
#include "core/log/print.h"
#include "core/transfer/download_curl.h"
#include "core/transfer/download_url.h"
#include "core/transfer/gdrive/gdrive_folders.h"
#include "core/transfer/smb/smb_query.h"
#include "core/transfer/smb/smb_transport.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Shared by the server checks; the file checks below set their own limits.
constexpr auto PROBE_TIMEOUT = std::chrono::seconds(5);

// Connects within `timeout` (any address family); -1 on failure.
int connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // AF_UNSPEC makes the resolver return IPv4 and IPv6 addresses alike; the loop below tries them
  // in turn and stops at the first that connects.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
  int result = -1;
  for (addrinfo* a = res; a && result < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on success
    // and on failure alike, so SO_ERROR must be read to tell a refused connection from an open
    // one.
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (ok) result = fd;
    else ::close(fd);
  }
  ::freeaddrinfo(res);
  // The caller owns the returned descriptor and must close it. It is still non-blocking, so reads
  // need a poll first.
  return result;
}

// The FTP greeting (a 1xx-3xx reply) within the time-out, then QUIT.
bool ftp_greets(const std::string& host, int port, std::chrono::milliseconds timeout) {
  int fd = connect_tcp(host, port, timeout);
  if (fd < 0) return false;
  std::string reply;
  // One deadline covers the whole greeting: each poll gets just the time left, so a server that
  // sends single bytes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  while (reply.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  // The first digit decides: "220 ready" passes, "421 busy" does not. MSG_NOSIGNAL keeps a
  // connection already closed by the peer from killing the process with SIGPIPE.
  if (reply.find('\n') != std::string::npos && !reply.empty() && reply[0] >= '1' && reply[0] <= '3') {
    ok = true;
    ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  }
  ::close(fd);
  return ok;
}

// Returns 0 when no HTTP answer arrived, which callers must tell apart from a real status. length
// is written after a completed request and may still be empty if the server gave no size.
long head_status(const DownloadSettings& s, const std::string& url, bool follow, std::chrono::milliseconds timeout,
                 std::optional<std::uint64_t>* length = nullptr) {
  GDriveRequest request;
  request.url = url;
  request.head_only = true;
  request.follow_redirects = follow;
  request.timeout = timeout;
  auto r = gdrive_http_request(s, nullptr, request, {});
  if (!r.transport_ok) return 0;
  if (length) *length = r.content_length;
  return r.status;
}

// Must report the full byte count as consumed; libcurl treats a smaller number as a write error
// and aborts the transfer.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// Tests the server, not a file: ftp must greet, smb must accept a connection on port 445, and the
// HTTP-based types must answer below 500. The type is compared without regard to case or
// surrounding blanks; an unknown type is unavailable.
bool check_source_availability(const UniversalDownloader& downloader, const SourceRecord& source) {
  const DownloadSettings& settings = downloader.settings();
  try {
    const std::string type = to_lower_ascii(trim(source.type(), BLANKS_AND_LINE_ENDS));
    if (type == "ftp")
      return ftp_greets(trim(source.param("host"), BLANKS_AND_LINE_ENDS), source.ftp_port(), PROBE_TIMEOUT);
    if (type == "smb") return tcp_port_open(trim(source.param("server"), BLANKS_AND_LINE_ENDS), 445, PROBE_TIMEOUT);
    if (type == "gdrive") {
      long status = head_status(settings, settings.gdrive_web_base + "/", false, PROBE_TIMEOUT);
      // Any answer below 500 proves the server is reachable: 404 gives true, 503 gives false, and
      // 0 (no answer) gives false.
      return status > 0 && status < 500;
    }
    if (type == "http" || type == "https") {
      std::string url = source.param("base_url");
      if (url.empty()) url = source.param("url");
      if (url.empty()) return false;
      long status = head_status(settings, url, true, PROBE_TIMEOUT);
      return status > 0 && status < 500;
    }
    return false;
  } catch (...) {
    return false;
  }
}

// Checks the sources one after another, so the time-outs of dead servers add up. A null list means
// the configured component sources. Entries without an id are skipped, and for a repeated id the
// last result stands.
std::map<std::string, bool> check_all_sources_availability(const UniversalDownloader& downloader,
                                                           const Json* sources) {
  std::map<std::string, bool> result;
  const Json& list = sources ? *sources : component_sources_config();
  if (!list.is_array()) return result;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    const SourceRecord source(entry);
    const std::string id = source.id();
    if (id.empty()) continue;
    result[id] = check_source_availability(downloader, source);
  }
  return result;
}

// Looks for the record's file on one source, with folder and name rendered first. smb and ftp
// require a known size above zero, http accepts a missing size, and gdrive is satisfied by a file
// id. The session is used for gdrive alone; null makes a temporary one.
bool check_component_file_on_source(UniversalDownloader& downloader, const SourceRecord& source,
                                    const Json& remote_source, GDriveSession* session, bool log_missing) {
  const DownloadSettings& settings = downloader.settings();
  try {
    const std::string folder_path = render_catalog_template(RemoteSourceRecord(remote_source).folder_path());
    const std::string file_name = render_catalog_template(RemoteSourceRecord(remote_source).file_name());
    if (file_name.empty()) return false;
    const std::string type = to_lower_ascii(trim(source.type(), BLANKS_AND_LINE_ENDS));

    if (type == "smb") {
      auto url = build_url_from_source(source.json(), folder_path, file_name);
      if (!url) return false;
      std::string error;
      auto target = parse_smb_url(*url, &error);
      const std::string server = source.param("server");
      if (!target || server.empty() || target->share.empty() || target->file_path.empty()) return false;
      auto [folder, name] = smb_split_remote_path(target->file_path);
      // Both values are placed inside quotes in an smbclient command string, so a refused one must
      // stop the check before the command is built.
      for (const auto& value : {folder, name})
        if (auto refused = smb_command_value_error(value)) {
          log_warning(*refused);
          return false;
        }
      // Folder "pkg" and name "a.deb" give cd "pkg"; ls "a.deb". Without a folder the cd is left
      // out, and ls runs in the root of the share.
      std::string command = folder.empty() ? "ls \"" + name + "\"" : "cd \"" + folder + "\"; ls \"" + name + "\"";
      const DownloadAuth auth = get_auth_from_source(source.json());
      auto login = SmbLogin::build(settings, &auth, &error);
      if (!login) return false;
      auto r = run_smb_query(settings, server, target->share, *login, command, std::chrono::seconds(15));
      if (!r.started || r.timed_out || r.exit_code != 0) return false;
      // A listing that lacks the name gives no size, which counts as 0 and so as missing, just
      // like an empty file.
      return smb_ls_line_size(r.out, name).value_or(0) > 0;
    }

    if (type == "ftp") {
      auto url = build_url_from_source(source.json(), folder_path, file_name);
      if (!url) return false;
      auto parsed = parse_download_url(*url);
      if (!parsed || parsed->host.empty() || parsed->path.empty()) return false;
      CurlEasy easy;
      const std::string target = "ftp://" + parsed->host + ":" + std::to_string(parsed->port > 0 ? parsed->port : 21) +
                                 parsed->path;
      const std::string user = source.param("username", "anonymous");
      const std::string password = source.param("password", "anonymous@");
      easy.set(CURLOPT_URL, target.c_str());
      easy.set_protocols("ftp");
      // The defaults above cover an absent parameter; this test also covers one that is present
      // but empty.
      easy.set(CURLOPT_USERNAME, user.empty() ? "anonymous" : user.c_str());
      easy.set(CURLOPT_PASSWORD, password.empty() ? "anonymous@" : password.c_str());
      easy.set(CURLOPT_NOBODY, 1L);
      // libcurl hands FTP size facts to the body writer as header text: drop them.
      easy.set(CURLOPT_WRITEFUNCTION, discard_body);
      // Binary mode, because servers may refuse a size query in text mode or count converted line
      // ends.
      easy.set(CURLOPT_TRANSFERTEXT, 0L);
      // Uses the full path in the commands instead of changing directory step by step, which saves
      // round trips.
      easy.set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
      easy.set(CURLOPT_CONNECTTIMEOUT, 5L);
      easy.set(CURLOPT_TIMEOUT, 5L);
      if (easy.perform() != CURLE_OK) return false;
      // libcurl reports -1 for an unknown size, so a server that does not tell the size counts as
      // not having the file.
      curl_off_t size = -1;
      easy.info(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
      return size > 0;
    }

    if (type == "http" || type == "https") {
      auto url = build_url_from_source(source.json(), folder_path, file_name);
      if (!url) return false;
      std::optional<std::uint64_t> length;
      // Stricter than the server check: redirects are followed and the final status must be
      // exactly 200, so a 404 means the file is missing.
      if (head_status(settings, *url, true, std::chrono::seconds(10), &length) != 200) return false;
      // Servers may omit the length, for instance with chunked replies, so just an explicit 0
      // rejects the file.
      return !length || *length > 0;
    }

    if (type == "gdrive") {
      const auto bases = _get_gdrive_base_folder_ids_from_source(source.json());
      if (bases.empty()) return false;
      GDriveSessionPtr own;
      // own keeps the temporary session alive until the function returns, while session points
      // into it. A caller's session is neither replaced nor freed.
      if (!session) {
        own = _create_gdrive_session();
        session = own.get();
      }
      if (settings.gdrive_debug)
        log_info("[GDRIVE_DEBUG] check_on_source source_id=" + source.id() + " file='" + file_name + "' folder='" +
                 folder_path + "' bases=" + std::to_string(bases.size()));
      // Base folders are tried in order and the first hit ends the search, so later ones are not
      // queried.
      for (const auto& base : bases) {
        auto meta = downloader.gdrive()._find_gdrive_file_meta(base, folder_path, file_name, session, log_missing);
        if (meta && !meta->id.empty()) {
          if (settings.gdrive_debug)
            log_info("[GDRIVE_DEBUG] check_on_source FOUND base=" + base + " file_id=" + meta->id);
          return true;
        }
      }
      if (settings.gdrive_debug)
        log_info("[GDRIVE_DEBUG] check_on_source MISS file='" + file_name + "' folder='" + folder_path + "'");
      return false;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace qvt
