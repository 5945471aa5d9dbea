/*
 * Moves or copies the running executable into a folder in the real user's home, or renames it in
 * place to its canonical name, then replaces the process with the file at the new path. Both
 * routes end in restart_with_path, which raises a counter in the environment; once it reaches
 * REEXEC_LIMIT both routes step aside, so a path that never settles cannot restart forever.
 * is_removable_medium decides whether the original may go: in doubt it answers true, and the file
 * is copied, not moved. Failures are logged and the program carries on in the current process.
 */
#include "runtime/relocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "runtime/command_line.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// An unset counter counts as 0, and so does text without a leading number, since atoi yields 0 for
// it.
int reexec_count() {
  const char* v = std::getenv(REEXEC_COUNTER_ENV);
  return v ? std::atoi(v) : 0;
}

// A count equal to the limit already stops the caller.
bool reexec_limit_reached() {
  int n = reexec_count();
  if (n < REEXEC_LIMIT) return false;
  universal_print("[WARNING] Слишком много перезапусков подряд (" + std::string(REEXEC_COUNTER_ENV) + "=" +
                      std::to_string(n) + "): перенос и переименование пропущены",
                  {"analysis", "WARNING", false});
  return true;
}

// The match is case-sensitive after trimming: " yes " skips the move, "YES" does not. Only the
// relocation asks this; the rename in place ignores it.
bool skip_requested() {
  const char* v = std::getenv("QVT_SKIP_HOME_RELOC");
  if (!v) return false;
  std::string s = trim(v);
  return s == "1" || s == "true" || s == "yes";
}

// Compares device and inode, so a symlink or hard link to the same file counts as equal. False
// when either path cannot be examined, such as a target that does not exist yet.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Reads errno, so call it straight after the failing system call, before anything else can
// overwrite the value.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes the descriptor on every way out, including the exceptions thrown by fail.
struct RelocationFd {
  int fd;
  ~RelocationFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the executable's contents, mode bits and times to `to`, a new file.
void copy_executable(const std::string& from, const std::string& to) {
  RelocationFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail("open " + from);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) fail("stat " + from);
  // O_EXCL and O_NOFOLLOW refuse a file or symlink already at this name; 0700 keeps other users
  // out until the final mode is set.
  RelocationFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700)};
  if (out.fd < 0) fail("open " + to);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read " + from);
    if (n == 0) break;
    if (!write_all(out.fd, std::string_view(buf, static_cast<size_t>(n)))) fail("write " + to);
  }
  // The mask drops the file type bits: 0100755 becomes 0755. Unlike the mode given to open, fchmod
  // is not narrowed by the umask.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) fail("chmod " + to);
  // Set after the last write, which would otherwise move the modification time forward again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) fail("utimensat " + to);
  // The contents must reach the disk before the caller renames the file over the target.
  if (::fsync(out.fd) != 0) fail("fsync " + to);
}

// Copies through `.qvt_reloc.<pid>.tmp` in the target folder and renames it
// over the target, so the target is never seen half-written.
void copy_through_temp(const std::string& exe, const fs::path& target) {
  // Being in the target's own folder keeps the rename within one file system; the pid keeps two
  // processes from sharing a name.
  fs::path tmp = target.parent_path() / (".qvt_reloc." + std::to_string(::getpid()) + ".tmp");
  std::error_code ec;
  // A leftover under this name would make the O_EXCL open fail.
  fs::remove(tmp, ec);
  try {
    copy_executable(exe, tmp);
    ::chmod(tmp.c_str(), 0755);
    fix_permissions(tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename " + tmp.string());
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  fs::remove(tmp, ec);
  ::chmod(target.c_str(), 0755);
  fix_permissions(target);
}

// Directory order is unspecified, so the names are sorted for a repeatable answer. A missing or
// empty folder gives an empty string.
std::string first_dir_entry(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// A file that cannot be opened reads as an empty string.
std::string read_trimmed(const fs::path& file) {
  std::ifstream in(file);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return trim(s);
}

}  // namespace

void clear_reexec_counter() { ::unsetenv(REEXEC_COUNTER_ENV); }

// Never returns normally: the process is replaced, or an exception reports why it was not.
void restart_with_path(const std::string& new_path) {
  std::vector<std::string> argv{new_path};
  for (const auto& a : command_line_args()) argv.push_back(a);
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  universal_print("[INFO] Перезапуск: " + joined, {"analysis", "INFO", false});
  // Raised before the exec so the next process sees it: unset becomes "1", "1" becomes "2".
  std::string count = std::to_string(reexec_count() + 1);
  ::setenv(REEXEC_COUNTER_ENV, count.c_str(), 1);
  // Replacing the process discards whatever stdio still holds in its buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  std::string error;
  exec_replace(argv, std::nullopt, &error);
  throw std::runtime_error("не удалось запустить " + new_path + ": " + error);
}

// Asks findmnt for the device behind the path, reduces it to a whole disk and reads that disk's
// removable flag in sysfs. A failed or timed-out query gives true, which makes the caller keep the
// original.
bool is_removable_medium(const std::string& path, const std::string& sysfs_root, double findmnt_timeout_seconds) {
  try {
    ChildStart spec;
    spec.argv = {"findmnt", "-n", "-o", "SOURCE", "-T", path};
    spec.group = ChildGroup::process_group;
    spec.err = ChildOutput::discarded;
    ChildLimits limits;
    limits.timeout = std::chrono::milliseconds(static_cast<long long>(findmnt_timeout_seconds * 1000));
    limits.poll_interval = std::chrono::milliseconds(10);
    ChildRun r = ChildProcess::run(spec, limits);
    if (!r.exited() || r.exit_code != 0) return true;
    std::string device = trim(r.out.substr(0, r.out.find('\n')));
    if (device.empty() || device[0] == '[') return true;
    if (!device.starts_with("/dev/")) {
      static const char* const VIRTUAL[] = {"tmpfs", "devtmpfs", "overlay", "ramfs", "proc", "sysfs"};
      std::string l = to_lower_ascii(device);
      // "tmpfs" is in the list and gives false; a network source such as "host:/share" is not and
      // gives true.
      return std::none_of(std::begin(VIRTUAL), std::end(VIRTUAL), [&](const char* v) { return l == v; });
    }
    std::error_code ec;
    // Resolves links such as /dev/mapper/name to the kernel name, like dm-0, under which sysfs
    // lists the device.
    fs::path resolved = fs::weakly_canonical(device, ec);
    std::string name = (ec ? fs::path(device) : resolved).filename().string();
    if (name.empty()) return true;

    fs::path class_block = fs::path(sysfs_root) / "class/block";
    std::string dev = name;
    fs::path slaves = class_block / name / "slaves";
    // A stacked device is judged by what lies beneath it: dm-0 over sda2 continues as sda2. With
    // several, only the first by name counts.
    if (fs::is_directory(slaves, ec)) {
      std::string first = first_dir_entry(slaves);
      if (!first.empty()) dev = first;
    }
    // A partition's folder sits inside its disk's folder.
    std::string disk = dev;
    if (fs::exists(class_block / dev / "partition", ec)) {
      // The class/block entry is a link; resolved, it ends in sda/sda1, so the parent's name gives
      // the disk sda.
      fs::path real = fs::canonical(class_block / dev, ec);
      if (ec) return true;
      disk = real.parent_path().filename().string();
    }
    fs::path flag = fs::path(sysfs_root) / "block" / disk / "removable";
    // A disk without the flag file counts as fixed, unlike the doubtful cases above.
    if (!fs::exists(flag, ec)) return false;
    return read_trimmed(flag) == "1";
  } catch (...) {
    return true;
  }
}

void maybe_relocate_linux_frozen_home(const std::string& canonical_binary_name) {
  if (canonical_binary_name.empty() || skip_requested()) return;
  auto exe_opt = get_linux_frozen_reloc_source_path();
  if (!exe_opt) return;
  const std::string exe = *exe_opt;
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return;
  // Without a real user (a start through pkexec) "~" is root's home: moving
  // the operator's executable there would take it away from them.
  if (::geteuid() == 0 && !get_real_user().has_value()) {
    universal_print("[RELOC] Запуск от root без реального пользователя: перенос в ~/" +
                        std::string(MONOLITH_ROOT_DIR_NAME) + " не выполняется",
                    {"analysis", "INFO", false});
    return;
  }
  if (reexec_limit_reached()) return;

  std::string home = get_real_user_home();
  if (home.empty() || home == "~") {
    universal_print("linux_binary_relocate: не удалось определить домашний каталог", {"analysis", "WARNING", false});
    return;
  }
  // A user made without a home (useradd -M) keeps it so: making one here
  // would give them a home owned by root.
  struct stat home_st{};
  if (::stat(home.c_str(), &home_st) != 0 || !S_ISDIR(home_st.st_mode)) {
    universal_print("[WARNING] Домашний каталог " + home + " не существует: перенос в ~/" +
                        std::string(MONOLITH_ROOT_DIR_NAME) + " пропущен, программа работает из " +
                        fs::path(exe).parent_path().string(),
                    {"analysis", "WARNING", false});
    return;
  }
  fs::path target = fs::path(home) / MONOLITH_ROOT_DIR_NAME / canonical_binary_name;
  // Resolves symlinks in the part of the path that exists, so a linked home compares properly with
  // the executable's path.
  target = fs::weakly_canonical(target, ec);
  if (ec) target = fs::path(home) / MONOLITH_ROOT_DIR_NAME / canonical_binary_name;
  // The restarted process normally stops here, as it already runs from the target.
  if (same_file(exe, target) || fs::path(exe) == target) return;

  try {
    bool removable = is_removable_medium(exe);
    fs::path folder = target.parent_path();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    fix_permissions(folder.string());

    if (!removable) {
      // rename replaces an existing target in one step but works only within one file system;
      // EXDEV falls through to the copy below, and other errors leave the original where it is.
      if (::rename(exe.c_str(), target.c_str()) == 0) {
        ::chmod(target.c_str(), 0755);
        fix_permissions(target.string());
        universal_print("[RELOC] Бинарник перенесён в " + target.string(), {"analysis", "INFO", false});
        restart_with_path(target.string());
        return;
      }
      if (errno != EXDEV) {
        universal_print("linux_binary_relocate: перенос в " + target.string() + ": " + std::strerror(errno),
                        {"analysis", "ERROR", false});
        return;
      }
    }
    copy_through_temp(exe, target);
    fix_permissions(folder.string());
    if (!removable) ::unlink(exe.c_str());  // a failure leaves the old copy; harmless
    universal_print("[RELOC] Бинарник установлен в " + target.string() + " (" +
                        (removable ? "копия со съёмного" : "копия (разные ФС)") + ")",
                    {"analysis", "INFO", false});
    restart_with_path(target.string());
  } catch (const std::exception& e) {
    // A failed restart lands here too: the file may already have moved, yet the current process
    // keeps running.
    universal_print(std::string("linux_binary_relocate: ") + e.what(), {"analysis", "ERROR", false});
  }
}

// Returns only false: after a successful rename and restart this process no longer exists to
// answer.
bool ensure_correct_binary_name(const std::string& canonical_binary_name) {
  if (canonical_binary_name.empty()) return false;
  auto exe_opt = get_linux_frozen_reloc_source_path();
  if (!exe_opt) return false;
  fs::path exe = *exe_opt;
  if (exe.filename() == canonical_binary_name) return false;
  if (reexec_limit_reached()) return false;
  fs::path expected = exe.parent_path() / canonical_binary_name;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink under the expected name is also
  // found and cleared.
  if (fs::exists(fs::symlink_status(expected, ec))) {
    // Both names already lead to one file, so removing the expected one to rename onto it would
    // gain nothing.
    if (same_file(exe, expected)) return false;
    if (fs::remove(expected, ec) && !ec)
      universal_print("Удален существующий файл " + canonical_binary_name, {"analysis", "INFO", false});
    else
      universal_print("Не удалось удалить существующий файл " + canonical_binary_name + ": " + ec.message(),
                      {"analysis", "WARNING", false});
  }
  universal_print("[INFO] Переименование " + exe.filename().string() + " -> " + canonical_binary_name,
                  {"analysis", "INFO", false});
  if (::rename(exe.c_str(), expected.c_str()) != 0) {
    // A folder the user may not write to is no reason to stop; the program goes on under its
    // present name.
    if (errno == EACCES || errno == EPERM)
      universal_print("[WARNING] Недостаточно прав для переименования. Продолжаем с текущим именем.",
                      {"analysis", "WARNING", false});
    else
      universal_print(std::string(" Не удалось переименовать: ") + std::strerror(errno), {"analysis", "ERROR", false});
    return false;
  }
  ::chmod(expected.c_str(), 0755);
  try {
    restart_with_path(expected.string());
  } catch (const std::exception& e) {
    universal_print(std::string(" Не удалось переименовать: ") + e.what(), {"analysis", "ERROR", false});
  }
  return false;
}

}  // namespace qvt
