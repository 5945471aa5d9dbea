#include "core/platform/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr std::size_t RANDOM_LENGTH = 6;  // as mkstemp's XXXXXX, so earlier debris matches too
constexpr std::string_view RANDOM_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int NAME_ATTEMPTS = 100;

class AtomicWriteFd {
 public:
  explicit AtomicWriteFd(int fd = -1) : fd_(fd) {}
  ~AtomicWriteFd() { reset(); }
  AtomicWriteFd(const AtomicWriteFd&) = delete;
  AtomicWriteFd& operator=(const AtomicWriteFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string write_errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string temp_prefix(std::string_view target_name) {
  return "." + std::string(target_name) + std::string(TEMP_MARK);
}

std::string random_temp_name(std::string_view target_name) {
  unsigned char bytes[RANDOM_LENGTH];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: the pid and a counter still make names unlikely to clash,
      // and O_EXCL / EEXIST catch the rest.
      static unsigned counter = 0;
      unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
      for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 3);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string name = temp_prefix(target_name);
  for (unsigned char b : bytes) name += RANDOM_ALPHABET[b % RANDOM_ALPHABET.size()];
  return name;
}

int remove_stale_in(int dir_fd, std::string_view target_name, uid_t owner) {
  int listing = ::dup(dir_fd);
  if (listing < 0) return 0;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return 0;
  }
  std::vector<std::string> candidates;
  while (struct dirent* e = ::readdir(d)) {
    if (is_atomic_write_temporary(e->d_name, target_name)) candidates.emplace_back(e->d_name);
  }
  ::closedir(d);

  int removed = 0;
  for (const auto& name : candidates) {
    struct stat st {};
    // Only regular files are opened: a device or fifo planted under the name is left alone.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != owner)
      continue;
    AtomicWriteFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.ok()) continue;
    struct stat held {};
    if (::fstat(file.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) continue;
    // A living writer holds its lock until its rename is done.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat now {};
    if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != held.st_ino ||
        now.st_dev != held.st_dev)
      continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// An unnamed file in the folder, or nothing where the file system has none.
int open_unnamed(int dir_fd, mode_t mode) {
  return ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0600);
}

// A fresh named temporary, locked; its name in `name`.
int open_named(int dir_fd, std::string_view target_name, std::string& name, std::string& error) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    name = random_temp_name(target_name);
    AtomicWriteFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      error = write_errno_text("создание временного файла " + name, errno);
      return -1;
    }
    // A cleaner may have taken the file between its creation and this lock;
    // then it has lost its name and another one is made.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = write_errno_text("блокировка временного файла " + name, errno);
        ::unlinkat(dir_fd, name.c_str(), 0);
        return -1;
      }
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd.release();
  }
  error = "не удалось создать временный файл рядом с " + std::string(target_name);
  return -1;
}

// Gives the unnamed file `fd` a temporary name in the folder.
bool link_unnamed(int fd, int dir_fd, std::string_view target_name, std::string& name, std::string& error) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    name = random_temp_name(target_name);
    int rc = ::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, AT_EMPTY_PATH does the same for a privileged process.
    if (rc != 0 && errno == ENOENT) rc = ::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH);
    if (rc == 0) return true;
    if (errno != EEXIST) {
      error = write_errno_text("связывание временного файла " + name, errno);
      return false;
    }
  }
  error = "не удалось назвать временный файл рядом с " + std::string(target_name);
  return false;
}

}  // namespace

bool is_atomic_write_temporary(std::string_view file_name, std::string_view target_name) {
  const std::string prefix = temp_prefix(target_name);
  if (file_name.size() != prefix.size() + RANDOM_LENGTH || file_name.substr(0, prefix.size()) != prefix)
    return false;
  for (char c : file_name.substr(prefix.size()))
    if (RANDOM_ALPHABET.find(c) == std::string_view::npos) return false;
  return true;
}

int remove_stale_temporaries(const fs::path& target, uid_t owner) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  AtomicWriteFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return 0;
  return remove_stale_in(dir_fd.get(), target.filename().string(), owner);
}

bool write_file_atomic(const fs::path& target, std::string_view content, const AtomicWriteOptions& options,
                       std::string* error_out) {
  return write_file_atomic_with(
      target,
      [content](int fd, std::string& error) {
        if (write_all(fd, content)) return true;
        error = std::strerror(errno);
        return false;
      },
      options, error_out);
}

bool write_file_atomic_with(const fs::path& target, const AtomicContentWriter& write_content,
                            const AtomicWriteOptions& options, std::string* error_out) {
  std::string error;
  auto fail = [&](std::string text) {
    if (error_out) *error_out = std::move(text);
    return false;
  };
  const std::string target_name = target.filename().string();
  if (target_name.empty() || target_name == "." || target_name == "..")
    return fail("неверное имя файла: " + target.string());
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  AtomicWriteFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return fail(write_errno_text("открытие каталога " + dir.string(), errno));

  std::optional<uid_t> owner_uid = options.owner_uid;
  std::optional<gid_t> owner_gid = options.owner_gid;
  mode_t mode = options.mode;
  if (options.keep_existing_owner || options.keep_existing_mode) {
    struct stat old {};
    if (::fstatat(dir_fd.get(), target_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      if (options.keep_existing_owner) {
        owner_uid = old.st_uid;
        owner_gid = old.st_gid;
      }
      if (options.keep_existing_mode) mode = old.st_mode & 07777;
    }
  }

  // Debris of killed writers of this target goes first, owned by the file's
  // future owner or by this writer (root before it handed a file over).
  const uid_t self = ::geteuid();
  const uid_t owner = owner_uid.value_or(self);
  remove_stale_in(dir_fd.get(), target_name, owner);
  if (owner != self) remove_stale_in(dir_fd.get(), target_name, self);

  std::string temp_name;  // empty while the file has no name
  AtomicWriteFd fd(options.allow_unnamed_temporary ? open_unnamed(dir_fd.get(), mode) : -1);
  if (fd.ok()) {
    ::flock(fd.get(), LOCK_EX);  // nobody else can reach it yet; held once it gets a name
  } else {
    fd.reset(open_named(dir_fd.get(), target_name, temp_name, error));
    if (!fd.ok()) return fail(error);
  }
  const std::string shown = (dir / (temp_name.empty() ? target_name : temp_name)).string();
  auto fail_and_remove = [&](std::string text) {
    if (!temp_name.empty()) ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return fail(std::move(text));
  };

  // Owner first: chown clears setuid/setgid bits, the mode then sets them.
  if ((owner_uid || owner_gid) &&
      ::fchown(fd.get(), owner_uid ? *owner_uid : static_cast<uid_t>(-1),
               owner_gid ? *owner_gid : static_cast<gid_t>(-1)) != 0)
    return fail_and_remove(write_errno_text("смена владельца " + shown, errno));
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail_and_remove(write_errno_text("chmod " + shown, errno));
  if (std::string why; !write_content(fd.get(), why)) return fail_and_remove("запись " + shown + ": " + why);
  if (options.times && ::futimens(fd.get(), options.times->data()) != 0)
    return fail_and_remove(write_errno_text("установка времени " + shown, errno));
  if (::fsync(fd.get()) != 0) return fail_and_remove(write_errno_text("fsync " + shown, errno));
  if (temp_name.empty() && !link_unnamed(fd.get(), dir_fd.get(), target_name, temp_name, error))
    return fail(error);
  if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), target_name.c_str()) != 0)
    return fail_and_remove(write_errno_text("переименование в " + target.string(), errno));
  // The new name is durable once the folder is synced; a folder that refuses does not undo the write.
  ::fsync(dir_fd.get());
  // The lock goes with the descriptor, after the rename; the data is synced already.
  fd.reset();
  return true;
}

}  // namespace qvt
