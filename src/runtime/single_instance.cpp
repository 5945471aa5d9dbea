/*
 * Decides whether this start may become the running instance. Both starting checks build the
 * variant's lock path, try a non-blocking flock and on success park the descriptor in HELD_LOCK,
 * which makes a later call return at once. When the lock is held elsewhere, single_instance_check
 * scans the process list, tries to raise the other window and exits with code 0. An unusable lock
 * leads to the same end only if the scan finds someone. The wait after an update retries the lock
 * instead and does not end the process.
 */
#include "runtime/single_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/identity.h"
#include "core/base/variants.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "runtime/startup_exit.h"
#include "core/text/strings.h"
#include "core/base/ui_variant.h"

namespace qvt {
namespace {

// The kernel keeps at most 15 characters of a process name.
constexpr size_t KERNEL_NAME_MAX = 15;

// Compares by the part of APP_NAME that the kernel can show. A 20-character name is matched by its
// first 15 characters; a 3-character name is matched by all 3, so a longer process name that
// begins with them counts too.
bool is_program_name(const std::string& name) {
  std::string app = APP_NAME;
  std::string prefix = app.substr(0, std::min(app.size(), KERNEL_NAME_MAX));
  return name == app || name.starts_with(prefix);
}

}  // namespace

std::vector<InstanceRecord> find_running_instance(const std::string& proc_root) {
  std::vector<InstanceRecord> found;
  try {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t self = ::getpid();
    const pid_t parent = ::getppid();
    const uid_t euid = ::geteuid();
    DIR* dir = ::opendir(proc_root.c_str());
    // An unreadable proc root gives the same empty list as finding nobody, so the caller cannot
    // tell the two apart.
    if (!dir) return {};
    while (dirent* e = ::readdir(dir)) {
      std::string entry = e->d_name;
      const auto is_digit = [](unsigned char c) { return std::isdigit(c) != 0; };
      // Process folders are the entries made of digits alone; this test also keeps std::stol below
      // from meeting text it cannot parse.
      if (entry.empty() || !std::all_of(entry.begin(), entry.end(), is_digit)) continue;
      pid_t pid = static_cast<pid_t>(std::stol(entry));
      if (pid == self || pid == parent) continue;
      std::ifstream status(proc_root + "/" + entry + "/status");
      if (!status) continue;  // vanished
      // A process without a VmRSS line, such as a kernel thread, keeps rss at 0 and sorts last.
      // Uid and Name are required, while a missing PPid only switches off the child test.
      long uid = -1, ppid = -1, rss = 0;
      std::string name;
      bool have_uid = false, have_name = false, have_ppid = false;
      std::string line;
      while (std::getline(status, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // std::stol skips the leading tab and stops at the next blank: "Uid: 1000 1000 1000 1000"
        // gives the real uid 1000, and "VmRSS: 5120 kB" gives 5120. A value that does not parse
        // leaves its have_ flag false, so a bad Uid drops the process and not the whole scan.
        try {
          if (key == "Uid") {
            uid = std::stol(value);
            have_uid = true;
          } else if (key == "Name") {
            name = trim(value);
            have_name = true;
          } else if (key == "PPid") {
            ppid = std::stol(value);
            have_ppid = true;
          } else if (key == "VmRSS") {
            rss = std::stol(value);
          }
        } catch (...) {
          if (key == "VmRSS") rss = 0;
        }
        if (have_uid && have_name && have_ppid && rss > 0) break;
      }
      if (!have_uid || !have_name) continue;
      // Root's processes count for everyone, others only when their real uid equals this process's
      // effective uid. Run as root, the scan therefore sees only root's instances.
      if (uid != 0 && uid != static_cast<long>(euid)) continue;
      if (!is_program_name(name)) continue;
      if (have_ppid && ppid == self) continue;  // own children never count
      found.push_back({pid, rss});
    }
    ::closedir(dir);
    // single_instance_check names the first record in its log as the one with the window, so the
    // largest must come first. Equal sizes keep their directory order.
    std::stable_sort(found.begin(), found.end(),
                     [](const InstanceRecord& a, const InstanceRecord& b) { return a.memory_kb > b.memory_kb; });
    if (!found.empty()) {
      std::vector<std::string> ids, mems;
      for (const auto& r : found) {
        ids.push_back(std::to_string(r.pid));
        mems.push_back(std::to_string(r.memory_kb));
      }
      universal_print("[DEBUG] Найдено процессов: [" + join(ids, ", ") + "], память: [" + join(mems, ", ") + "] KB",
                      {"analysis", "DEBUG", false});
    }
    return found;
  } catch (...) {
    // An exception discards the records collected so far as well.
    return {};
  }
}

// Asks wmctrl for the window list and raises the first line that contains APP_NAME. If wmctrl is
// missing, fails or lists no match, xdotool searches and activates in one command. On the wmctrl
// path true means that a matching window was found and the raise was run; its exit code is not
// looked at.
bool activate_existing_window(double tool_timeout_seconds) {
  const std::string app = APP_NAME;
  universal_print("[DEBUG] Поиск окна по имени: '" + app + "' (полное название окна: '" + app + " " +
                      APP_VERSION + "')",
                  {"analysis", "DEBUG", false});
  try {
    std::string wmctrl = find_program("wmctrl");
    auto run_tool = [&](std::vector<std::string> argv, bool keep_output) {
      ChildStart start;
      start.argv = std::move(argv);
      start.group = ChildGroup::process_group;
      start.out = keep_output ? ChildOutput::captured : ChildOutput::discarded;
      start.err = ChildOutput::discarded;
      ChildLimits limits;
      // The limit holds for one tool run, not for the whole function: 1.0 gives 1000 ms for the
      // listing and another 1000 ms for the raise.
      limits.timeout = std::chrono::milliseconds(static_cast<long long>(tool_timeout_seconds * 1000));
      limits.poll_interval = std::chrono::milliseconds(10);
      return ChildProcess::run(start, limits);
    };
    if (!wmctrl.empty()) {
      universal_print("[DEBUG] Используем системный wmctrl: " + wmctrl, {"analysis", "DEBUG", false});
      ChildRun r = run_tool({wmctrl, "-l"}, true);
      if (r.exited() && r.exit_code == 0) {
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
          if (line.find(app) == std::string::npos) continue;
          // A line of the list begins with the window id, as in "0x03a00007 0 host Title", and -i
          // makes wmctrl take that id instead of a title.
          std::istringstream fields(line);
          std::string id;
          fields >> id;
          if (id.empty()) break;
          run_tool({wmctrl, "-i", "-a", id}, false);
          return true;
        }
      }
    }
    std::string xdotool = find_program("xdotool");
    if (xdotool.empty()) return false;
    ChildRun r = run_tool({xdotool, "search", "--name", app, "windowactivate"}, false);
    return r.exited() && r.exit_code == 0;
  } catch (...) {
    return false;
  }
}

// Root gets a fixed path whatever its environment says, so root starts with different environments
// still meet at one file. For uid 1000 and the name "app" the usual result is
// /run/user/1000/app.lock. A relative or empty XDG_RUNTIME_DIR is passed over, and the fallback
// folder must exist and belong to the user.
std::string instance_lock_path(const std::string& canonical_name, uid_t euid) {
  const std::string file = canonical_name + ".lock";
  if (euid == 0) return "/run/lock/" + file;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/" + file;
  const std::string user_run = "/run/user/" + std::to_string(euid);
  struct stat st {};
  if (::stat(user_run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == euid) return user_run + "/" + file;
  return {};
}

// On success the caller owns the descriptor and must keep it open, since closing it gives the lock
// up. The file stays on disk afterwards: were it deleted on release, one start could lock a new
// file while another still held the old one.
InstanceLock try_instance_lock(const std::string& lock_path) {
  InstanceLock out;
  if (lock_path.empty()) {
    out.error = "нет каталога для файла блокировки";
    return out;
  }
  const uid_t self = ::geteuid();
  // The second round exists for a name that had to be cleared: a symbolic link fails the first
  // open with ELOOP, is unlinked, and the next round creates a regular file. Nothing is removed in
  // the second round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW refuses a link in the last path part, and O_NONBLOCK keeps the open from hanging
    // on a FIFO without a writer. Without O_EXCL a file left by an earlier run is simply reused.
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    // Saved at once because the later calls may overwrite errno; it has a meaning only when the
    // open failed.
    const int open_errno = errno;
    // The test is made on the descriptor, so the file that is checked is the very file that gets
    // locked.
    const bool trusted = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == self;
    if (!trusted) {
      if (fd >= 0) ::close(fd);
      // A link, another user's file or something else planted at the name:
      // whoever holds a lock on it must not decide this start.
      if (attempt == 0 && (fd >= 0 || open_errno == ELOOP || open_errno == EACCES) &&
          ::unlink(lock_path.c_str()) == 0)
        continue;
      out.error = fd >= 0 ? lock_path + ": файл блокировки принадлежит другому пользователю"
                          : lock_path + ": " + std::strerror(open_errno);
      return out;
    }
    // The lock belongs to this opening of the file, not to the process: a second open of the same
    // path here would be refused too, which is why the callers test HELD_LOCK first.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      out.state = InstanceLockState::acquired;
      out.fd = fd;
      return out;
    }
    // Must be read before close, which may change errno. EWOULDBLOCK alone means another holder;
    // other codes keep the default state, unavailable.
    const int lock_errno = errno;
    ::close(fd);
    if (lock_errno == EWOULDBLOCK) {
      out.state = InstanceLockState::held_by_other;
    } else {
      out.error = lock_path + ": " + std::strerror(lock_errno);
    }
    return out;
  }
  out.error = lock_path + ": не удалось создать файл блокировки";
  return out;
}

namespace {

// The lock of this process, held until it ends; close-on-exec, so no child keeps it.
int HELD_LOCK = -1;

// The path depends on the effective user, so a start gets a different lock file before and after
// elevation.
std::string own_lock_path() {
  return instance_lock_path(get_canonical_binary_name(get_current_ui_variant()), ::geteuid());
}

}  // namespace

// Tries about every 100 ms, some 300 times in the default 30 s. The deadline is tested after a
// failed try, so even a wait of zero makes one attempt. Only a held lock is worth waiting for; an
// unusable one returns at once.
void take_instance_lock_after_update(std::chrono::milliseconds wait) {
  if (HELD_LOCK >= 0) return;
  const std::string lock_path = own_lock_path();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    InstanceLock lock = try_instance_lock(lock_path);
    if (lock.state == InstanceLockState::acquired) {
      HELD_LOCK = lock.fd;
      return;
    }
    if (lock.state == InstanceLockState::unavailable) {
      universal_print("[WARNING] Блокировка единственного экземпляра недоступна: " + lock.error,
                      {"analysis", "WARNING", false});
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      universal_print("[WARNING] Прежний процесс всё ещё держит блокировку " + lock_path +
                          ", продолжаем без неё",
                      {"analysis", "WARNING", false});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Can be called twice in one start: if the first call got the lock, the second does nothing. A
// return means that the program may go on, with the lock or, failing a usable file, without it.
void single_instance_check(bool after_elevation) {
  if (HELD_LOCK >= 0) return;
  const pid_t self = ::getpid();
  const std::string lock_path = own_lock_path();
  InstanceLock lock = try_instance_lock(lock_path);
  if (lock.state == InstanceLockState::acquired) {
    HELD_LOCK = lock.fd;
    return;
  }
  std::vector<InstanceRecord> others;
  for (const auto& r : find_running_instance())
    if (r.pid != self) others.push_back(r);
  if (lock.state == InstanceLockState::unavailable) {
    universal_print("[WARNING] Блокировка единственного экземпляра недоступна (" + lock.error +
                        "), проверяем по списку процессов",
                    {"analysis", "WARNING", false});
    // Here the scan alone decides, and an empty list lets the start go on. When the lock is held,
    // an empty list changes only the log text, as the lock is proof enough.
    if (others.empty()) return;
  }
  std::vector<std::string> ids;
  for (const auto& r : others) ids.push_back(std::to_string(r.pid));
  if (others.empty())
    universal_print("[INFO] Запущенный экземпляр держит блокировку " + lock_path + ". Текущий PID: " +
                        std::to_string(self) + ". Переключаемся на его окно...",
                    {"analysis", "INFO", false});
  else
    universal_print("[INFO] Обнаружены запущенные процессы (PIDs: " + join(ids, ", ") + "). Текущий PID: " +
                        std::to_string(self) + ". Переключаемся на процесс с GUI (PID=" +
                        std::to_string(others.front().pid) + ", Memory=" +
                        std::to_string(others.front().memory_kb) + " KB)...",
                    {"analysis", "INFO", false});
  if (after_elevation) {
    activate_existing_window();
    universal_print("[INFO] Завершаем новый процесс (PID: " + std::to_string(self) + ")...",
                    {"analysis", "INFO", false});
  } else {
    try {
      activate_existing_window();
    } catch (const std::exception& e) {
      universal_print(std::string("[WARNING] Не удалось активировать окно: ") + e.what(),
                      {"analysis", "WARNING", false});
    }
    universal_print("[INFO] Завершаем новый процесс...", {"analysis", "INFO", false});
  }
  startup_exit(0);
}

}  // namespace qvt
