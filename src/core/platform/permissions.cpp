#include "core/platform/permissions.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/base/constants.h"
#include "core/base/variants.h"
#include "core/platform/path_within.h"
#include "core/platform/paths.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Closes a descriptor at scope end.
struct PermissionsFd {
  int fd = -1;
  explicit PermissionsFd(int f = -1) : fd(f) {}
  PermissionsFd(PermissionsFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  PermissionsFd& operator=(PermissionsFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~PermissionsFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool ok() const { return fd >= 0; }
};

std::string normalise(const std::string& p) {
  if (p.empty()) return p;
  fs::path abs = p[0] == '/' ? fs::path(p) : fs::current_path() / p;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Real path of an existing folder; the normalised text when it cannot be resolved.
std::string resolve(const std::string& p) {
  if (p.empty()) return p;
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return normalise(p);
}

bool lies_below(const std::string& path, const std::string& root, bool strict) {
  return strict ? path_strictly_within(path, root) : path_within(path, root);
}

// chmod on the inode an O_PATH descriptor holds (fchmod refuses O_PATH).
bool chmod_fd(int fd, mode_t mode) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(proc.c_str(), mode) == 0;
}

bool chown_fd(int fd, const AccountInfo& owner) {
  return ::fchownat(fd, "", owner.uid, owner.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

// A regular file opened with O_PATH: owner, then mode.
void hand_over_file(int fd, const std::string& name, const struct stat& st, const AccountInfo& owner) {
  if (!chown_fd(fd, owner)) return;
  chmod_fd(fd, static_cast<mode_t>(handed_over_file_mode(name, st.st_mode & 07777)));
}

// Top-down walk of an open folder; links are skipped, never followed.
void walk(int dir_fd, const AccountInfo& owner) {
  int listing = ::dup(dir_fd);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      PermissionsFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.ok()) continue;
      if (::fchown(child.fd, owner.uid, owner.gid) != 0) continue;
      if (::fchmod(child.fd, DIR_PERMISSIONS) != 0) continue;
      walk(child.fd, owner);
    } else if (S_ISREG(st.st_mode)) {
      PermissionsFd file(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat now{};
      // Re-checked on the descriptor: the entry may have been swapped for a link.
      if (!file.ok() || ::fstat(file.fd, &now) != 0 || !S_ISREG(now.st_mode)) continue;
      hand_over_file(file.fd, name, now, owner);
    }
    // Links, devices, fifos and sockets are left alone.
  }
}

}  // namespace

std::optional<std::string> find_permission_area(const std::string& path, const PermissionAreas& a) {
  if (lies_below(path, a.home, true)) return a.home;
  if (lies_below(path, a.start_dir, false)) return a.start_dir;
  if (lies_below(path, a.tmp, true)) return a.tmp;
  if (lies_below(path, a.var_tmp, true)) return a.var_tmp;
  return std::nullopt;
}

bool is_program_executable(const std::string& file_name) {
  const std::string base = BINARY_FILENAME;
  return file_name == base || file_name.rfind(base + "-", 0) == 0;
}

unsigned handed_over_file_mode(const std::string& file_name, unsigned current_mode) {
  if (is_program_executable(file_name)) return 0755;
  return FILE_PERMISSIONS | (current_mode & 0111);
}

void fix_permissions_for(const std::string& raw_path, bool recursive, const AccountInfo& owner,
                         const PermissionAreas& raw_areas) {
  try {
    if (raw_path.empty()) return;
    const std::string lexical = normalise(raw_path);
    if (lexical == "/") return;
    // The areas are judged on where the change really lands: a link among
    // the parents (a user's /tmp/x -> /etc) must not carry it out of them.
    const fs::path lp(lexical);
    const std::string name = lp.filename().string();
    const std::string real_parent = resolve(lp.parent_path().string());
    const std::string path = real_parent == "/" ? "/" + name : real_parent + "/" + name;

    PermissionAreas areas;
    // A home of "/" would put the whole system into the first area.
    areas.home = resolve(raw_areas.home);
    if (areas.home == "/") areas.home.clear();
    areas.start_dir = resolve(raw_areas.start_dir);
    areas.tmp = resolve(raw_areas.tmp);
    areas.var_tmp = resolve(raw_areas.var_tmp);
    auto area = find_permission_area(path, areas);
    if (!area) return;
    const std::string& root = *area;

    // Open the chain root -> path one component at a time without following
    // links, keeping the folders strictly between them for the parent step.
    PermissionsFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.ok()) return;
    std::vector<PermissionsFd> between;
    PermissionsFd target;
    if (path == root) {
      target = std::move(root_fd);
    } else {
      std::vector<std::string> parts;
      for (const auto& c : fs::path(path.substr(root == "/" ? 1 : root.size() + 1))) parts.push_back(c.string());
      int at = root_fd.fd;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        PermissionsFd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return;
        between.push_back(std::move(next));
        at = between.back().fd;
      }
      target = PermissionsFd(::openat(at, parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!target.ok()) return;  // missing: nothing happens
    }
    struct stat st{};
    if (::fstat(target.fd, &st) != 0 || S_ISLNK(st.st_mode)) return;

    if (S_ISREG(st.st_mode)) {
      hand_over_file(target.fd, name, st, owner);
    } else if (S_ISDIR(st.st_mode)) {
      std::string proc = "/proc/self/fd/" + std::to_string(target.fd);
      PermissionsFd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.ok() && ::fchown(dir.fd, owner.uid, owner.gid) == 0 && ::fchmod(dir.fd, DIR_PERMISSIONS) == 0 &&
          recursive)
        walk(dir.fd, owner);
    }

    // Parents strictly below the area root, nearest first.
    for (auto it = between.rbegin(); it != between.rend(); ++it) {
      struct stat ps{};
      if (::fstat(it->fd, &ps) != 0) break;
      if (ps.st_uid == owner.uid) break;
      if (!chown_fd(it->fd, owner)) break;
    }
  } catch (...) {
    // Never fails: an entry that cannot be changed keeps its owner and mode.
  }
}

void fix_permissions_below(const std::string& path, bool recursive, const std::string& start_dir, bool temp_areas) {
  try {
    auto owner = get_handover_owner();
    if (!owner) return;
    PermissionAreas areas;
    areas.home = owner->home;
    areas.start_dir = start_dir;
    if (!temp_areas) {
      areas.tmp.clear();
      areas.var_tmp.clear();
    }
    fix_permissions_for(path, recursive, *owner, areas);
  } catch (...) {
  }
}

void fix_permissions(const std::string& path, bool recursive) {
  std::string start_dir;
  try {
    start_dir = _get_start_dir();
  } catch (...) {
    start_dir.clear();
  }
  fix_permissions_below(path, recursive, start_dir, true);
}

}  // namespace qvt
