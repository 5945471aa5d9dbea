/*
 * Fetches one file over FTP with a single libcurl handle: first a probe without a body, then a
 * folder listing if the probe gave no usable size and date, then the transfer. The requests share
 * the handle, so each must set again the options its predecessor changed. The probe and listing
 * yield a stamp that decides whether the bytes already in the PartFile may be kept. FtpSink
 * carries the outcome out of libcurl's callbacks, which can only report a stop.
 */
#include "core/transfer/ftp_transport.h"

#include <unistd.h>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/transfer/block_writer.h"
#include "core/transfer/download_curl.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/part_file.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// A folder listing larger than this is not read for a date.
constexpr std::size_t MAX_LISTING_BYTES = 8 * 1024 * 1024;

// State shared between the transfer loop and on_block. The two flags keep the real cause, because
// libcurl reports either one merely as a failed write.
struct FtpSink {
  int fd = -1;
  BlockWriter writer;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  const ProgressCallback* progress = nullptr;
  bool cancelled = false;
  bool write_failed = false;
};

size_t on_block(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<FtpSink*>(user);
  if (get_cancel_operation()) {
    log_debug("Отмена загрузки FTP по запросу пользователя");
    sink->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!sink->writer.append(std::string_view(data, size * n))) {
    sink->write_failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The count includes bytes kept from an earlier run, so with 300 of 1000 bytes present the first
  // report is already above 300.
  sink->done += size * n;
  if (sink->total > 0 && *sink->progress) (*sink->progress)(sink->done, sink->total);
  return size * n;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t collect_listing(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // The size is checked before appending, so the listing never grows past the limit; the request
  // then fails and no date is taken from it.
  if (out->size() + size * n > MAX_LISTING_BYTES) return CURL_WRITEFUNC_ERROR;
  out->append(data, size * n);
  return size * n;
}

void base_options(CurlEasy& easy, const std::string& url, const std::string& user, const std::string& password,
                  const DownloadSettings& s) {
  easy.set(CURLOPT_URL, url.c_str());
  easy.set_protocols("ftp");
  easy.set(CURLOPT_USERNAME, user.c_str());
  easy.set(CURLOPT_PASSWORD, password.c_str());
  easy.set(CURLOPT_FTP_USE_EPSV, 1L);  // passive (EPSV, then PASV)
  easy.set(CURLOPT_TRANSFERTEXT, 0L);  // TYPE I
  easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.ftp_timeout.count()));
  // This option and the low-speed time below take seconds, unlike the connection limit, which
  // takes milliseconds.
  easy.set(CURLOPT_SERVER_RESPONSE_TIMEOUT, whole_seconds(s.ftp_timeout));
  // Together with the next option this ends a transfer that delivers less than one byte per second
  // for the whole FTP timeout.
  easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  easy.set(CURLOPT_LOW_SPEED_TIME, whole_seconds(s.ftp_timeout));
  easy.set(CURLOPT_BUFFERSIZE, 128L * 1024);
  // on_block sees a cancel only when data arrives; the hook covers the waits in between.
  install_cancel_hook(easy);
}

// The file's own line of its folder listing, read on the transfer's connection.
std::optional<FtpListingEntry> listed_entry(CurlEasy& easy, const std::string& file_url) {
  const std::string folder_url = file_url.substr(0, file_url.rfind('/') + 1);
  const std::string name = easy.unescape(file_url.substr(folder_url.size()));
  std::string listing;
  easy.clear_error();
  easy.set(CURLOPT_URL, folder_url.c_str());
  easy.set(CURLOPT_NOBODY, 0L);
  easy.set(CURLOPT_FILETIME, 0L);
  easy.set(CURLOPT_WRITEFUNCTION, collect_listing);
  easy.set(CURLOPT_WRITEDATA, &listing);
  const CURLcode rc = easy.perform();
  // The file's URL is restored before the result is examined, because the transfer goes ahead even
  // when the listing fails.
  easy.set(CURLOPT_URL, file_url.c_str());
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && get_cancel_operation()) throw DownloadCancelled();
    log_debug("FTP: список папки не получен: " + easy.error_text(rc));
    return std::nullopt;
  }
  return ftp_listing_entry(listing, name);
}

}  // namespace

std::optional<FtpListingEntry> ftp_listing_entry(const std::string& listing, const std::string& name) {
  if (name.empty()) return std::nullopt;
  for (std::string line : split(listing, '\n')) {
    line = trim_right(line, "\r");
    // permissions, links, owner, group, size, month, day, time or year, name
    std::vector<std::size_t> starts;
    // Collecting stops at the ninth field start, so the name keeps its own blanks. In "-rw-r--r--
    // 1 u g 512 Dec 14 21:52 my file.txt" the ninth start is at "my", field(4) is "512" and the
    // date is "Dec 14 21:52".
    for (std::size_t i = 0; i < line.size() && starts.size() < 9; ++i)
      if (line[i] != ' ' && line[i] != '\t' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
        starts.push_back(i);
    if (starts.size() < 9 || line.compare(starts[8], std::string::npos, name) != 0) continue;
    auto field = [&](int i) {
      const std::size_t end = line.find_first_of(" \t", starts[i]);
      return line.substr(starts[i], end == std::string::npos ? std::string::npos : end - starts[i]);
    };
    const std::string size = field(4);
    // std::stoull would accept a sign, so anything but digits is turned away first; a number too
    // large for it throws and the line is skipped.
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      return FtpListingEntry{std::stoull(size), field(5) + " " + field(6) + " " + field(7)};
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

DownloadResult _download_ftp(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx) {
  const auto& s = ctx.settings;
  const int port = url.port > 0 ? url.port : 21;
  std::string user = "anonymous", password = "anonymous@";
  // An explicit login wins over the one in the URL. If it lacks a name or password, the anonymous
  // default stays for that part and the URL is not consulted.
  if (ctx.auth && !ctx.auth->empty()) {
    if (ctx.auth->username) user = *ctx.auth->username;
    if (ctx.auth->password) password = *ctx.auth->password;
  } else if (url.user && !url.user->empty()) {
    user = *url.user;
    password = url.password.value_or("");
  }
  log_info("Подключение к FTP: " + url.host + ":" + std::to_string(port) + " (User: " + user + ")");

  std::uint64_t offset = 0;
  if (!ctx.force_redownload && part_file_size(part)) {
    offset = _cleanup_stale_part_files(part, download_now(s)) ? 0 : part_file_size(part).value_or(0);
  }

  // A colon in the host means an IPv6 address, which needs its brackets again before a port can
  // follow.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  const std::string plain_url = "ftp://" + host + ":" + std::to_string(port) + url.path;
  CurlEasy easy;
  base_options(easy, plain_url, user, password, s);

  // SIZE and MDTM first (the connection stays open for the transfer).
  easy.set(CURLOPT_NOBODY, 1L);
  easy.set(CURLOPT_FILETIME, 1L);
  easy.set(CURLOPT_WRITEFUNCTION, discard);
  // Server replies go to discard as well, so they are not treated as file data.
  easy.set(CURLOPT_HEADERFUNCTION, discard);
  CURLcode rc = easy.perform();
  if (rc == CURLE_ABORTED_BY_CALLBACK && get_cancel_operation()) throw DownloadCancelled();
  if (rc != CURLE_OK) return {false, "Ошибка FTP: " + easy.error_text(rc)};
  // The value -1 means unknown, which differs from a known size of 0 when the stamp is built.
  curl_off_t remote_size = -1;
  easy.info(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &remote_size);
  curl_off_t modified = -1;
  easy.info(CURLINFO_FILETIME_T, &modified);
  const std::uint64_t total = remote_size > 0 ? static_cast<std::uint64_t>(remote_size) : 0;

  // What the PartFile records of the remote file: size and modification time,
  // the listing's date when MDTM is refused.
  std::optional<std::string> stamp;
  if (remote_size >= 0 && modified >= 0) {
    // The stamp is compared as text, so a change from an mdtm stamp to a list stamp also counts as
    // a changed file.
    stamp = "size=" + std::to_string(remote_size) + " mdtm=" + std::to_string(modified);
  } else if (auto entry = listed_entry(easy, plain_url)) {
    stamp = "size=" + std::to_string(entry->size) + " list=" + entry->date;
  }

  if (offset > 0) {
    // The order of the tests below matters: the two stamps are compared only after both are known
    // to exist.
    const auto recorded = read_part_validator(part, PartValidator::ftp);
    std::string why;
    if (!stamp)
      why = "сервер не сообщил размер и дату изменения файла";
    else if (!recorded)
      why = "у .part файла нет сведений о файле на сервере";
    else if (*recorded != *stamp)
      why = "файл на сервере изменился (размер или дата изменения)";
    if (why.empty()) {
      log_info("Продолжение загрузки FTP с позиции " + std::to_string(offset) + " байт");
    } else {
      log_warning("Дозагрузка FTP невозможна: " + why + ", начинаем загрузку заново");
      remove_part_file(part);
      offset = 0;
    }
  }
  // This is reached with a non-zero offset only if the stamp matched, so equal size means the
  // download had finished earlier and no transfer is needed.
  if (offset > 0 && total > 0 && offset == total) {
    log_info("Файл уже полностью загружен (размер: " + std::to_string(offset) + " >= " + std::to_string(total) + ")");
    return finish_transport_success(ctx, part, "FTP");
  }
  if (offset > 0 && total > 0 && offset > total) {
    // Longer than the remote file: not this file's prefix, never delivered.
    log_warning("Файл .part длиннее файла на сервере (" + std::to_string(offset) + " > " + std::to_string(total) +
                "), начинаем загрузку заново");
    remove_part_file(part);
    offset = 0;
  }

  FtpSink sink;
  sink.total = total;
  sink.progress = &ctx.progress;
  // Runs one transfer from the given byte. It may run twice on the same sink and handle, so it
  // reopens the file and sets the counter and resume position each time.
  auto run = [&](std::uint64_t from) {
    std::string error;
    sink.fd = open_part_file(part, from > 0, &error);
    // The handler around the calls to run turns this into an ordinary FTP failure.
    if (sink.fd < 0) throw std::runtime_error(error);
    sink.writer.reset(sink.fd);
    // The stamp is recorded before any data arrives, so an interrupted first run can still be
    // resumed.
    if (from == 0) write_part_validator(sink.fd, stamp.value_or(""), PartValidator::ftp);
    sink.done = from;
    easy.clear_error();
    easy.set(CURLOPT_NOBODY, 0L);
    easy.set(CURLOPT_FILETIME, 0L);
    // Setting this even for 0 matters on the second run, where the refused offset would otherwise
    // still be in force.
    easy.set(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
    easy.set(CURLOPT_WRITEFUNCTION, on_block);
    easy.set(CURLOPT_WRITEDATA, &sink);
    CURLcode code = easy.perform();
    // What is collected goes to the PartFile also after a cancel, for the resume.
    if (!sink.writer.flush()) sink.write_failed = true;
    ::close(sink.fd);
    sink.fd = -1;
    return code;
  };

  try {
    rc = run(offset);
    // A server that refuses REST gets one more attempt from byte 0, with the old PartFile removed
    // first.
    if (rc == CURLE_FTP_COULDNT_USE_REST && offset > 0 && !sink.cancelled) {
      log_warning("Сервер не поддерживает REST, начинаем загрузку заново");
      remove_part_file(part);
      offset = 0;
      rc = run(0);
    }
  } catch (const std::runtime_error& e) {
    return {false, std::string("Ошибка FTP: ") + e.what()};
  }
  // DownloadCancelled derives from std::runtime_error, so it is thrown after the try block;
  // inside, the handler above would turn the cancel into a plain failure.
  if (sink.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && get_cancel_operation())) throw DownloadCancelled();
  if (sink.write_failed) return {false, "Ошибка FTP: ошибка записи " + part.string()};
  if (rc != CURLE_OK) return {false, "Ошибка FTP: " + easy.error_text(rc)};

  auto size = part_file_size(part).value_or(0);
  // The whole PartFile is compared, resumed bytes included. When the total is unknown, the test
  // for an empty file is the only size check left.
  if (total > 0 && size != total)
    return {false, "Ошибка FTP: получено " + std::to_string(size) + " байт из " + std::to_string(total)};
  if (size == 0) return {false, "Файл пуст или не создан"};
  return finish_transport_success(ctx, part, "FTP");
}

}  // namespace qvt
