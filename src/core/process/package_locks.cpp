/*
 * Walks the configured lock files in order, asks `fuser` who holds each one, removes a file that
 * is free and handles the holders of the others by policy. Under ask_to_end, holders with dpkg
 * among them are polled until a deadline shared by the whole release, and others are signalled;
 * leave_alone goes straight to the pauses. A dpkg run that outlasts the deadline is kept in a
 * mutex-guarded global, which later releases check before they wait. Only such a run fills
 * busy_dpkg and ends the release early.
 */
#include "core/process/package_locks.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base/slots.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/proc_info.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {

// dpkg's own locks come first, so a dpkg that outlasts the wait on one of them ends the release
// before apt's two files are looked at.
const std::vector<std::string> PACKAGE_LOCK_FILES = {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock",
                                                     "/var/cache/apt/archives/lock", "/var/lib/apt/lists/lock"};

namespace {

// The check for empty is needed because all_of is true for an empty range; the unsigned char
// parameter keeps isdigit defined for bytes above 127.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string join_pids(const std::vector<pid_t>& pids) {
  std::vector<std::string> texts;
  for (pid_t p : pids) texts.push_back(std::to_string(p));
  return join(texts, ", ");
}

// lstat looks at the entry itself, so a dangling symbolic link counts as present. An entry that
// cannot be examined counts as absent and is skipped.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Logs a signal only when kill accepted it; a holder that has ended meanwhile is passed over
// silently.
void signal_all(const std::string&, const std::vector<pid_t>& pids, int sig, const char* name) {
  for (pid_t pid : pids) {
    if (::kill(pid, sig) == 0)
      log_warning(std::string("[PKG_LOCK] ") + name + " -> PID " + std::to_string(pid));
  }
}

// A process told apart from a later one that gets the same id: its start
// time (field 22 of /proc/<pid>/stat, after the name in brackets).
struct LockHolderRun {
  pid_t pid = 0;
  // Kept as text, since it is only compared for equality.
  std::string started;
  bool operator==(const LockHolderRun&) const = default;
};

std::optional<LockHolderRun> lock_holder_run(pid_t pid) {
  const auto stat = read_proc_file(pid, "stat");
  if (!stat) return std::nullopt;
  // The name may hold brackets and blanks, so counting starts after the last ')'. In "812 (dpkg) S
  // 1 ..." the first word read is then S, field 3, which is why the loop starts at 3 and its
  // counter equals the field number.
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return LockHolderRun{pid, field};
  return std::nullopt;
}

// The dpkg run that outlasted a wait: later releases do not wait for it again.
std::mutex BUSY_DPKG_MUTEX;
// Holds one run at most; a newer one replaces it. Guarded by BUSY_DPKG_MUTEX.
std::optional<LockHolderRun> BUSY_DPKG_RUN;

// Both id and start time must match: if PID 812 started at 5000 is remembered, a later PID 812
// started at 9000 gets its own wait. A process whose stat cannot be read counts as not remembered.
bool is_remembered_busy(pid_t dpkg) {
  const auto run = lock_holder_run(dpkg);
  std::lock_guard lock(BUSY_DPKG_MUTEX);
  return run && BUSY_DPKG_RUN && *BUSY_DPKG_RUN == *run;
}

// If the process has gone by now, the run read here is empty and whatever was remembered before is
// cleared.
void remember_busy(pid_t dpkg) {
  const auto run = lock_holder_run(dpkg);
  std::lock_guard lock(BUSY_DPKG_MUTEX);
  BUSY_DPKG_RUN = run;
}

std::string holder_command_line(pid_t pid) {
  const std::string text = join(read_cmdline(pid), " ");
  return text.empty() ? std::string("?") : text;
}

// What the operator is told about a dpkg run that keeps the locks: which
// process, what it runs (and what started it), and what to do.
void report_busy_dpkg(pid_t dpkg, const std::vector<pid_t>& holders, const std::string& how_long) {
  std::string started_by;
  // The first holder other than dpkg is named as the one that started it; when dpkg is the sole
  // holder, that part of the message stays out.
  for (pid_t holder : holders)
    if (holder != dpkg) {
      started_by = "; запущен из PID " + std::to_string(holder) + ": " + holder_command_line(holder);
      break;
    }
  log_error("[PKG_LOCK] dpkg (PID " + std::to_string(dpkg) + ": " + holder_command_line(dpkg) + started_by +
            ") держит блокировки apt/dpkg " + how_long +
            " — команда не запущена. Дождитесь окончания этого dpkg и повторите установку; если он завис, "
            "завершите его (kill " + std::to_string(dpkg) + ") и выполните dpkg --configure -a");
}

}  // namespace

void forget_busy_dpkg_for_tests() {
  std::lock_guard lock(BUSY_DPKG_MUTEX);
  BUSY_DPKG_RUN.reset();
}

std::optional<std::vector<pid_t>> find_lock_holders(const std::string& lock_file, std::chrono::milliseconds timeout) {
  auto run = ChildProcess::run({"fuser", lock_file}, timeout);
  if (!run.exited()) return std::nullopt;  // no fuser, or it hung: unknown
  // fuser prints the file name and access letters on stderr, the ids on stdout.
  std::vector<pid_t> holders;
  std::istringstream tokens(run.out);
  std::string token;
  while (tokens >> token)
    if (all_digits(token)) holders.push_back(static_cast<pid_t>(std::stol(token)));
  if (run.exit_code == 0 && !holders.empty()) {
    const pid_t self = ::getpid(), parent = ::getppid();
    // Filtering here keeps both ids out of every later step: the search for dpkg, the signals and
    // the messages.
    std::erase_if(holders, [&](pid_t p) { return p == self || p == parent; });
    return holders;
  }
  // stderr is tested only for exit code 1, because a successful query prints the file name there.
  // Exit code 0 without a single id falls through to unknown.
  if (run.exit_code == 1 && run.out.find_first_not_of(" \t\n") == std::string::npos &&
      run.err.find_first_not_of(" \t\n") == std::string::npos)
    return std::vector<pid_t>{};
  return std::nullopt;
}

std::optional<pid_t> find_dpkg_at_work(const std::vector<pid_t>& holders) {
  for (pid_t holder : holders) {
    const auto stat = read_proc_stat(holder);
    if (!stat) continue;
    if (stat->name == "dpkg") return holder;
    // The search covers the holder's process group as well as its children. A zombie dpkg has
    // finished its work and holds no lock, so it is not worth waiting for.
    for (const auto& below : list_descendants(holder))
      if (below.name == "dpkg" && below.state != 'Z') return below.pid;
  }
  return std::nullopt;
}

// An empty result means only that no dpkg run forbids the command. A lock that could not be freed
// is logged and the next file is tried.
PackageLockRelease _ensure_package_manager_ready_before_run(const PackageLockSettings& settings) {
  if (!is_linux()) return {};
  const bool root = settings.is_root ? settings.is_root() : ::geteuid() == 0;
  if (!root) {
    log_warning(settings.not_root_warning);
    return {};
  }
  const bool signal_holders = settings.holders == LockHolderPolicy::ask_to_end;
  auto pause = [&](std::chrono::milliseconds wait) {
    if (settings.sleep)
      settings.sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  };
  using Clock = std::chrono::steady_clock;
  auto now = [&] { return settings.clock ? settings.clock() : Clock::now(); };
  // One limit for the whole release: dpkg holds several lock files at once.
  const Clock::time_point deadline = now() + settings.dpkg_wait;
  // Time spent on earlier files counts too: with a five-minute limit, a second file reached after
  // four minutes has one minute left. Clamped at zero so that a passed deadline never gives a
  // negative pause.
  auto time_left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
  };
  for (const auto& path : settings.lock_files) {
    if (!file_exists(path)) continue;
    auto holders = find_lock_holders(path, settings.query_timeout);
    if (!holders) continue;  // cannot tell who holds it: leave it alone
    if (holders->empty()) {
      if (::unlink(path.c_str()) == 0) log_info("[PKG_LOCK] Удален stale lock: " + path);
      continue;
    }
    log_warning("[PKG_LOCK] " + path + " удерживается PID: " + join_pids(*holders));
    if (signal_holders) {
      if (const auto dpkg = find_dpkg_at_work(*holders)) {
        if (is_remembered_busy(*dpkg)) {
          report_busy_dpkg(*dpkg, *holders, "дольше срока ожидания (уже ждали его раньше, повторно не ждём)");
          return {dpkg};
        }
        log_warning("[PKG_LOCK] Работает dpkg (PID " + std::to_string(*dpkg) +
                    ") — не прерываем его, ждём освобождения " + path + " (не дольше " +
                    format_duration(std::chrono::duration<double>(time_left()).count()) + ")");
        std::optional<std::vector<pid_t>> left = holders;
        // Ends when the lock is free, when `fuser` can no longer tell, or when time is up. With no
        // time left at the start the body is skipped and the first list of holders is judged
        // below.
        while (left && !left->empty() && time_left().count() > 0) {
          // The last pause is cut to what remains: with 300 ms left and a poll of 1000 ms it lasts
          // 300 ms.
          pause(std::min(settings.dpkg_poll, time_left()));
          left = find_lock_holders(path, settings.query_timeout);
        }
        if (left && left->empty()) {
          ::unlink(path.c_str());
          log_info("[PKG_LOCK] Lock освобожден: " + path);
          continue;
        }
        if (left) {
          // Searched again among the present holders, because a front-end may have started another
          // dpkg during the wait; the one at work now is remembered and reported.
          if (const auto still = find_dpkg_at_work(*left)) {
            remember_busy(*still);
            report_busy_dpkg(*still, *left,
                             "дольше " + format_duration(std::chrono::duration<double>(settings.dpkg_wait).count()));
            return {still};
          }
        }
        // Reached when the holders are unknown or no dpkg is found among them any more. They get
        // no signal in this pass.
        log_error("[PKG_LOCK] Не удалось освободить " + path + "; держат PID: " +
                  (left ? join_pids(*left) : std::string("неизвестно")) + " (dpkg не завершился, не прерываем его)");
        continue;
      }
      signal_all(path, *holders, SIGTERM, "SIGTERM");
    }
    pause(settings.after_term);
    // A fresh query limits SIGKILL to current holders, so a process that let go after SIGTERM is
    // spared.
    if (signal_holders)
      if (auto left = find_lock_holders(path, settings.query_timeout); left && !left->empty())
        signal_all(path, *left, SIGKILL, "SIGKILL");
    pause(settings.after_kill);
    auto left = find_lock_holders(path, settings.query_timeout);
    // An unknown answer takes the error branch: the file is removed only on a definite empty list.
    if (left && left->empty()) {
      ::unlink(path.c_str());
      log_info("[PKG_LOCK] Lock освобожден: " + path);
    } else {
      log_error("[PKG_LOCK] Не удалось освободить " + path + "; держат PID: " +
                (left ? join_pids(*left) : std::string("неизвестно")));
    }
  }
  return {};
}

}  // namespace qvt
