/*
 * Finds Wine processes by walking the process list, waits for them to go away and signals those
 * that stay, first with SIGTERM and then with SIGKILL. A candidate passes two tests, one for being
 * Wine and one for its scope; listing and signalling use different scopes, so a process can be
 * waited for without being one that may be killed. Each round reads the process list again instead
 * of reusing pids from the round before. Processes that a caller names go through the same ask,
 * wait and kill sequence, but are found with pgrep instead of the Wine test.
 */
#include "handlers/wine/wine_processes.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/proc_info.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"

namespace qvt {

// Debian ships the server as wineserver32/wineserver64 behind a wineserver script.
const std::vector<std::string> WINE_EXECUTABLE_NAMES = {"wine",         "wine64",   "wineserver",     "wineserver32",
                                                        "wineserver64", "wineboot", "wine-preloader", "wine64-preloader"};

bool is_wine_executable(const std::string& name) {
  return std::find(WINE_EXECUTABLE_NAMES.begin(), WINE_EXECUTABLE_NAMES.end(), name) != WINE_EXECUTABLE_NAMES.end();
}

namespace {

// Both scopes and the pgrep search test this first, so a match by user or by name cannot make the
// program signal itself or its parent.
bool is_protected(pid_t pid) { return pid == ::getpid() || pid == ::getppid(); }

// The kernel exposes the variables as NUL-separated NAME=value entries, hence the '\0' delimiter.
// 11 is the length of "WINEPREFIX=", so "WINEPREFIX=/srv/p" gives "/srv/p"; a variable that is set
// but empty gives an empty string, not "default".
std::string read_wineprefix(pid_t pid) {
  const auto content = read_proc_file(pid, "environ");
  if (!content) return "unknown";
  std::istringstream vars(*content);
  std::string var;
  while (std::getline(vars, var, '\0'))
    if (var.rfind("WINEPREFIX=", 0) == 0) return var.substr(11);
  return "default";
}

// The owner of a /proc/<pid> folder stands for the user of that process, so one stat is enough. A
// process that has already gone gives nullopt, which matches no user.
std::optional<uid_t> process_uid(pid_t pid) {
  struct stat st;
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// A snapshot: callers take it once per scan and pass it down, so the descendants are not listed
// again for each pid.
std::set<pid_t> own_tree() {
  std::set<pid_t> tree;
  for (const auto& p : list_descendants(::getpid())) tree.insert(p.pid);
  return tree;
}

// The real user's processes, or (without one) this program's own tree.
bool in_signal_scope(pid_t pid, const std::set<pid_t>& tree) {
  if (is_protected(pid)) return false;
  // Failing the user test is not a refusal. Control falls through to the tree test, so a child of
  // this program that runs under another uid is still in scope.
  if (auto user = get_real_user_account()) {
    auto uid = process_uid(pid);
    if (uid && *uid == user->uid) return true;
  }
  return tree.count(pid) > 0;
}

// Whose Wine processes are waited for: the real user's, else those of this
// program's own user, and this program's tree.
bool in_listing_scope(pid_t pid, const std::set<pid_t>& tree) {
  if (is_protected(pid)) return false;
  const auto user = get_real_user_account();
  // This fallback makes listing wider than signalling. Without a real user, a wineserver of the
  // same uid started elsewhere is waited for, but in_signal_scope accepts it only if it is in the
  // tree.
  const uid_t owner = user ? user->uid : ::getuid();
  const auto uid = process_uid(pid);
  return (uid && *uid == owner) || tree.count(pid) > 0;
}

// The file name of the process's executable; empty when unreadable.
std::string executable_name(pid_t pid) {
  char target[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target));
  if (n <= 0) return "";
  std::string path(target, static_cast<std::size_t>(n));
  // Linux appends this mark when the file was removed or replaced while the process runs, as in a
  // package upgrade. Without the cut, "/usr/bin/wineserver64 (deleted)" would not match
  // "wineserver64".
  constexpr std::string_view DELETED = " (deleted)";
  if (path.size() > DELETED.size() && path.compare(path.size() - DELETED.size(), DELETED.size(), DELETED) == 0)
    path.resize(path.size() - DELETED.size());
  return path.substr(path.rfind('/') + 1);
}

// The process name covers Wine's scripts, which keep their own name; the
// executable covers the Windows programs the loader runs, whose process name is
// the program's, and names longer than the kernel's 15 bytes.
bool is_wine_process(const ProcStat& p) { return is_wine_executable(p.name) || is_wine_executable(executable_name(p.pid)); }

std::vector<pid_t> endable_wine_processes() {
  const auto tree = own_tree();
  std::vector<pid_t> pids;
  for (const auto& p : list_processes())
    if (is_wine_process(p) && in_signal_scope(p.pid, tree)) pids.push_back(p.pid);
  return pids;
}

// Runs a short command and returns its standard output; empty on any failure.
std::string run_quietly(const std::vector<std::string>& argv, std::chrono::seconds limit, int* exit_code = nullptr) {
  auto run = ChildProcess::run(argv, limit);
  if (!run.exited()) return "";
  // Written only when the command exited; otherwise the caller's variable keeps its old value.
  if (exit_code) *exit_code = run.exit_code;
  return run.out;
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

std::vector<WineProcessEntry> _check_wine_processes_running() {
  std::vector<WineProcessEntry> entries;
  try {
    const auto tree = own_tree();
    for (const auto& p : list_processes()) {
      // A zombie has already ended and stays listed only until its parent reaps it; counting it
      // would keep the waiting loops busy for nothing.
      if (p.state == 'Z' || !is_wine_process(p) || !in_listing_scope(p.pid, tree)) continue;
      std::string cmdline = join(read_cmdline(p.pid), " ");
      // The process may end while its command line is being read; such an entry is dropped.
      if (process_exited(p.pid)) continue;
      entries.push_back({p.pid, p.name, cmdline, read_wineprefix(p.pid)});
    }
  } catch (...) {
  }
  return entries;
}

// Applies the tests of endable_wine_processes to one pid, read afresh, so a reused pid is judged
// by the process that holds it now.
bool may_end_wine_process(pid_t pid) {
  auto stat = read_proc_stat(pid);
  return stat && is_wine_process(*stat) && in_signal_scope(pid, own_tree());
}

bool _wait_for_all_processes_terminated(double max_wait, double check_interval) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (elapsed() < max_wait) {
    if (_check_wine_processes_running().empty()) return true;
    sleep_seconds(check_interval);
  }
  // Catches processes that ended during the last sleep, and is the only check when max_wait is
  // zero or less.
  auto left = _check_wine_processes_running();
  if (left.empty()) return true;
  log_warning("[ComponentHandler] Таймаут ожидания завершения процессов, принудительно завершаем " +
              std::to_string(left.size()) + " процессов");
  _force_terminate_wine_processes();
  // False means that the time ran out, even if the forced round has since ended everything.
  return false;
}

void _force_terminate_wine_processes(const WineWaitTimings& timings) {
  try {
    for (pid_t pid : endable_wine_processes()) ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(timings.term_to_kill);
    // The list is built again, so processes that obeyed SIGTERM are not signalled twice and ones
    // started during the pause are included.
    for (pid_t pid : endable_wine_processes()) ::kill(pid, SIGKILL);
    // pkill only for the real user's processes, by exact name.
    if (auto user = get_real_user())
      for (const char* name : {"wine", "wineserver", "wineboot"})
        run_quietly({"pkill", "-9", "-x", "-u", *user, "--", name}, std::chrono::seconds(5));
  } catch (...) {
  }
}

bool _ensure_no_conflicting_processes(double max_wait) {
  if (_check_wine_processes_running().empty()) return true;
  if (!_wait_for_all_processes_terminated(max_wait)) {
    log_warning("[ComponentHandler] Некоторые процессы не завершились, принудительно завершаем их");
    // The failed wait has already forced one round; this second one takes what survived it or
    // started since.
    _force_terminate_wine_processes();
    sleep_seconds(2);
  }
  return true;
}

std::vector<pid_t> find_stoppable_processes(const std::string& name) {
  std::vector<std::string> argv = {"pgrep"};
  auto user = get_real_user();
  if (user) argv.insert(argv.end(), {"-u", *user});
  // With -f pgrep matches the name as a pattern anywhere in the full command line; "--" keeps a
  // name that starts with a dash from being read as an option.
  argv.insert(argv.end(), {"-f", "--", name});
  std::istringstream lines(run_quietly(argv, std::chrono::seconds(30)));
  // With a real user, -u has already narrowed the search and the tree is not consulted.
  const auto tree = user ? std::set<pid_t>{} : own_tree();
  std::vector<pid_t> pids;
  std::string line;
  while (std::getline(lines, line)) {
    try {
      pid_t pid = static_cast<pid_t>(std::stol(line));
      if (is_protected(pid)) continue;
      if (!user && !tree.count(pid)) continue;
      pids.push_back(pid);
    } catch (...) {
    }
  }
  return pids;
}

bool _stop_processes(const std::vector<std::string>& processes_list, double max_wait_time) {
  if (processes_list.empty()) return true;
  log_info("Остановка процессов: " + join(processes_list, ", "));
  for (const auto& name : processes_list)
    for (pid_t pid : find_stoppable_processes(name)) {
      log_info("Отправка SIGTERM процессу " + name + " (PID: " + std::to_string(pid) + ")");
      ::kill(pid, SIGTERM);
    }
  // Searches by name again on each call, so a matching process that started after the SIGTERM
  // round also counts as running.
  auto running_names = [&] {
    std::vector<std::string> names;
    for (const auto& name : processes_list)
      if (!find_stoppable_processes(name).empty()) names.push_back(name);
    return names;
  };
  // The fraction is cut off: 2.7 allows two one-second rounds, and 0.5 allows none, leaving only
  // the check after the loop before SIGKILL.
  const int limit = static_cast<int>(max_wait_time);
  log_info("Ожидание завершения процессов (максимум " + std::to_string(limit) + " секунд)...");
  for (int waited = 0; waited < limit; ++waited) {
    if (running_names().empty()) {
      log_info("Все процессы завершились корректно");
      return true;
    }
    sleep_seconds(1);
    if ((waited + 1) % 5 == 0)
      log_info("Ожидание завершения процессов... (прошло " + std::to_string(waited + 1) + " секунд)");
  }
  if (running_names().empty()) {
    log_info("Все процессы завершились корректно");
    return true;
  }
  log_warning("Некоторые процессы не завершились, принудительная остановка (SIGKILL)");
  for (const auto& name : processes_list)
    for (pid_t pid : find_stoppable_processes(name)) {
      log_warning("Принудительная остановка процесса " + name + " (PID: " + std::to_string(pid) + ")");
      ::kill(pid, SIGKILL);
    }
  sleep_seconds(0.2);
  // What is left only changes the log; the caller gets true either way.
  auto left = running_names();
  if (!left.empty()) {
    log_warning("Некоторые процессы все еще работают: " + join(left, ", "));
    log_warning("Удаление будет продолжено, но файлы могут быть заняты процессами");
  }
  return true;
}

}  // namespace qvt
