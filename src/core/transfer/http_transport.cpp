/*
 * Downloads over HTTP into a PartFile and continues from its current size when possible. Each
 * attempt uses a new HttpExchange, shared by the two libcurl callbacks: headers are collected
 * first, then the first body piece triggers prepare(), which chooses between appending, starting
 * over and refusing. Later pieces pass through the BlockWriter to the file. _download_http reads
 * the flags left in the exchange, then either repeats from byte 0 or checks the final size and
 * finishes.
 */
#include "core/transfer/http_transport.h"

#include <unistd.h>

#include <optional>
#include <regex>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/transfer/block_writer.h"
#include "core/transfer/download_curl.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/download_url.h"
#include "core/transfer/part_file.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

constexpr long HTTP_BUFFER_SIZE = 128 * 1024;

// One request/response of the transfer; reset for each status line (redirects,
// authentication rounds).
struct HttpExchange {
  // Both pointers are borrowed from _download_http and have to stay valid until the exchange is
  // destroyed.
  const std::filesystem::path* part = nullptr;
  const ProgressCallback* progress = nullptr;
  // The byte at which the request starts; 0 means that no Range was sent.
  std::uint64_t offset = 0;

  long status = 0;
  std::string reason;
  std::optional<std::uint64_t> content_length;
  std::string content_range, etag, last_modified;

  // Means that prepare() has run, not that it succeeded; `fd` shows whether a file is open.
  bool sink_ready = false;
  int fd = -1;
  BlockWriter writer;
  // Size of the whole file, including bytes from earlier runs; 0 when the server did not announce
  // it.
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  bool restart = false;      // start again from byte 0 without Range
  bool status_error = false; // an error status ends the transfer
  bool cancelled = false;
  std::string sink_error;

  ~HttpExchange() { close_file(); }

  // What is collected goes to the PartFile first: a cancelled or broken
  // transfer keeps every byte it received for the resume.
  void close_file() {
    if (fd < 0) return;
    // An earlier error is kept, since it is the first cause.
    if (!writer.flush() && sink_error.empty()) sink_error = part->string() + ": ошибка записи";
    ::close(fd);
    // Makes a second call harmless: _download_http closes explicitly and the destructor calls this
    // again.
    fd = -1;
  }

  // Clears the header fields only. Without this, a redirect's Content-Length or ETag could be
  // taken for that of the file.
  void reset_headers() {
    status = 0;
    reason.clear();
    content_length.reset();
    content_range.clear();
    etag.clear();
    last_modified.clear();
  }

  // Decides where the body goes once the final response's headers are known.
  bool prepare() {
    // Set before any decision, so that a refused response is not prepared again after perform().
    sink_ready = true;
    if (status >= 400) {
      // 416 means the requested range lies outside the file, so the saved part no longer fits and
      // a restart is worthwhile. Without an offset it is an ordinary error.
      if (status == 416 && offset > 0) {
        log_warning("Сервер не поддерживает Range или файл изменился, начинаем загрузку заново");
        restart = true;
      } else {
        status_error = true;
      }
      return false;
    }
    bool append = false;
    if (status == 206 && offset > 0) {
      static const std::regex RANGE_RE(R"(bytes\s+(\d+)-\d+/(\d+|\*))");
      std::smatch m;
      // With offset 1000, "bytes 1000-4999/5000" is accepted, while "bytes 0-4999/5000" causes a
      // restart because appending it would duplicate the first 1000 bytes.
      if (!std::regex_search(content_range, m, RANGE_RE) || std::stoull(m[1].str()) != offset) {
        // Only a range the server confirms is appended.
        log_warning("Сервер не поддерживает Range или файл изменился, начинаем загрузку заново");
        restart = true;
        return false;
      }
      static const std::regex TOTAL_RE(R"(/(\d+))");
      // The number after '/' is the full size. For '*' the remaining length is added to the
      // offset: 4000 + 1000 gives 5000.
      if (std::regex_search(content_range, m, TOTAL_RE))
        total = std::stoull(m[1].str());
      else
        total = content_length.value_or(0) + offset;
      append = true;
    } else {
      // The server ignored the Range and sends everything, so the old bytes go and counting starts
      // at 0.
      if (offset > 0) {
        log_warning("Сервер вернул полный файл, начинаем загрузку заново");
        remove_part_file(*part);
        offset = 0;
      }
      total = content_length.value_or(0);
    }
    // Starts at the offset, so progress after a resume refers to the whole file.
    done = offset;
    fd = open_part_file(*part, append, &sink_error);
    if (fd < 0) return false;
    writer.reset(fd);
    // Written only for a fresh file; an appended one keeps the validator of the response that
    // began it. The ETag is preferred to Last-Modified.
    if (!append) write_part_validator(fd, !etag.empty() ? etag : last_modified);
    return true;
  }
};

size_t on_http_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<HttpExchange*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->reset_headers();
    auto sp = line.find(' ');
    if (sp != std::string::npos) {
      // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; HTTP/2 status lines carry no phrase,
      // so `reason` stays empty.
      ex->status = std::atol(line.c_str() + sp + 1);
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string::npos) ex->reason = trim(line.substr(sp2 + 1), BLANKS_AND_LINE_ENDS);
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = to_lower_ascii(trim(line.substr(0, colon), BLANKS_AND_LINE_ENDS));
  std::string value = trim(line.substr(colon + 1), BLANKS_AND_LINE_ENDS);
  if (name == "content-length") {
    // A malformed length counts as unknown; the exception must not pass through libcurl.
    try {
      ex->content_length = std::stoull(value);
    } catch (...) {
    }
  } else if (name == "content-range") {
    ex->content_range = value;
  } else if (name == "etag") {
    ex->etag = value;
  } else if (name == "last-modified") {
    ex->last_modified = value;
  }
  return size * n;
}

size_t on_http_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<HttpExchange*>(user);
  if (get_cancel_operation()) {
    // Recorded because libcurl reports only a write error, which looks the same as a disk failure.
    ex->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Runs on the first piece only. The reason for a refusal is left in `restart`, `status_error` or
  // `sink_error`.
  if (!ex->sink_ready && !ex->prepare()) return CURL_WRITEFUNC_ERROR;
  if (ex->fd < 0) return CURL_WRITEFUNC_ERROR;
  if (!ex->writer.append(std::string_view(data, size * n))) {
    ex->sink_error = ex->part->string() + ": ошибка записи";
    return CURL_WRITEFUNC_ERROR;
  }
  ex->done += size * n;
  // Progress needs a known total, so nothing is reported while it is 0.
  if (ex->total > 0 && *ex->progress) (*ex->progress)(ex->done, ex->total);
  return size * n;
}

}  // namespace

DownloadResult _download_http(const ParsedUrl& parsed, const std::filesystem::path& part, const TransportContext& ctx) {
  const std::string& url = parsed.text;
  const auto& s = ctx.settings;
  std::uint64_t offset = 0;
  if (!ctx.force_redownload && part_file_size(part)) {
    // The size is read again after the stale check, and a true result from that check starts the
    // download at 0. With force_redownload this block is skipped and no Range is sent.
    offset = _cleanup_stale_part_files(part, download_now(s)) ? 0 : part_file_size(part).value_or(0);
    if (offset > 0) log_info("Продолжение загрузки HTTP с позиции " + std::to_string(offset) + " байт");
  }
  std::string user, password;
  // A login is used only when both name and password are present and non-empty.
  if (ctx.auth && ctx.auth->username && ctx.auth->password && !ctx.auth->username->empty() &&
      !ctx.auth->password->empty()) {
    user = *ctx.auth->username;
    password = *ctx.auth->password;
  }

  // Only a restart repeats the loop; other outcomes return or throw. A restart sets the offset to
  // 0, and prepare() asks for one only when the offset is above 0, so the next round cannot ask
  // again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    CurlEasy easy;
    if (!easy.ok()) return {false, "Ошибка HTTP: " + easy.error_text(CURLE_FAILED_INIT)};
    const CurlFunctions* curl = load_curl_library();
    HttpExchange ex;
    ex.part = &part;
    ex.progress = &ctx.progress;
    ex.offset = offset;

    apply_http_policy(easy, url, s, s.http_timeout, true, HTTP_BUFFER_SIZE);
    if (!user.empty()) {
      easy.set(CURLOPT_USERNAME, user.c_str());
      easy.set(CURLOPT_PASSWORD, password.c_str());
      // Send the login only in answer to the server's Basic challenge.
      easy.set(CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_ONLY);
    }
    curl_slist* headers = nullptr;
    std::string range;
    if (offset > 0) {
      // An open-ended range: "1000-" asks for everything from byte 1000 on.
      range = std::to_string(offset) + "-";
      easy.set(CURLOPT_RANGE, range.c_str());
      // With If-Range the server sends the rest if the file is unchanged and the full file
      // otherwise; prepare() handles both.
      if (auto validator = read_part_validator(part))
        headers = curl->slist_append(headers, ("If-Range: " + *validator).c_str());
    }
    if (headers) easy.set(CURLOPT_HTTPHEADER, headers);
    easy.set(CURLOPT_HEADERFUNCTION, on_http_header);
    easy.set(CURLOPT_HEADERDATA, &ex);
    easy.set(CURLOPT_WRITEFUNCTION, on_http_body);
    easy.set(CURLOPT_WRITEDATA, &ex);
    install_cancel_hook(easy);

    CURLcode rc = easy.perform();
    // libcurl does not copy the header list, so it can be freed only after perform().
    if (headers) curl->slist_free_all(headers);
    // The body callback never ran, so the status, for example an empty 404, is judged here.
    if (rc == CURLE_OK && !ex.sink_ready) ex.prepare();  // a response without a body
    // Must come before the size check: buffered bytes reach the file here, and a failed flush
    // shows up in `sink_error`.
    ex.close_file();
    // The second condition covers a cancel noticed by the hook while no data was arriving, when
    // the body callback could not set the flag.
    if (ex.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && get_cancel_operation())) {
      log_debug("Скачивание HTTP отменено: " + mask_url_credentials(url));
      throw DownloadCancelled();
    }
    // This flag and the two tests after it come before `rc`, because a refusal in prepare() also
    // makes perform() fail and its generic write error would hide the real reason.
    if (ex.restart) {
      remove_part_file(part);
      offset = 0;
      continue;
    }
    if (ex.status_error) {
      return {false, "Ошибка HTTP: " + std::to_string(ex.status) + " " + ex.reason + " (" +
                         mask_url_credentials(url) + ")"};
    }
    if (!ex.sink_error.empty()) return {false, "Ошибка HTTP: " + ex.sink_error};
    if (rc != CURLE_OK) return {false, "Ошибка HTTP: " + mask_url_credentials(easy.error_text(rc))};

    auto size = part_file_size(part).value_or(0);
    // Catches a short or overlong file: 4999 bytes of 5000 is an error, and the PartFile stays for
    // a resume. An unknown total skips the test.
    if (ex.total > 0 && size != ex.total) {
      return {false, "Ошибка HTTP: получено " + std::to_string(size) + " байт из " + std::to_string(ex.total)};
    }
    if (size == 0) return {false, "Файл пуст или не создан"};
    return finish_transport_success(ctx, part, "HTTP");
  }
  return {false, "Ошибка HTTP: сервер не подтвердил диапазон после повторного запроса"};
}

}  // namespace qvt
