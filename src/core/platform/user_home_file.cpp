/*
 * Creates folders and writes or copies files, holding a root process to the real user's home.
 * Paths are compared after links are resolved, so a link inside the home is judged by where it
 * leads. The folder check comes before the write, and new files and folders are given to the
 * account found through SUDO_USER. A process that is not root skips both the containment check and
 * the handover.
 */
#include "core/platform/user_home_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/platform/atomic_write.h"
#include "core/platform/path_within.h"
#include "core/platform/real_user.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Judges an existing folder against the real user's home (and the program's
// folder, when one is given); only root is held to it.
bool inside_home(const std::string& folder, std::string* error, const std::string& program_dir = {}) {
  if (::geteuid() != 0) return true;
  auto real_folder = real_path(folder);
  if (real_folder && !program_dir.empty()) {
    auto real_program_dir = real_path(program_dir);
    // A program folder that cannot be resolved is no error here: the decision then falls to the
    // home check.
    if (real_program_dir && path_within(*real_folder, *real_program_dir)) return true;
  }
  const std::string home = get_real_user_home();
  // Without a known home nothing is resolved, and root is refused below.
  auto real_home = home.empty() ? std::nullopt : real_path(home);
  if (!real_home || !real_folder) {
    set_error(error, "не удалось определить реальный путь: " + folder);
    return false;
  }
  if (!path_within(*real_folder, *real_home)) {
    set_error(error, "папка " + folder + " указывает за пределы домашней папки пользователя (" + *real_folder + ")");
    return false;
  }
  return true;
}

std::optional<AccountInfo> owner_for_root() {
  if (::geteuid() != 0) return std::nullopt;
  return get_real_user_account();
}

// Read-only view of a whole regular file. The destructor releases whatever open got hold of, also
// after a failure halfway. The view from content() ends with the object, and open is for one call
// per object.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ && data_ != MAP_FAILED) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string& path, std::string* error) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test then turns
    // it away.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0 || ::fstat(fd_, &st_) != 0) {
      set_error(error, "не удалось открыть " + path + ": " + std::strerror(errno));
      return false;
    }
    if (!S_ISREG(st_.st_mode)) {
      set_error(error, "не является файлом: " + path);
      return false;
    }
    size_ = static_cast<std::size_t>(st_.st_size);
    // mmap refuses a length of zero, so an empty file succeeds without a mapping.
    if (size_ == 0) return true;
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (data_ == MAP_FAILED) {
      set_error(error, "не удалось прочитать " + path + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }
  std::string_view content() const {
    return size_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }
  const struct stat& stat() const { return st_; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  struct stat st_ {};
};

}  // namespace

bool user_home_folder_ok(const std::string& folder, std::string* error) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    set_error(error, "папка не найдена: " + folder);
    return false;
  }
  return inside_home(folder, error);
}

bool program_or_user_home_folder_ok(const std::string& folder, const std::string& program_dir, std::string* error) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    set_error(error, "папка не найдена: " + folder);
    return false;
  }
  return inside_home(folder, error, program_dir);
}

bool ensure_user_home_folder(const std::string& folder, std::string* error) {
  if (folder.empty()) {
    set_error(error, "папка не указана");
    return false;
  }
  // Normalised as text before the walk, so a/../b asks for b and no folder a is made.
  const fs::path wanted = fs::absolute(folder).lexically_normal();
  std::vector<fs::path> missing;
  fs::path existing = wanted;
  std::error_code ec;
  // Climbs to the deepest existing entry: for /home/u/a/b with only /home/u present, missing holds
  // a/b, then a. symlink_status counts a dangling link as existing, so the check below refuses it.
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    missing.push_back(existing);
    existing = existing.parent_path();
  }
  if (!user_home_folder_ok(existing.string(), error)) return false;
  auto owner = owner_for_root();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The reversed list makes parents before children. EEXIST is accepted because another process
    // may have been quicker, and because a trailing slash lists the same folder twice.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      set_error(error, "не удалось создать папку " + it->string() + ": " + std::strerror(errno));
      return false;
    }
    if (owner) {
      // Opened without following links and changed through the descriptor, so a link put in the
      // folder's place does not get its target handed over.
      const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        if (::fchown(fd, owner->uid, owner->gid) != 0) { /* the folder stays root's; the write still works */ }
        ::close(fd);
      }
    }
  }
  // The first check covered only the existing parent; this one judges the full path as it now
  // stands.
  return user_home_folder_ok(wanted.string(), error);
}

bool write_user_home_file(const std::string& path, std::string_view content, mode_t mode, std::string* error,
                          const std::optional<std::array<struct timespec, 2>>& times) {
  const fs::path target(path);
  // A bare file name has an empty parent path and is refused.
  if (!user_home_folder_ok(target.parent_path().string(), error)) return false;
  AtomicWriteOptions options;
  options.mode = mode;
  options.times = times;
  if (auto owner = owner_for_root()) {
    options.owner_uid = owner->uid;
    options.owner_gid = owner->gid;
  }
  return write_file_atomic(target, content, options, error);
}

bool copy_user_home_file(const std::string& source, const std::string& path, std::string* error) {
  MappedFile in;
  if (!in.open(source, error)) return false;
  // Times and mode come from fstat on the open descriptor, so they belong to the file being read
  // even if source is replaced meanwhile.
  const std::array<struct timespec, 2> times{in.stat().st_atim, in.stat().st_mtim};
  // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
  return write_user_home_file(path, in.content(), in.stat().st_mode & 0777, error, times);
}

}  // namespace qvt
