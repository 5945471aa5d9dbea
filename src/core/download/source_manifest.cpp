/*
 * Reads a version manifest, or the byte size of one file, from an update source over SMB, FTP, Git
 * raw URLs, HTTP(S) or Google Drive. Two public functions at the end normalise the source's type
 * and pass the call to the helper pair for that protocol. The manifest helpers fetch the text and
 * hand it to _build_manifest_from_content; the size helpers look for a listing line or a length
 * header instead. Failures mostly end as a warning and nullopt, while a refused SMB login leaves
 * as an exception.
 */
#include "core/download/source_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "core/base/constants.h"
#include "core/download/component_download.h"
#include "core/download/downloader.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/download/source_probe.h"
#include "core/transfer/download_curl.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/ftp_transport.h"
#include "core/transfer/gdrive/gdrive_folders.h"
#include "core/transfer/gdrive/gdrive_url.h"
#include "core/transfer/smb/smb_query.h"
#include "core/transfer/smb/smb_transport.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Bounds each smbclient query and each plain HTTP request; the FTP handles get the same number of
// seconds in ftp_login.
constexpr auto READ_TIMEOUT = std::chrono::seconds(TIMEOUT_CHECK);
// Longer than the --max-time of 10 seconds given to curl, so a slow transfer normally ends by
// curl's own exit code and this limit only catches a child that hangs.
constexpr auto CURL_CHILD_LIMIT = std::chrono::seconds(15);
// 1 << 20 is 1,048,576 bytes. It caps what is held in memory for FTP bodies and listings, HTTP
// manifests and the Drive confirmation page.
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// Keeps a warning from ending in a bare colon when the child wrote nothing, or only blanks, to
// stderr.
std::string or_unknown(const std::string& text) {
  std::string t = trim(text, BLANKS_AND_LINE_ENDS);
  return t.empty() ? "Неизвестная ошибка" : t;
}

// "?t=<ms>&r=<1000..9999>" so caching proxies answer afresh.
std::string cache_buster() {
  // One generator per thread, seeded once, so concurrent calls need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "?t=" + std::to_string(ms) + "&r=" + std::to_string(std::uniform_int_distribution<int>(1000, 9999)(rng));
}

// Encodes one path segment for a URL. Letters, digits and the listed punctuation stay; other bytes
// become % and two hex digits, so "a b%.txt" gives "a%20b%25.txt". A slash is encoded too, which
// is why paths must be split before they come here.
std::string percent_segment(const std::string& segment) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index HEX
  // out of range. For a space, 0x20, the two lookups are HEX[2] and HEX[0].
  for (unsigned char c : segment) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c)) out += static_cast<char>(c);
    else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// ftp://host:port/ then `folder` (CWD, an absolute one from the root), then the
// further segments; `trailing_slash` lists the folder instead of naming a file.
std::string ftp_url(const SourceRecord& source, const std::vector<std::string>& segments, bool trailing_slash) {
  std::string url =
      "ftp://" + trim(source.param("host"), BLANKS_AND_LINE_ENDS) + ":" + std::to_string(source.ftp_port()) + "/";
  const std::string folder = trim(source.param("path"), BLANKS_AND_LINE_ENDS);
  std::vector<std::string> all;
  // In an FTP URL the first slash only separates host from path, so an absolute folder needs an
  // encoded one. With path "/pub/new" and segment "v.txt" the result ends in "/%2Fpub/new/v.txt";
  // with "pub/new" it ends in "/pub/new/v.txt", relative to the login folder.
  if (!folder.empty() && folder.front() == '/') url += "%2F";
  for (const auto& p : split_nonempty(folder, '/')) all.push_back(p);
  all.insert(all.end(), segments.begin(), segments.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) url += '/';
    url += percent_segment(all[i]);
  }
  // With no segments the URL already ends in the slash after the port, so a second one is not
  // added.
  if (trailing_slash && !all.empty()) url += '/';
  return url;
}

// Shared by every FTP handle here. Restricts the handle to the ftp protocol, falls back to the
// customary anonymous login when the source has no credentials, and sets both the connect limit
// and the whole-transfer limit.
void ftp_login(CurlEasy& easy, const SourceRecord& source) {
  const std::string user = source.param("username"), password = source.param("password");
  easy.set_protocols("ftp");
  easy.set(CURLOPT_USERNAME, user.empty() ? "anonymous" : user.c_str());
  easy.set(CURLOPT_PASSWORD, password.empty() ? "anonymous@" : password.c_str());
  easy.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(TIMEOUT_CHECK));
  easy.set(CURLOPT_TIMEOUT, static_cast<long>(TIMEOUT_CHECK));
}

// libcurl write callback; `user` must point to a std::string that outlives the transfer. Returning
// less than was offered makes libcurl abort with a write error, so an oversized body ends as a
// failed transfer and not as a truncated manifest.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * count > MAX_MANIFEST_BYTES) return 0;
  out->append(data, size * count);
  return size * count;
}

// POSIX normalisation of a relative name; empty when it leaves the root.
std::string normalize_relative(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  // Resolves the parts as a stack: "a/./b/../c" becomes "a/c". A ".." with nothing left to remove
  // is kept, so "a/../../x" becomes "../x" and the caller can recognise a name that climbs out of
  // the root.
  std::vector<std::string> out;
  for (const auto& part : split_nonempty(name, '/')) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.empty() || out.back() == "..") out.push_back("..");
      else out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string joined;
  for (const auto& p : out) joined += (joined.empty() ? "" : "/") + p;
  // A name that reduces to nothing, such as "" or "a/..", comes back as ".", so callers must test
  // for that as well.
  return joined.empty() ? "." : joined;
}

// curl's output as UTF-8 text, bad bytes dropped; a time-out is "таймаут N сек".
ChildRun run_curl(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto run = ChildProcess::run(argv, limit);
  run.out = utf8_lossy(run.out);
  run.err = utf8_lossy(run.err);
  return run;
}

// Joins the source's folder and the file, so "updates" and "v.txt" give "updates/v.txt". An empty
// folder adds no slash.
std::string smb_remote(const SourceRecord& source, const std::string& file) {
  const std::string path = source.param("path");
  return path.empty() ? file : path + "/" + file;
}

// Fills the error with the share's address and the source's name so that the caller can tell which
// login was refused. The SMB helpers call it outside any try block, so it passes through the
// public functions.
[[noreturn]] void raise_smb_login(const SourceRecord& source) {
  SmbLoginError e;
  e.source_url = "smb://" + source.param("server") + "/" + source.param("share");
  e.source_name = source.name();
  throw e;
}

// Claims the whole piece as consumed; a smaller count would make libcurl treat the transfer as
// failed.
size_t discard_manifest_body(char*, size_t size, size_t count, void*) { return size * count; }

// One smbclient query of an SMB read with the source's login. nullopt, with
// `error` set, when the login cannot be prepared.
std::optional<SmbQueryResult> smb_read(const DownloadSettings& settings, const SourceRecord& source,
                                       const std::string& command, std::string* error) {
  const DownloadAuth auth = get_auth_from_source(source.json());
  auto login = SmbLogin::build(settings, &auth, error);
  if (!login) return std::nullopt;
  return run_smb_query(settings, source.param("server"), source.param("share"), *login, command, READ_TIMEOUT);
}

std::optional<VersionManifest> _get_manifest_from_smb(const DownloadSettings& settings, const SourceRecord& source,
                                                      const std::string& file) {
  const std::string remote = smb_remote(source, file);
  // The path is placed between quotes inside an smbclient command, so a value that the check
  // refuses must stop here, before the command is built.
  if (auto refused = smb_command_value_error(remote)) {
    log_warning("Исключение при получении manifest с SMB: " + *refused);
    return std::nullopt;
  }
  std::string error;
  // The "-" target makes smbclient write the file to stdout, so r->out holds the manifest text
  // itself.
  auto r = smb_read(settings, source, "get \"" + remote + "\" -", &error);
  // An empty `r` means the login could not be prepared and the reason is in `error`; otherwise the
  // query itself failed and the reason is in r->error.
  if (!r || !r->started || r->timed_out) {
    log_warning("Исключение при получении manifest с SMB: " + (r ? r->error : error));
    return std::nullopt;
  }
  // Tested before the exit code, because otherwise a refused login would be logged as an ordinary
  // read failure and the caller would get nullopt instead of the exception.
  if (smb_output_refuses_login(r->err, r->out)) raise_smb_login(source);
  // Empty output counts as a failure even with exit code 0.
  if (r->exit_code == 0 && !r->out.empty()) return _build_manifest_from_content(r->out);
  log_warning("Ошибка получения manifest с SMB: " + or_unknown(r->err));
  return std::nullopt;
}

// Same sequence as the SMB manifest read, but it lists the file with "ls" and takes the size from
// the output, so the contents are not transferred.
std::optional<std::uint64_t> _get_file_size_from_smb(const DownloadSettings& settings, const SourceRecord& source,
                                                     const std::string& file) {
  const std::string remote = smb_remote(source, file);
  if (auto refused = smb_command_value_error(remote)) {
    log_warning("Исключение при получении размера файла с SMB: " + *refused);
    return std::nullopt;
  }
  std::string error;
  auto r = smb_read(settings, source, "ls \"" + remote + "\"", &error);
  if (!r || !r->started || r->timed_out) {
    log_warning("Исключение при получении размера файла с SMB: " + (r ? r->error : error));
    return std::nullopt;
  }
  if (smb_output_refuses_login(r->err, r->out)) raise_smb_login(source);
  if (r->exit_code != 0) {
    log_warning("Ошибка получения размера файла с SMB: " + or_unknown(r->err));
    return std::nullopt;
  }
  // The size column of the file's own line (a date's year is never taken for it).
  return smb_ls_line_size(r->out, smb_split_remote_path(remote).second);
}

std::optional<VersionManifest> _get_manifest_from_ftp(const SourceRecord& source, const std::string& file) {
  CurlEasy easy;
  const std::string url = ftp_url(source, {file}, false);
  std::string body;
  easy.set(CURLOPT_URL, url.c_str());
  ftp_login(easy, source);
  // Asks for a binary transfer, so the server does not convert line endings.
  easy.set(CURLOPT_TRANSFERTEXT, 0L);
  easy.set(CURLOPT_WRITEFUNCTION, collect);
  easy.set(CURLOPT_WRITEDATA, &body);
  CURLcode code = easy.perform();
  if (code != CURLE_OK) {
    log_warning("Ошибка чтения " + file + " с FTP (manifest): " + easy.error_text(code));
    return std::nullopt;
  }
  // Bad bytes are removed only after the transfer has finished, since a multi-byte character may
  // be split between two callback pieces.
  return _build_manifest_from_content(utf8_lossy(body));
}

// Asks the server for the size first and falls back to reading the folder listing. A known size of
// zero is reported as nullopt, the same as a missing file.
std::optional<std::uint64_t> _get_file_size_from_ftp(const SourceRecord& source, const std::string& file) {
  const std::string name = normalize_relative(file);
  // Refuses names that stand for the root itself or climb above it. What passes has at least one
  // segment, so the back() and pop_back() calls below are valid.
  if (name.empty() || name == "." || name == ".." || name.rfind("../", 0) == 0) return std::nullopt;
  auto segments = split_nonempty(name, '/');
  const std::string base = segments.back();
  try {
    CurlEasy easy;
      const std::string url = ftp_url(source, segments, false);
    easy.set(CURLOPT_URL, url.c_str());
    ftp_login(easy, source);
    // With no body requested, libcurl asks for the file's size without downloading it.
    easy.set(CURLOPT_NOBODY, 1L);
    // libcurl hands FTP size facts to the body writer as header text: drop them.
    easy.set(CURLOPT_WRITEFUNCTION, discard_manifest_body);
    CURLcode code = easy.perform();
    if (code == CURLE_OK) {
      // -1 means the size is unknown. A positive size is final, zero ends the search with nullopt,
      // and only an unknown size or a failed request goes on to the listing.
      curl_off_t size = -1;
      easy.info(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
      if (size > 0) return static_cast<std::uint64_t>(size);
      if (size == 0) return std::nullopt;
    }
    // SIZE refused or failed: the file's line of the folder listing.
    segments.pop_back();
    // A fresh handle, because the first one still carries the no-body option and the discarding
    // writer. The last segment is gone by now, so the URL names the parent folder: for
    // "bin/app.zip" it lists "bin/" and looks for "app.zip".
    CurlEasy list_easy;
    const std::string list_url = ftp_url(source, segments, true);
    std::string listing;
    list_easy.set(CURLOPT_URL, list_url.c_str());
    ftp_login(list_easy, source);
    list_easy.set(CURLOPT_WRITEFUNCTION, collect);
    list_easy.set(CURLOPT_WRITEDATA, &listing);
    code = list_easy.perform();
    // Thrown only to reach the catch below, which turns it into the warning and nullopt. A listing
    // above the size cap arrives here too, as a write error.
    if (code != CURLE_OK) throw std::runtime_error(list_easy.error_text(code));
    if (auto entry = ftp_listing_entry(listing, base)) return entry->size;
    return std::nullopt;
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка получения размера файла с FTP: ") + e.what());
    return std::nullopt;
  }
}

std::optional<VersionManifest> _get_manifest_from_git(const DownloadSettings& settings, const SourceRecord& source,
                                                      const std::string& file) {
  const std::string raw_url = trim(source.param("raw_url"), BLANKS_AND_LINE_ENDS);
  std::string branch = trim(source.git_branch(), BLANKS_AND_LINE_ENDS);
  if (branch.empty()) branch = "master";
  // Paths on raw Git hosts are usually case-sensitive, so three spellings are tried in order:
  // "Version.txt", then "version.txt", then "VERSION.TXT". The folders in the name change case
  // with it, but the branch does not.
  for (const std::string& name : {file, to_lower_ascii(file), to_upper_ascii(file)}) {
    // The -f option turns an HTTP error status into a non-zero exit code, so an error page is not
    // parsed as a manifest.
    std::vector<std::string> argv = {settings.curl_program, "-s", "-f", "--max-time", "10"};
    if (!settings.ca_file.empty()) argv.insert(argv.end(), {"--cacert", settings.ca_file});
    for (const char* header : {"Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache", "Expires: 0",
                               "User-Agent: QVT-Morvane-Updater/1.0", "X-Requested-With: XMLHttpRequest",
                               "Accept: text/plain, */*"})
      argv.insert(argv.end(), {"-H", header});
    argv.push_back(raw_url + "/" + branch + "/" + name + cache_buster());
    auto run = run_curl(argv, CURL_CHILD_LIMIT);
    // A child that did not run to its end stops the search at once; other spellings would meet the
    // same trouble. A non-zero exit code, by contrast, just moves on to the next spelling.
    if (!run.exited()) {
      log_warning("Исключение при получении manifest с Git: " + run.error);
      return std::nullopt;
    }
    // Text that does not parse as a manifest is treated like a missing file, and the next spelling
    // is tried.
    if (run.exit_code == 0 && !run.out.empty())
      if (auto manifest = _build_manifest_from_content(run.out)) return manifest;
  }
  log_warning("Файл " + file + " не найден на Git (manifest)");
  return std::nullopt;
}

// Sends a HEAD request through curl and reads the length from the printed headers. Unlike the
// manifest read, it asks for the name exactly as given. An answer without the header gives nullopt
// with no warning.
std::optional<std::uint64_t> _get_file_size_from_git(const DownloadSettings& settings, const SourceRecord& source,
                                                     const std::string& file) {
  try {
    std::string branch = trim(source.git_branch(), BLANKS_AND_LINE_ENDS);
    if (branch.empty()) branch = "master";
    std::vector<std::string> argv = {settings.curl_program, "-s", "-I", "--max-time", "10"};
    if (!settings.ca_file.empty()) argv.insert(argv.end(), {"--cacert", settings.ca_file});
    for (const char* header : {"Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache", "Expires: 0"})
      argv.insert(argv.end(), {"-H", header});
    argv.push_back(trim(source.param("raw_url"), BLANKS_AND_LINE_ENDS) + "/" + branch + "/" + file + cache_buster());
    auto run = run_curl(argv, CURL_CHILD_LIMIT);
    if (!run.exited()) throw std::runtime_error(run.error);
    if (run.exit_code != 0) {
      log_warning("Ошибка получения размера файла с Git: " + or_unknown(run.err));
      return std::nullopt;
    }
    std::size_t start = 0;
    while (start < run.out.size()) {
      std::size_t end = run.out.find('\n', start);
      if (end == std::string::npos) end = run.out.size();
      std::string line = run.out.substr(start, end - start);
      start = end + 1;
      // "content-length:" is exactly 15 characters, and header names may come in any case. A
      // shorter line cannot match, so the substr(15) below stays within the line.
      if (to_lower_ascii(line.substr(0, 15)) != "content-length:") continue;
      // Header lines end in CR LF and only the LF was cut off, so trimming must also remove the
      // CR: " 2048\r" becomes "2048".
      std::string value = trim(line.substr(15), BLANKS_AND_LINE_ENDS);
      // The digit check comes first because stoull would accept a sign or ignore trailing text. A
      // number too large for it throws, and the catch below handles that as well.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("некорректный Content-Length: " + value);
      return std::stoull(value);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    log_warning(std::string("Исключение при получении размера файла с Git: ") + e.what());
    return std::nullopt;
  }
}

std::optional<VersionManifest> _get_manifest_from_http(const DownloadSettings& settings, const SourceRecord& source,
                                                       const std::string& file) {
  // "base_url" takes precedence and "url" is the fallback; with neither set the source is skipped
  // without a warning.
  std::string base = source.param("base_url");
  if (base.empty()) base = source.param("url");
  if (base.empty()) return std::nullopt;
  GDriveRequest request;
  request.url = base + "/" + file;
  request.timeout = READ_TIMEOUT;
  std::string body;
  // The null session means no cookies are carried. Returning false from the reader stops the
  // transfer, so the body can exceed the cap by at most the last piece before it is rejected.
  auto r = gdrive_http_request(settings, nullptr, request, [&](std::string_view piece, const GDriveResponse&) {
    body.append(piece);
    return body.size() <= MAX_MANIFEST_BYTES;
  });
  // A transfer stopped by the reader may have no error text; in that case the warning says that
  // the answer was too large.
  if (!r.transport_ok || r.stopped) {
    log_warning("Исключение при получении manifest с HTTP: " + (r.error.empty() ? "ответ слишком велик" : r.error));
    return std::nullopt;
  }
  if (r.status >= 400) {
    log_warning("Исключение при получении manifest с HTTP: HTTP " + std::to_string(r.status));
    return std::nullopt;
  }
  return _build_manifest_from_content(utf8_lossy(body));
}

std::optional<std::uint64_t> _get_file_size_from_http(const DownloadSettings& settings, const SourceRecord& source,
                                                      const std::string& file) {
  std::string base = source.param("base_url");
  if (base.empty()) base = source.param("url");
  if (base.empty()) return std::nullopt;
  GDriveRequest request;
  request.url = base + "/" + file;
  request.timeout = READ_TIMEOUT;
  request.head_only = true;
  // No body is wanted, so an empty reader is passed; the length comes from the answer's headers.
  auto r = gdrive_http_request(settings, nullptr, request, {});
  if (!r.transport_ok || r.status >= 400) {
    log_warning("Исключение при получении размера файла с HTTP: " +
                (r.transport_ok ? "HTTP " + std::to_string(r.status) : r.error));
    return std::nullopt;
  }
  if (r.content_length) return r.content_length;
  return std::nullopt;
}

// Tries each base folder in turn, downloading to a temporary file and parsing it, and returns the
// first manifest that parses. One warning covers the case where no folder gave one.
std::optional<VersionManifest> _get_manifest_from_gdrive(UniversalDownloader& downloader, const SourceRecord& source,
                                                         const std::string& file) {
  try {
    const auto bases = _get_gdrive_base_folder_ids_from_source(source.json());
    if (bases.empty()) return std::nullopt;
    for (const auto& base : bases) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qvt-manifest-XXXXXX.txt").string();
      // mkstemps replaces the X characters in place and creates the file; 4 is the length of the
      // ".txt" suffix it must keep. The descriptor is closed straight away because the download
      // takes a path.
      int fd = ::mkstemps(tmpl.data(), 4);
      if (fd < 0) throw std::runtime_error(std::string("mkstemps: ") + std::strerror(errno));
      ::close(fd);
      const std::filesystem::path tmp = tmpl;
      std::optional<VersionManifest> manifest;
      // An exception from one base folder is swallowed so that the next one is still tried and the
      // temporary file is still removed.
      try {
        auto r = downloader.download_file(GDriveUrl::below(base, file).format(), tmp);
        if (r.ok) {
          std::ifstream in(tmp, std::ios::binary);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          manifest = _build_manifest_from_content(utf8_lossy(text));
        }
      } catch (...) {
      }
      // Removal comes before the return and uses the error_code form, so a failed delete cannot
      // throw and lose a manifest already read.
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      if (manifest) return manifest;
    }
    log_warning("Не удалось получить manifest с GDrive (зеркала): скачивание не удалось или файл пуст");
    return std::nullopt;
  } catch (const std::exception& e) {
    log_warning(std::string("Исключение при получении manifest с GDrive: ") + e.what());
    return std::nullopt;
  }
}

// For each base folder, finds the file's entry and uses its listed size if positive. Otherwise it
// opens the download just far enough to read the length header, going through the confirmation
// page if there is one. Any base that fails a step is skipped.
std::optional<std::uint64_t> _get_file_size_from_gdrive(UniversalDownloader& downloader, const SourceRecord& source,
                                                        const std::string& file_name) {
  const DownloadSettings& settings = downloader.settings();
  try {
    std::string folder, file;
    const std::string folder_param = trim(source.param("folder_path"), BLANKS_AND_LINE_ENDS);
    const std::string name = trim(file_name, BLANKS_AND_LINE_ENDS);
    // Without a configured folder, the folder is taken from the name: "\a\b\c.zip" becomes
    // "a/b/c.zip", then folder "a/b" and file "c.zip". With a configured folder the name is used
    // whole.
    if (folder_param.empty()) {
      std::string n = name;
      for (char& c : n)
        if (c == '\\') c = '/';
      while (!n.empty() && n.front() == '/') n.erase(0, 1);
      while (!n.empty() && n.back() == '/') n.pop_back();
      auto slash = n.rfind('/');
      if (slash == std::string::npos) {
        file = n;
      } else {
        file = n.substr(slash + 1);
        folder = _normalize_gdrive_folder_path(n.substr(0, slash));
      }
    } else {
      folder = _normalize_gdrive_folder_path(folder_param);
      file = name;
    }
    const auto bases = _get_gdrive_base_folder_ids_from_source(source.json());
    if (file.empty() || bases.empty()) return std::nullopt;
    // One session serves all base folders, so cookies from the lookup and the first answer are
    // available to the confirmation request.
    auto session_ptr = _create_gdrive_session();
    GDriveSession* session = session_ptr.get();
    for (const auto& base : bases) {
      auto meta = downloader.gdrive()._find_gdrive_file_meta(base, folder, file, session, false);
      if (!meta) continue;
      if (meta->size_bytes && *meta->size_bytes > 0) {
        if (settings.gdrive_debug)
          log_info("[GDRIVE_DEBUG] size from listing file='" + file + "' size=" + std::to_string(*meta->size_bytes) +
                   " base=" + base);
        return meta->size_bytes;
      }
      // Open the download as the transport does, reading no more than the peek.
      std::string page;
      // `page` and `html` are declared inside the loop so that one base's page cannot leak into
      // the next one's confirmation step.
      bool html = false;
      auto peek_reader = [&](bool keep_page) {
        // `keep_page` is captured by value because it is a parameter of the outer lambda and would
        // be gone when the reader runs; the variables captured by reference outlive the request.
        return [&, keep_page](std::string_view piece, const GDriveResponse& head) {
          const bool html_type = to_lower_ascii(head.content_type).find("text/html") != std::string::npos;
          if (keep_page && head.status == 200 && html_type) {
            html = true;
            page.append(piece);
            return page.size() <= MAX_MANIFEST_BYTES;
          }
          if (keep_page && head.status == 200) {
            // Recognises a page whose content type does not say HTML by looking for its opening
            // tags in the first 512 bytes of the piece.
            std::string low = to_lower_ascii(utf8_lossy(piece.substr(0, 512)));
            if (low.find("<html") != std::string::npos || low.find("<!doctype") != std::string::npos) {
              html = true;
              page.append(piece);
              return true;
            }
          }
          return false;  // the headers are all we need
        };
      };
      GDriveRequest first;
      first.url = downloader.gdrive().download_endpoint(meta->id);
      first.timeout = std::chrono::seconds(30);
      auto answer = gdrive_http_request(settings, session, first, peek_reader(true));
      // `stopped` is not tested, because the reader ends the transfer on purpose once a piece
      // shows that the answer is the file.
      if (!answer.transport_ok || answer.status != 200) continue;
      GDriveResponse final_answer = answer;
      // An HTML answer stands in front of the file, so the follow-up request is built from the
      // page, the cookies and the file id. That request keeps no page: its reader stops at the
      // first piece.
      if (html) {
        auto next = downloader.gdrive().confirmation_step(utf8_lossy(page), answer.set_cookies, meta->id);
        if (!next) continue;
        final_answer = gdrive_http_request(settings, session, *next, peek_reader(false));
        if (!final_answer.transport_ok) continue;
      }
      // If the answer is still HTML, its length would be that of the page and not of the file, so
      // this base is dropped.
      if (to_lower_ascii(final_answer.content_type).find("text/html") != std::string::npos) continue;
      if (final_answer.status < 200 || final_answer.status >= 300) continue;
      if (final_answer.content_length) {
        if (settings.gdrive_debug)
          log_info("[GDRIVE_DEBUG] size from headers file='" + file + "' size=" +
                   std::to_string(*final_answer.content_length) + " file_id=" + meta->id);
        return final_answer.content_length;
      }
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    log_warning(std::string("Исключение при получении размера файла с GDrive: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

// Picks the helper by source type after trimming and lower-casing, so " FTP " works. An unknown
// type gives nullopt without a warning.
std::optional<VersionManifest> get_manifest_from_source(UniversalDownloader& downloader, const SourceRecord& source,
                                                        const std::string& version_file) {
  const DownloadSettings& settings = downloader.settings();
  const std::string file = version_file.empty() ? VERSION_FILE : version_file;
  const std::string type = to_lower_ascii(trim(source.type(), BLANKS_AND_LINE_ENDS));
  if (type == "smb") return _get_manifest_from_smb(settings, source, file);
  if (type == "ftp") return _get_manifest_from_ftp(source, file);
  if (type == "git") return _get_manifest_from_git(settings, source, file);
  if (type == "http" || type == "https") return _get_manifest_from_http(settings, source, file);
  if (type == "gdrive") return _get_manifest_from_gdrive(downloader, source, file);
  return std::nullopt;
}

// Uses the same type names as get_manifest_from_source; a new source type must be added to both.
// Drive gets the downloader itself because its lookup needs the Drive client, while the others
// need at most the settings.
std::optional<std::uint64_t> get_file_size_from_source(UniversalDownloader& downloader, const SourceRecord& source,
                                                       const std::string& file_name) {
  const DownloadSettings& settings = downloader.settings();
  const std::string type = to_lower_ascii(trim(source.type(), BLANKS_AND_LINE_ENDS));
  if (type == "smb") return _get_file_size_from_smb(settings, source, file_name);
  if (type == "ftp") return _get_file_size_from_ftp(source, file_name);
  if (type == "git") return _get_file_size_from_git(settings, source, file_name);
  if (type == "http" || type == "https") return _get_file_size_from_http(settings, source, file_name);
  if (type == "gdrive") return _get_file_size_from_gdrive(downloader, source, file_name);
  return std::nullopt;
}

}  // namespace qvt
