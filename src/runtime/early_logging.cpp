#include "runtime/early_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace {

// Why a file cannot take the log, in the operator's words, from the
// system's error number (0: something other than a regular file).
std::string log_file_problem(int error_number) {
  switch (error_number) {
    case 0:
      return "не обычный файл";
    case EISDIR:
      return "это папка";
    case ENOTDIR:
      return "путь проходит через файл, а не папку";
    case ENOENT:
      return "папка не найдена";
    case EACCES:
    case EPERM:
      return "нет прав на запись";
    case EROFS:
      return "файловая система только для чтения";
    case ENOSPC:
    case EDQUOT:
      return "нет места на диске";
    case ELOOP:
      return "это символическая ссылка";
    default:
      return std::strerror(error_number);
  }
}

void write_header_lines(const fs::path& analysis, const fs::path& raw, const std::string& timestamp) {
  create_log_file(analysis, {"ANALYSIS лог-файл создан: " + analysis.string(),
                             "PID: " + std::to_string(::getpid()) + ", UID: " + std::to_string(::geteuid()) +
                                 ", Timestamp: " + timestamp});
  create_log_file(raw, {"RAW лог-файл создан: " + raw.string()});
  if (::geteuid() == 0) ::setenv("QVT_LOG_WRITER_PID", std::to_string(::getpid()).c_str(), 1);
}

// The pair named with --log-file. Empty when the process-wide logger writes
// it; otherwise why that file cannot take the log, and no logger is made
// (nothing is created for a folder or a path that cannot hold a file).
std::string start_named_pair(const LogPairChoice& choice) {
  const fs::path analysis = choice.analysis_path;
  const fs::path folder = analysis.parent_path();
  set_global_log_file(choice.analysis_path);
  std::error_code ec;
  if (fs::is_directory(analysis, ec)) return log_file_problem(EISDIR);
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return log_file_problem(ec.value());
  }
  fix_permissions(folder.string());
  const fs::path raw = folder / ("apt_raw_" + choice.timestamp + ".log");
  write_header_lines(analysis, raw, choice.timestamp);
  auto logger = DualStreamLogger::create_default_logger(choice.analysis_path, DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                                                        choice.timestamp);
  if (!logger) throw std::runtime_error("логгер не создан");
  logger->set_fifo_on_purpose(true);
  DualStreamLogger::OpenFailure failure;
  if (!logger->start_file_logging(failure)) {
    const std::string problem = log_file_problem(failure.error_number);
    return failure.path.empty() || failure.path == choice.analysis_path ? problem : "файл " + failure.path + ": " + problem;
  }
  set_global_dual_logger(logger);
  // What is queued so far reaches the files before start-up goes on: the
  // writer's answer is waited for, at most 0.3 s.
  logger->flush_queue_to_files(0.3);
  return {};
}

// The pair in the Log folder of the start folder. The analysis path when the
// log files are written; empty when the lines stay in memory.
std::string start_pair_in_log_folder(const LogPairChoice& choice, const std::string& start_dir) {
  if (choice.export_timestamp) ::setenv("QVT_LOG_TIMESTAMP", choice.timestamp.c_str(), 1);
  const fs::path analysis = choice.analysis_path;
  const fs::path folder = analysis.parent_path();
  // The Log folder lies in the user's folders: root writes there only while
  // its real path stays in the user's home or the program's folder (a Log
  // planted as a link elsewhere is not followed).
  ::mkdir(folder.c_str(), 0755);
  std::string error;
  if (!program_or_user_home_folder_ok(folder.string(), start_dir, &error)) {
    set_global_dual_logger(std::make_shared<DualStreamLogger>());
    universal_print("Журнал ведётся только в памяти: " + error, {"analysis", "WARNING"});
    return {};
  }
  set_global_log_file(choice.analysis_path);
  fix_permissions(folder.string());
  write_header_lines(analysis, folder / ("apt_raw_" + choice.timestamp + ".log"), choice.timestamp);
  auto logger = DualStreamLogger::create_default_logger(choice.analysis_path, DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                                                        choice.timestamp);
  if (!logger) throw std::runtime_error("логгер не создан");
  set_global_dual_logger(logger);
  const bool started = logger->start_file_logging();
  if (started) logger->flush_queue_to_files(0.3);
  return started ? choice.analysis_path : std::string();
}

}  // namespace

void _init_logging_early() {
  if (get_global_dual_logger()) return;
  try {
    const char* env_ts = std::getenv("QVT_LOG_TIMESTAMP");
    const std::string start_dir = _get_start_dir();
    const std::string log_dir = (fs::path(start_dir) / "Log").string();
    LogPairChoice choice =
        choose_log_pair(log_dir, env_ts ? env_ts : "", command_line_value("--log-file"), now_timestamp());
    if (!choice.named) {
      start_pair_in_log_folder(choice, start_dir);
      return;
    }
    const std::string problem = start_named_pair(choice);
    if (problem.empty()) return;
    // The file asked for cannot take the log: the run is logged where it
    // would be without the option, and the operator is told so.
    const std::string instead = start_pair_in_log_folder(choose_log_pair(log_dir, "", "", now_timestamp()), start_dir);
    universal_print("Файл журнала " + choice.analysis_path + " недоступен: " + problem + "; журнал ведётся " +
                        (instead.empty() ? std::string("только в памяти") : "в " + instead),
                    {"analysis", "WARNING"});
  } catch (const std::exception& e) {
    universal_print(std::string("Не удалось инициализировать DualStreamLogger: ") + e.what(),
                    {"analysis", "ERROR", false});
  }
}

}  // namespace qvt
