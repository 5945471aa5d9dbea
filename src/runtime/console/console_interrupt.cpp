#include "runtime/console/console_interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/base/error_text.h"
#include "core/base/program_stop.h"
#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/package_command.h"
#include "core/process/proc_info.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

void on_console_interrupt(int) { request_program_stop(); }

// The writing end of the running watcher's pipe for SIGINT and SIGHUP; -1 without one.
std::atomic<int> INTERRUPT_WAKE_FD{-1};
std::atomic<int> HANGUP_WAKE_FD{-1};
constexpr char SIGNALLED = 's';
constexpr char QUIT = 'q';

std::atomic<int>& wake_fd_of(int signal) { return signal == SIGHUP ? HANGUP_WAKE_FD : INTERRUPT_WAKE_FD; }

void on_watched_signal(int signal) {
  const int saved = errno;
  if (signal == SIGINT) request_program_stop();
  if (const int fd = wake_fd_of(signal).load(); fd >= 0) (void)!::write(fd, &SIGNALLED, 1);
  errno = saved;
}

// `handler` for `signal`, with restarted calls; true when it took the place
// of the disposition kept in `previous`.
bool install_handler(int signal, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal, &action, previous) == 0;
}

// Ends the process by `signal` with its default action.
[[noreturn]] void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

// No cancel: the package command goes on without the program, as it would
// have when the signal had simply ended it.
[[noreturn]] void end_for_closed_terminal() {
  universal_print(closed_terminal_line(running_package_commands()), {"analysis", "WARNING", false});
  if (auto logger = get_global_dual_logger()) logger->stop_file_logging(true);
  end_by_signal(SIGHUP);
}

// apt-get, apt or dpkg, called by any path.
bool is_package_command(std::vector<std::string> words) {
  if (words.empty()) return false;
  words.front() = std::filesystem::path(words.front()).filename().string();
  if (words.size() > 1 && words.front() == "sudo") words[1] = std::filesystem::path(words[1]).filename().string();
  return _is_package_manager_command(words);
}

}  // namespace

void end_for_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    universal_print("[WARNING] Программа остановлена пользователем (Ctrl+C)", {"analysis", "WARNING", true});
    universal_print("\n[STOP] Остановлено пользователем");
    try {
      if (auto logger = get_global_dual_logger()) logger->stop_file_logging(true);
    } catch (...) {
      universal_print("[DUAL_STREAM] WARNING: Ошибка остановки: " + error_text(std::current_exception()),
                      {"analysis", "WARNING"});
    }
    universal_print("[INFO] Программа завершена", {"analysis", "INFO", true});
    // Not fflush(nullptr): that waits for standard input, which the check
    // may be reading on another thread.
    std::fflush(stdout);
    std::fflush(stderr);
    end_by_signal(SIGINT);
  });
  for (;;) ::pause();
}

SignalWatcher::SignalWatcher(int signal, const char* thread_name, void (*act)()) : signal_(signal) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  try {
    watcher_ = start_named_thread(thread_name, [fd = wake_[0], act] {
      char what = 0;
      ssize_t n = 0;
      while ((n = ::read(fd, &what, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1 && what == SIGNALLED) act();
    });
  } catch (const std::exception&) {
    return;
  }
  wake_fd_of(signal).store(wake_[1]);
  installed_ = install_handler(signal, on_watched_signal, &previous_);
}

SignalWatcher::~SignalWatcher() {
  if (installed_) ::sigaction(signal_, &previous_, nullptr);
  wake_fd_of(signal_).store(-1);
  if (watcher_.joinable()) {
    (void)!::write(wake_[1], &QUIT, 1);
    watcher_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

ConsoleCheckInterruptScope::ConsoleCheckInterruptScope()
    : watcher_(SIGINT, "ConsoleCheckInterruptWatcher", end_for_interrupt) {}

ConsoleInterruptScope::ConsoleInterruptScope() {
  // Restarted calls keep the waits of the running step intact; the step ends
  // through the cancel flag instead.
  installed_ = install_handler(SIGINT, on_console_interrupt, &previous_);
}

ConsoleInterruptScope::~ConsoleInterruptScope() {
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
}

std::string closed_terminal_line(const std::vector<std::pair<pid_t, std::string>>& commands) {
  std::string line = "[STOP] Терминал закрыт (SIGHUP) — программа завершается";
  if (commands.empty()) return line;
  std::vector<std::string> named;
  for (const auto& [pid, command] : commands) named.push_back(command + " (PID " + std::to_string(pid) + ")");
  return line + "; команда пакетов продолжает работу: " + join(named, "; ");
}

std::vector<std::pair<pid_t, std::string>> running_package_commands() {
  std::vector<ProcStat> descendants = list_descendants(::getpid());
  std::sort(descendants.begin(), descendants.end(), [](const ProcStat& a, const ProcStat& b) { return a.pid < b.pid; });
  std::set<pid_t> package;
  std::vector<std::pair<ProcStat, std::vector<std::string>>> found;
  for (const auto& d : descendants) {
    if (d.state == 'Z') continue;
    auto words = read_cmdline(d.pid);
    if (!is_package_command(words)) continue;
    package.insert(d.pid);
    found.emplace_back(d, std::move(words));
  }
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& [stat, words] : found)
    if (!package.count(stat.ppid)) out.emplace_back(stat.pid, join(words, " "));
  return out;
}

ConsoleHangupScope::ConsoleHangupScope() {
  // Started under nohup, the program keeps running when the terminal closes.
  struct sigaction now {};
  if (::sigaction(SIGHUP, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) return;
  watcher_.emplace(SIGHUP, "ConsoleHangupWatcher", end_for_closed_terminal);
}

}  // namespace qvt
