#include "core/process/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <thread>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/activity_tracker.h"
#include "core/process/child_process.h"
#include "core/process/proc_info.h"
#include "core/process/prompt_table.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

extern char** environ;

namespace qvt {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* REDUCED_ENV_TOOLS[] = {"apt", "apt-get", "apt-cache", "dpkg", "systemd", "systemctl"};
constexpr const char* REDUCED_ENV_KEEP[] = {
    "LANG",        "LC_ALL",      "SHELL",       "TERM",       "HOME",     "USER",      "USERNAME",
    "LOGNAME",     "UID",         "GID",         "PWD",        "SUDO_USER", "SUDO_UID", "SUDO_GID",
    "SUDO_COMMAND", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
    "all_proxy",   "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
// Wine's own executables, ended after a winetricks command. The kernel keeps 15
// bytes of a name, so "wine64-preloader" is seen as "wine64-preloade".
constexpr const char* WINE_PROCESS_NAMES[] = {"wine",     "wine64",          "wineserver",
                                              "wineboot", "wine-preloader",  "wine64-preloade"};

double since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string duration_text(double seconds) { return format_duration(seconds < 0 ? 0.0 : seconds); }

// The first `count` characters of a UTF-8 text.
std::string utf8_prefix(const std::string& s, std::size_t count, bool* cut) {
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < count) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  *cut = i < s.size();
  return s.substr(0, std::min(i, s.size()));
}

// The child's name in messages: the first word, cut to 20 characters.
std::string display_name(const std::string& command_text) {
  std::string first = command_text.substr(0, command_text.find(' '));
  bool cut = false;
  std::string shown = utf8_prefix(first, 20, &cut);
  return cut ? shown + "..." : shown;
}

// A line of the child's output as shown and logged: broken UTF-8 marked, no trailing white space.
std::string output_line(std::string_view raw) { return trim_right(utf8_lossy(raw, UTF8_REPLACEMENT_CHARACTER)); }

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> entries_of(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// Runs a short helper command with output discarded; killed after `limit` seconds.
void run_quietly(const std::vector<std::string>& argv, double limit) {
  ChildStart request;
  request.argv = argv;
  request.group = ChildGroup::process_group;
  request.out = ChildOutput::discarded;
  request.err = ChildOutput::discarded;
  ChildLimits limits;
  limits.timeout = std::chrono::milliseconds(static_cast<long long>(limit * 1000));
  limits.poll_interval = std::chrono::milliseconds(20);
  ChildProcess::run(request, limits);
}

// Where the runner's own messages go.
struct Routing {
  bool raw = false;
  bool gui_log = false;
  explicit Routing(const std::vector<std::string>& channels) {
    for (const auto& c : channels) {
      if (to_lower_ascii(c).find("raw") != std::string::npos) raw = true;
      if (c == "gui_log") gui_log = true;
    }
  }
  void say(const std::string& level, const std::string& message) const {
    universal_print(message, {raw ? "raw" : "analysis", level, gui_log});
  }
};

struct Activity {
  bool active = false;
  std::string text;
  bool fresh = false;  // new CPU time seen now, not only recent activity
  bool ended = false;  // the child has exited: neither active nor hung
};

}  // namespace

// One child from start to end.
class WatchedChild {
 public:
  WatchedChild(UniversalProcessRunner& runner, const std::vector<std::string>& command, const RunOptions& options)
      : runner_(runner),
        t_(runner.timings_),
        command_(command),
        options_(options),
        routing_(options.channels),
        text_(join(command, " ")),
        name_(display_name(text_)) {}

  ~WatchedChild() {
    if (pid_ > 0 && !reaped_) end_tree(false);
    for (int fd : {in_fd_, out_fd_, pid_fd_})
      if (fd >= 0) ::close(fd);
    if (pid_ > 0) {
      std::lock_guard lock(runner_.mutex_);
      runner_.running_processes_.erase(pid_);
    }
  }

  int run() {
    routing_.say("INFO", "Начало выполнения: " + text_);
    if (get_cancel_operation()) {
      say_cancelled();
      return -1;
    }
    start_ = SteadyClock::now();
    try {
      start_child();
      return watch();
    } catch (const std::exception& e) {
      routing_.say("ERROR", status_prefix() + "ОШИБКА | Время работы: " + duration_text(since(start_)) +
                                " | Ошибка: " + e.what());
      routing_.say("ERROR", std::string("Ошибка выполнения процесса: ") + e.what());
      return -1;
    }
  }

 private:
  std::string status_prefix() const { return "[КОНТРОЛЬ ПРОЦЕССА] Процесс: " + name_ + " | Статус: "; }

  void say_cancelled() {
    routing_.say("INFO", status_prefix() + "ОТМЕНЕН ПОЛЬЗОВАТЕЛЕМ | Завершаем процесс");
    routing_.say("INFO", "[INFO] Процесс остановлен пользователем");
  }

  void start_child() {
    if (command_.empty() || command_[0].empty()) throw std::runtime_error("пустая команда");
    std::map<std::string, std::string> env;
    if (uses_reduced_environment(command_))
      env = build_reduced_environment(current_environment());
    else if (options_.env)
      env = *options_.env;
    else
      env = current_environment();
    ChildStart request;
    request.argv = command_;
    request.env = entries_of(env);
    request.group = ChildGroup::process_group;
    request.out = ChildOutput::streamed;
    request.err = ChildOutput::to_stdout;
    request.stdin_pipe = true;
    std::string error;
    const auto child = spawn_child(request, &error);
    if (!child) throw std::runtime_error(error);
    in_fd_ = child->in_fd;
    out_fd_ = child->out_fd;
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    pid_ = child->pid;
    pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // -1 on old kernels: polled instead
    {
      std::lock_guard lock(runner_.mutex_);
      runner_.running_processes_[pid_] = {text_, options_.process_type, epoch_seconds()};
    }
    last_active_ = last_output_ = last_status_ = last_data_ = last_check_ = cpu_baseline_time_ = SteadyClock::now();
    limit_ = options_.timeout;
  }

  bool child_exited() {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }

  // Waits up to `seconds` for the child to exit.
  bool wait_exit(double seconds) {
    const auto start = SteadyClock::now();
    while (!child_exited()) {
      if (since(start) >= seconds) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Ends the child's process group and every descendant. Graceful: SIGTERM first.
  void end_tree(bool graceful) {
    const auto descendants = list_descendants(pid_);
    if (graceful) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);  // in case it has left its group
      if (!wait_exit(t_.terminate_grace)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    } else {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    for (const auto& d : descendants) ::kill(d.pid, SIGKILL);  // a gone one is skipped by the kernel
    if (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
      reaped_ = true;
    }
  }

  Activity check_activity() {
    if (child_exited()) return {false, "завершен", false, true};
    const auto now = SteadyClock::now();
    if (std::chrono::duration<double>(now - last_active_).count() < t_.silence_check) return {true, "недавняя активность"};
    const double wall = std::chrono::duration<double>(now - cpu_baseline_time_).count();
    const auto ticks = tree_cpu_ticks(pid_);
    if (!ticks) return {false, "нет доступа"};
    const std::uint64_t before = cpu_baseline_;
    cpu_baseline_ = *ticks;
    cpu_baseline_time_ = now;
    if (*ticks < before) {
      // A process of the tree ended and its parent has not collected it yet:
      // its time left the count. The tree is changing, not hung.
      last_cpu_verdict_ = Activity{true, "завершился дочерний процесс", true};
    } else if (*ticks > before) {
      const double used = static_cast<double>(*ticks - before) / static_cast<double>(clock_ticks_per_second());
      const long percent = wall > 0 ? std::lround(used / wall * 100) : 0;
      last_cpu_verdict_ = Activity{true, "CPU " + std::to_string(percent) + "%", true};
    } else {
      last_cpu_verdict_ = Activity{false, "завис", false};
    }
    return *last_cpu_verdict_;
  }

  std::string time_left_part() const {
    if (!limit_) return {};
    return " | До таймаута: " + duration_text(*limit_ - since(start_));
  }

  void write_answer(const std::string& answer) {
    if (stdin_closed_) return;
    const std::string data = answer + "\n";
    const ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EPIPE || errno == EBADF) {
        // The child closed its input: no more answers, but its output is still read.
        stdin_closed_ = true;
        ::close(in_fd_);
        in_fd_ = -1;
      }
      return;  // EAGAIN: the child does not read now; the answer is dropped, never waited for
    }
    routing_.say("INFO", "  [AUTO] Автоматический ответ: " + answer);
  }

  void scan_for_prompt(std::string_view text) {
    const auto match = match_prompt(text);
    if (match && match->answer) {
      print_block();  // the lines up to the prompt come before the answer's message
      write_answer(*match->answer);
      answered_ = true;
    }
  }

  // A line as shown and logged (output_line), as a view of the line itself
  // where nothing needs mending.
  std::string_view shown_line(std::string_view raw) {
    const std::size_t last = raw.find_last_not_of(ASCII_WHITESPACE);
    if (last == std::string_view::npos) return {};
    raw = raw.substr(0, last + 1);
    if (is_valid_utf8(raw)) return raw;
    return mended_.emplace_back(output_line(raw));
  }

  void take_line(std::string_view raw) {
    // Prompts are matched only in output since the last answer.
    const std::size_t from = std::min(answer_pos_, raw.size());
    answer_pos_ = 0;
    const std::string_view line = shown_line(raw);
    if (!line.empty()) block_.push_back(line);
    answered_ = false;
    scan_for_prompt(raw.substr(from));
  }

  // The lines of one read go to the log together.
  void print_block() {
    if (block_.empty()) return;
    const auto now = SteadyClock::now();
    last_active_ = last_output_ = now;
    universal_print_lines(block_, {"raw", "INFO"});
    block_.clear();
    if (limit_ && since(last_status_) > t_.status_interval) {
      last_status_ = now;
      const Activity a = check_activity();
      routing_.say("DEBUG", status_prefix() + (a.active ? "АКТИВЕН (" + a.text + ")" : std::string("ОЖИДАНИЕ")) +
                                " | Время работы: " + duration_text(since(start_)) +
                                " | Последняя активность: " + duration_text(since(last_active_)) + " назад" +
                                time_left_part());
    }
  }

  // Splits what one read brought into lines; "\n", "\r" and "\r\n" each end
  // one. Lines are views of the read itself; only a line begun in an earlier
  // read, and one that needs mending, are copied.
  void take_chunk(const char* data, std::size_t size) {
    std::size_t start = 0;
    if (after_cr_ && size > 0 && data[0] == '\n') start = 1;  // "\r\n" split between two reads
    after_cr_ = false;
    for (std::size_t i = start; i < size; ++i) {
      const char c = data[i];
      if (c != '\n' && c != '\r') continue;
      std::string_view raw(data + start, i - start);
      if (!partial_.empty()) {
        joined_.swap(partial_);
        partial_.clear();
        joined_.append(raw);
        raw = joined_;
      }
      partial_scanned_ = false;
      take_line(raw);
      if (c == '\r') {
        if (i + 1 < size && data[i + 1] == '\n')
          ++i;
        else if (i + 1 == size)
          after_cr_ = true;
      }
      start = i + 1;
    }
    if (start < size) {
      partial_.append(data + start, size - start);
      partial_scanned_ = false;
    }
    print_block();
    mended_.clear();
    joined_.clear();
  }

  // Reads what is there; false when the read failed.
  bool read_output(bool& got) {
    char buf[65536];
    std::size_t total = 0;
    while (total < (1u << 20)) {  // leave room for the checks of the pass
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        got = true;
        total += static_cast<std::size_t>(n);
        take_chunk(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        eof_ = true;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    return true;
  }

  void silence_watchdog() {
    const double silent = since(last_output_);
    if (silent <= t_.silence_check || since(last_check_) < t_.check_interval) return;
    last_check_ = SteadyClock::now();
    const Activity a = check_activity();
    if (a.ended) return;  // a child that has just exited is reaped by the loop, not killed as hung
    const bool report = silent > t_.silence_report && since(last_status_) >= t_.status_interval;
    if (a.active) {
      // Only new CPU time renews the activity; "recent" must not keep itself alive.
      if (a.fresh) last_active_ = SteadyClock::now();
      if (report) {
        last_status_ = SteadyClock::now();
        routing_.say("INFO", status_prefix() + "АКТИВЕН (" + a.text + ") | Время работы: " + duration_text(since(start_)) +
                                 " | Без вывода: " + duration_text(silent) + time_left_part());
      }
    } else if (silent > t_.silence_kill) {
      routing_.say("ERROR", status_prefix() + "ЗАВИС | Время работы: " + duration_text(since(start_)) +
                                " | Без активности: " + duration_text(silent) + " | Завершаем процесс");
      killed_ = true;
    } else if (report) {
      last_status_ = SteadyClock::now();
      routing_.say("WARNING", status_prefix() + "НЕТ АКТИВНОСТИ | Время работы: " + duration_text(since(start_)) +
                                  " | Без активности: " + duration_text(silent) +
                                  " | Осталось до завершения: " + duration_text(t_.silence_kill - silent) +
                                  time_left_part());
    }
  }

  int watch() {
    for (;;) {
      if (get_cancel_operation()) {
        say_cancelled();
        end_tree(true);
        return -1;
      }
      if (limit_ && since(start_) > *limit_) {
        const Activity a = check_activity();
        if (a.ended) {
          // Exited at the limit: its end and its last output are taken below.
        } else if (a.active) {
          routing_.say("INFO", status_prefix() + "АКТИВЕН (" + a.text + ") | Время работы: " +
                                   duration_text(since(start_)) + " | Без активности: " +
                                   duration_text(since(last_active_)) + " | Продлеваем таймаут на 5 минут");
          *limit_ += t_.timeout_extension;
          if (a.fresh) last_active_ = SteadyClock::now();
        } else {
          routing_.say("ERROR", status_prefix() + "ЗАВИС | Время работы: " + duration_text(since(start_)) +
                                    " | Без активности: " + duration_text(since(last_active_)) + " | Завершаем процесс");
          end_tree(false);
          return -1;
        }
      }

      pollfd fds[2];
      nfds_t n = 0;
      if (!eof_) fds[n++] = {out_fd_, POLLIN, 0};
      if (pid_fd_ >= 0 && !reaped_) fds[n++] = {pid_fd_, POLLIN, 0};
      const int wait_ms = std::max(1, static_cast<int>(t_.pass * 1000));
      if (n > 0)
        ::poll(fds, n, wait_ms);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));

      bool got = false;
      if (!eof_ && !read_output(got)) break;  // a failed read ends the watching
      if (got) {
        last_data_ = SteadyClock::now();
        continue;
      }
      // An unfinished last line (a prompt waiting for its answer) is examined once
      // the output has been quiet for a moment.
      if (!partial_.empty() && !partial_scanned_ && since(last_data_) >= t_.prompt_quiet) {
        partial_scanned_ = true;
        const std::size_t from = std::min(answer_pos_, partial_.size());
        answered_ = false;
        scan_for_prompt(std::string_view(partial_).substr(from));
        if (answered_) answer_pos_ = partial_.size();
      }
      silence_watchdog();
      if (killed_) {
        end_tree(false);
        return -1;
      }
      if (child_exited()) {
        // What it wrote between the read above and its exit is still in the pipe.
        bool more = false;
        if (!eof_ && !read_output(more)) break;
        if (!more) break;
        last_data_ = SteadyClock::now();
      }
    }
    if (!reaped_) {
      const bool ended = limit_ ? wait_exit(std::max(t_.final_wait_min, *limit_ - since(start_)))
                                : wait_exit(1e12);
      if (!ended) {
        routing_.say("ERROR", "Процесс не завершился в ожидаемое время, завершаем принудительно...");
        end_tree(false);
        return -1;
      }
    }
    if (!partial_.empty()) {
      std::string rest;
      rest.swap(partial_);
      answer_pos_ = std::min(answer_pos_, rest.size());
      const std::string line = output_line(rest);
      // A child killed in the middle of a line left a fragment, not a line of
      // its output: it stays out of RAW, where it would read as a message of
      // apt or dpkg, and is kept in the analysis log only.
      if (!line.empty()) universal_print(line, {WIFSIGNALED(status_) ? "analysis" : "raw", "INFO"});
    }
    const int code = exit_code_of(status_);
    if (to_lower_ascii(text_).find("winetricks") != std::string::npos) end_wine_processes();
    if (code != 0) routing_.say("ERROR", "Процесс " + name_ + " завершен с ошибкой (код: " + std::to_string(code) + ")");
    return code;
  }

  // Wine processes a winetricks run leaves behind: those of the real user, or
  // without one only those of this program's own process tree.
  void end_wine_processes() {
    routing_.say("INFO", "Проверка и завершение оставшихся Wine процессов...");
    if (const auto user = get_real_user()) {
      std::string pattern;
      for (const char* name : WINE_PROCESS_NAMES) pattern += (pattern.empty() ? "" : "|") + std::string(name);
      run_quietly({"pkill", "-9", "-x", "-u", *user, pattern}, t_.cleanup_limit);
      return;
    }
    for (const auto& p : list_descendants(::getpid()))
      for (const char* name : WINE_PROCESS_NAMES)
        if (p.name == name) ::kill(p.pid, SIGKILL);
  }

  UniversalProcessRunner& runner_;
  const WatchdogTimings t_;
  const std::vector<std::string>& command_;
  const RunOptions& options_;
  const Routing routing_;
  const std::string text_;
  const std::string name_;

  pid_t pid_ = -1;
  int pid_fd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool eof_ = false;
  bool stdin_closed_ = false;
  bool killed_ = false;

  std::optional<double> limit_;
  SteadyClock::time_point start_ = SteadyClock::now();
  SteadyClock::time_point last_active_, last_output_, last_status_, last_data_, last_check_;
  std::uint64_t cpu_baseline_ = 0;
  SteadyClock::time_point cpu_baseline_time_;
  std::optional<Activity> last_cpu_verdict_;

  std::string partial_;
  bool partial_scanned_ = false;
  std::vector<std::string_view> block_;  // lines of the current read, not yet printed
  std::deque<std::string> mended_;       // lines of the current read that needed mending
  std::string joined_;                   // the current read's first line, begun in an earlier read
  bool after_cr_ = false;
  std::size_t answer_pos_ = 0;  // in the current line, where output after the last answer starts
  bool answered_ = false;
};

UniversalProcessRunner::UniversalProcessRunner(GuiLogCallback gui_log_callback)
    : gui_log_callback_(std::move(gui_log_callback)) {}

int UniversalProcessRunner::run_process(const std::vector<std::string>& command, const RunOptions& options) {
  ignore_sigpipe_once();
  bool expected = false;
  if (!is_running_.compare_exchange_strong(expected, true)) {
    Routing(options.channels).say("WARNING", "Предупреждение: процесс уже выполняется");
    return -1;
  }
  struct Idle {
    std::atomic<bool>& flag;
    ~Idle() { flag.store(false); }
  } idle{is_running_};
  auto mark = track_class_activity("UniversalProcessRunner", "run_process");
  try {
    WatchedChild run(*this, command, options);
    return run.run();
  } catch (...) {
    return -1;
  }
}

std::vector<RunningProcessInfo> UniversalProcessRunner::get_running_processes() {
  std::map<pid_t, RegistryEntry> entries;
  {
    std::lock_guard lock(mutex_);
    for (auto it = running_processes_.begin(); it != running_processes_.end();) {
      if (process_exited(it->first))
        it = running_processes_.erase(it);
      else
        ++it;
    }
    entries = running_processes_;
  }
  struct Sample {
    pid_t pid;
    pid_t parent;
    std::uint64_t ticks;
  };
  std::vector<Sample> first;
  std::map<pid_t, std::vector<ProcStat>> descendants;
  for (const auto& [pid, entry] : entries) {
    if (auto st = read_proc_stat(pid)) first.push_back({pid, 0, st->cpu_ticks});
    descendants[pid] = list_descendants(pid);
    for (const auto& d : descendants[pid]) first.push_back({d.pid, pid, d.cpu_ticks});
  }
  constexpr double SAMPLE = 0.1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto cpu_of = [&](pid_t pid, std::uint64_t now_ticks) {
    for (const auto& s : first)
      if (s.pid == pid && now_ticks >= s.ticks)
        return static_cast<double>(now_ticks - s.ticks) / static_cast<double>(clock_ticks_per_second()) / SAMPLE * 100;
    return 0.0;
  };
  auto first_words = [](pid_t pid) {
    const auto words = read_cmdline(pid);
    return join(std::span(words).first(std::min<std::size_t>(words.size(), 3)), " ");
  };

  std::vector<RunningProcessInfo> out;
  for (const auto& [pid, entry] : entries) {
    const auto st = read_proc_stat(pid);
    if (!st || st->state == 'Z') continue;
    RunningProcessInfo info;
    info.pid = pid;
    info.name = st->name;
    info.cpu = cpu_of(pid, st->cpu_ticks);
    info.memory = static_cast<double>(st->rss_bytes) / 1048576.0;
    info.cmdline = first_words(pid);
    if (info.cmdline.empty()) info.cmdline = entry.command;
    info.process_type = entry.process_type;
    info.start_time = entry.start_time;
    for (const auto& d : descendants[pid]) {
      const auto ds = read_proc_stat(d.pid);
      if (!ds || ds->state == 'Z') continue;
      ChildProcessInfo child;
      child.pid = d.pid;
      child.name = ds->name;
      child.cpu = cpu_of(d.pid, ds->cpu_ticks);
      child.memory = static_cast<double>(ds->rss_bytes) / 1048576.0;
      child.cmdline = first_words(d.pid);
      if (child.cmdline.empty()) child.cmdline = ds->name;
      child.parent_pid = pid;
      info.children.push_back(std::move(child));
    }
    out.push_back(std::move(info));
  }
  return out;
}

void UniversalProcessRunner::set_gui_log_callback(GuiLogCallback callback) {
  std::lock_guard lock(mutex_);
  gui_log_callback_ = std::move(callback);
}

UniversalProcessRunner::GuiLogCallback UniversalProcessRunner::gui_log_callback() const {
  std::lock_guard lock(mutex_);
  return gui_log_callback_;
}

void UniversalProcessRunner::set_dual_logger(std::shared_ptr<DualStreamLogger> logger) {
  std::lock_guard lock(mutex_);
  dual_logger_ = std::move(logger);
}

std::shared_ptr<DualStreamLogger> UniversalProcessRunner::dual_logger() const {
  std::lock_guard lock(mutex_);
  return dual_logger_;
}

UniversalProcessRunner& get_global_universal_runner() {
  static UniversalProcessRunner* runner = new UniversalProcessRunner;  // lives until exit
  return *runner;
}

void terminate_process(pid_t pid, double timeout) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto start = SteadyClock::now();
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return;
    if (r < 0) {  // cannot be waited for: make sure it ends
      ::kill(pid, SIGKILL);
      return;
    }
    if (since(start) >= timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

void cleanup_temp_dirs(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
}

bool uses_reduced_environment(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  const std::string first = command[0].substr(0, command[0].find(' '));
  return std::any_of(std::begin(REDUCED_ENV_TOOLS), std::end(REDUCED_ENV_TOOLS),
                     [&](const char* tool) { return first == tool; });
}

std::map<std::string, std::string> build_reduced_environment(const std::map<std::string, std::string>& program_env) {
  std::map<std::string, std::string> env;
  if (auto it = program_env.find("PATH"); it != program_env.end())
    env["PATH"] = it->second.empty() ? DEFAULT_PROGRAM_PATH : it->second;
  for (const char* name : REDUCED_ENV_KEEP)
    if (auto it = program_env.find(name); it != program_env.end()) env[name] = it->second;
  env["DEBIAN_FRONTEND"] = "noninteractive";
  env["DEBIAN_PRIORITY"] = "critical";
  env["APT_LISTCHANGES_FRONTEND"] = "none";
  env["TMPDIR"] = "/var/tmp";
  return env;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace qvt
