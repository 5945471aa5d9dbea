#include "runtime/early_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/log_line.h"
#include "core/log/print.h"
#include "runtime/command_line.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/platform/user_home_file.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

std::string now_timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Creates `path` with `lines` only when it does not exist yet; written,
// flushed and synced at once. Errors are ignored.
void create_log_file(const fs::path& path, const std::vector<std::string>& lines) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text;
  for (const auto& l : lines) text += LogLine::format(LogLine::with_level("INFO", l)) + "\n";
  write_all(fd, text);
  ::fsync(fd);
  ::close(fd);
  fix_permissions(path.string());
}

}  // namespace

bool is_log_timestamp(const std::string& text) {
  static const std::regex FORMAT("^[0-9]{8}_[0-9]{6}$");
  return std::regex_match(text, FORMAT);
}

LogPairChoice choose_log_pair(const std::string& log_dir, const std::string& env_timestamp,
                              const std::string& log_file_arg, const std::string& now) {
  if (is_log_timestamp(env_timestamp)) {
    fs::path analysis = fs::path(log_dir) / ("analysis_" + env_timestamp + ".log");
    std::error_code ec;
    if (fs::exists(analysis, ec)) return {analysis.string(), env_timestamp, false};
  }
  if (!log_file_arg.empty()) {
    std::smatch m;
    static const std::regex STAMP("[0-9]{8}_[0-9]{6}");
    std::string ts = std::regex_search(log_file_arg, m, STAMP) ? m.str() : now;
    return {fs::absolute(log_file_arg).string(), ts, false, true};
  }
  return {(fs::path(log_dir) / ("analysis_" + now + ".log")).string(), now, true};
}

void _init_logging_early() {
  if (get_global_dual_logger()) return;
  try {
    const char* env_ts = std::getenv("QVT_LOG_TIMESTAMP");
    const std::string start_dir = _get_start_dir();
    fs::path log_dir = fs::path(start_dir) / "Log";
    LogPairChoice choice =
        choose_log_pair(log_dir.string(), env_ts ? env_ts : "", command_line_value("--log-file"), now_timestamp());
    if (choice.export_timestamp) ::setenv("QVT_LOG_TIMESTAMP", choice.timestamp.c_str(), 1);

    fs::path analysis = choice.analysis_path;
    fs::path folder = analysis.parent_path();
    std::error_code ec;
    if (choice.named) {
      fs::create_directories(folder, ec);
    } else {
      // The Log folder lies in the user's folders: root writes there only
      // while its real path stays in the user's home or the program's folder
      // (a Log planted as a link elsewhere is not followed).
      ::mkdir(folder.c_str(), 0755);
      std::string error;
      if (!program_or_user_home_folder_ok(folder.string(), start_dir, &error)) {
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        universal_print("Журнал ведётся только в памяти: " + error, {"analysis", "WARNING"});
        return;
      }
    }
    set_global_log_file(choice.analysis_path);
    fix_permissions(folder.string());
    create_log_file(analysis, {"ANALYSIS лог-файл создан: " + analysis.string(),
                               "PID: " + std::to_string(::getpid()) + ", UID: " + std::to_string(::geteuid()) +
                                   ", Timestamp: " + choice.timestamp});
    fs::path raw = folder / ("apt_raw_" + choice.timestamp + ".log");
    create_log_file(raw, {"RAW лог-файл создан: " + raw.string()});

    if (::geteuid() == 0) ::setenv("QVT_LOG_WRITER_PID", std::to_string(::getpid()).c_str(), 1);

    auto logger = DualStreamLogger::create_default_logger(choice.analysis_path,
                                                          DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE, choice.timestamp);
    if (!logger) throw std::runtime_error("логгер не создан");
    logger->set_fifo_on_purpose(choice.named);
    set_global_dual_logger(logger);
    // What is queued so far reaches the files before start-up goes on: the
    // writer's answer is waited for, at most 0.3 s.
    if (logger->start_file_logging()) logger->flush_queue_to_files(0.3);
  } catch (const std::exception& e) {
    universal_print(std::string("Не удалось инициализировать DualStreamLogger: ") + e.what(),
                    {"analysis", "ERROR", false});
  }
}

}  // namespace qvt
