/*
 * Puts a new executable under an existing name without a moment in which that name is missing. The
 * new file gets its owner, mode and disk sync first; then the old file receives a second name by
 * hard link, the new one is renamed over the target and the folder is synced. A failure before the
 * rename leaves the target untouched, and a failed folder sync tries to rename the old file back.
 * The changing steps go through SwapFileOps, which answers 0 or an errno value.
 */
#include "updater/binary_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/constants.h"

namespace qvt {
namespace fs = std::filesystem;

int SwapFileOps::open_read(const fs::path& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}
int SwapFileOps::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid) == 0 ? 0 : errno; }
int SwapFileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }
int SwapFileOps::fsync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
int SwapFileOps::link(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
int SwapFileOps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
int SwapFileOps::unlink(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
// Syncing a file does not cover its name; the rename is durable only once the folder is synced
// too.
int SwapFileOps::fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

SwapFileOps& system_swap_file_ops() {
  static SwapFileOps ops;
  return ops;
}

namespace {

bool failed(std::string* error, const std::string& step, int code) {
  if (error) *error = step + ": " + std::strerror(code);
  return false;
}

}  // namespace

// Both paths must lie on one file system, since rename cannot cross to another.
bool swap_in_executable(const fs::path& temp_path, const fs::path& target, std::string* error, SwapFileOps& ops) {
  const fs::path set_aside = target.string() + SET_ASIDE_SUFFIX;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  // A set-aside file of an interrupted earlier run would block the link.
  struct stat st{};
  if (::lstat(set_aside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ops.unlink(set_aside);

  struct stat old{};
  // False for a missing target and for a symbolic link: nothing is set aside then, and the rename
  // replaces the link itself.
  const bool has_old = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  int fd = -1;
  if (int rc = ops.open_read(temp_path, fd)) return failed(error, "открытие " + temp_path.string(), rc);
  struct stat fresh{};
  if (::fstat(fd, &fresh) != 0 || !S_ISREG(fresh.st_mode)) {
    ::close(fd);
    if (error) *error = temp_path.string() + " не является обычным файлом";
    return false;
  }
  int rc = 0;
  std::string step;
  if (has_old && (old.st_uid != fresh.st_uid || old.st_gid != fresh.st_gid)) {
    rc = ops.fchown(fd, old.st_uid, old.st_gid);
    step = "смена владельца";
  }
  if (!rc) {
    // Follows the change of owner because that change can clear mode bits.
    rc = ops.fchmod(fd, DIR_PERMISSIONS);
    step = "смена прав";
  }
  if (!rc) {
    // Must precede the rename, or a crash could leave the target name on a file whose data never
    // reached the disk.
    rc = ops.fsync(fd);
    step = "сброс на диск";
  }
  ::close(fd);
  if (rc) return failed(error, step, rc);

  if (has_old) {
    if (int link_rc = ops.link(target, set_aside)) return failed(error, "ссылка " + set_aside.string(), link_rc);
  }
  if (int rename_rc = ops.rename(temp_path, target)) {
    // The target still names the old file here, so only its extra name has to go.
    if (has_old) ops.unlink(set_aside);
    return failed(error, "переименование в " + target.string(), rename_rc);
  }
  // Without an old file there is nothing to put back: the new file stays in place although the
  // result is false.
  if (int sync_rc = ops.fsync_dir(folder)) {
    // Not known to be durable: put the old file back under its name.
    if (has_old) ops.rename(set_aside, target);
    return failed(error, "сброс папки " + folder.string(), sync_rc);
  }
  if (has_old) ops.unlink(set_aside);
  return true;
}

}  // namespace qvt
