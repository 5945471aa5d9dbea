/*
 * Downloads a file by running the curl program as a child process that writes straight into the
 * PartFile. _download_git clears any leftover, creates the empty file, starts the child, watches
 * the file until the child exits, stalls or is cancelled, and then turns the exit code into a
 * result. Cancellation leaves as an exception, while other failures become a message.
 */
#include "core/transfer/git_transport.h"

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/part_file.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Past curl's own idle limit the watchdog gives it this much more before ending it.
constexpr std::chrono::seconds WATCHDOG_GRACE{30};
// curl's exit code for a timed-out operation, which covers both the connect limit and the
// low-speed limit.
constexpr int CURL_TIMEOUT_EXIT = 28;

// Rounds down to whole seconds; used for the log text, not for the limit passed to curl.
std::string git_seconds_text(std::chrono::milliseconds ms) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ms).count());
}

}  // namespace

std::vector<std::string> git_curl_command(const ParsedUrl& url, const std::filesystem::path& part,
                                          const DownloadSettings& s) {
  // Rounds up to whole seconds with a minimum of 1: 1500 ms gives 2, and 0 ms gives 1.
  const std::string idle = std::to_string(std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(s.git_idle_timeout + std::chrono::milliseconds(999)).count()));
  // -f turns an HTTP error status into a failing exit code, so an error page is not saved as the
  // file. -sS hides the progress meter but keeps error text, which _download_git puts in its
  // message.
  std::vector<std::string> argv = {s.curl_program, "-L", "-f", "-sS", "-o", part.string(),
                                   "--speed-limit", "1", "--speed-time", idle, "--connect-timeout", idle};
  // An https URL may only be redirected to https; a plain http one may move to either.
  if (url.scheme == "https") argv.insert(argv.end(), {"--proto", "=https", "--proto-redir", "=https"});
  else argv.insert(argv.end(), {"--proto", "=http,https", "--proto-redir", "=http,https"});
  if (!s.ca_file.empty()) argv.insert(argv.end(), {"--cacert", s.ca_file});
  for (const char* header : {"Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache", "Expires: 0",
                             "User-Agent: QVT-Morvane-Updater/1.0", "X-Requested-With: XMLHttpRequest",
                             "Accept: application/octet-stream, */*"})
    argv.insert(argv.end(), {"-H", header});
  argv.push_back(url.text);
  return argv;
}

DownloadResult _download_git(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx) {
  const auto& s = ctx.settings;
  if (part_file_size(part)) {
    std::string error;
    // A failed removal is only logged here; creating the file below reports its own error.
    if (remove_part_file(part, &error))
      log_info("Удален существующий .part файл для Git (дозагрузка не поддерживается): " + part.string());
    else
      log_warning("Не удалось удалить .part файл " + part.string() + ": " + error);
  }
  try {
    log_info("Скачивание с Git: " + mask_url_credentials(url.text));
    std::filesystem::create_directories(part.parent_path());
    download_fix_permissions(s, part.parent_path(), true);
    // Checked before the child starts, so a cancel that is already pending launches no process.
    if (get_cancel_operation()) throw DownloadCancelled();
    std::string error;
    // The PartFile exists with mode 0600 before curl writes its first byte.
    if (!create_empty_part_file(part, &error)) return {false, "Ошибка Git: " + error};

    auto child = ChildProcess::start(git_curl_command(url, part, s), {}, &error);
    if (!child) {
      remove_part_file(part);
      return {false, "Ошибка Git: " + error};
    }
    // The watchdog waits longer than curl, so curl normally ends a stall itself: an idle limit of
    // 60 s gives the watchdog 90 s.
    switch (watch_child_transfer(*child, part, s.git_idle_timeout + WATCHDOG_GRACE, s.poll_interval, "Git")) {
      case ChildTransferEnd::stalled:
        remove_part_file(part);
        return {false, "Таймаут скачивания Git"};
      case ChildTransferEnd::cancelled:
        remove_part_file(part);
        throw DownloadCancelled();
      case ChildTransferEnd::exited:
        break;
    }
    // A cancel can arrive just as the child exits; even a complete file is then dropped.
    if (get_cancel_operation()) {
      remove_part_file(part);
      throw DownloadCancelled();
    }
    const int code = child->exit_code();
    // Exit code 0 with an empty file is treated as a failure.
    if (code == 0 && part_file_size(part).value_or(0) > 0) return finish_transport_success(ctx, part, "Git");
    remove_part_file(part);
    if (code == CURL_TIMEOUT_EXIT) {
      log_warning("Таймаут загрузки Git (" + git_seconds_text(s.git_idle_timeout) + " сек)");
      return {false, "Таймаут скачивания Git"};
    }
    // Error output is preferred and standard output is the fallback; the bytes need not be valid
    // UTF-8, hence the lossy conversion.
    std::string text = trim(utf8_lossy(!child->err().empty() ? child->err() : child->out()), BLANKS_AND_LINE_ENDS);
    if (text.empty()) text = "Неизвестная ошибка";
    // curl may repeat the URL in its message, so logins are masked here too.
    return {false, "Ошибка curl (код " + std::to_string(code) + "): " + mask_url_credentials(text)};
  } catch (const DownloadCancelled&) {
    // Passed on separately so that the handler below cannot turn a cancel into an ordinary error
    // message.
    throw;
  } catch (const std::exception& e) {
    remove_part_file(part);
    return {false, std::string("Ошибка Git: ") + e.what()};
  }
}

}  // namespace qvt
