/*
 * Keeps a one-time copy of the APT source lists and puts it back on request. The backup copies the
 * main list to a ".orig" file and the drop-in lists to a folder built under a temporary name and
 * then renamed into place. An existing copy is never retaken, so later starts keep the first
 * state. The restore copies the main list back first, then replaces the drop-in lists. Both need
 * root and share copy_with_attributes() and list_files(); backup failures are logged as warnings,
 * restore failures are returned to the caller.
 */
#include "repos/apt_sources_backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/base/constants.h"
#include "core/log/print.h"
#include "core/platform/atomic_write.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Shared by the code that makes the temporary folder and the code that clears leftovers, so the
// two must agree on it.
const char* const SNAPSHOT_TMP_PREFIX = ".qvt_snapshot_tmp.";

void repos_info(const std::string& m) { universal_print(m, {"analysis", "INFO", false}); }
void repos_warning(const std::string& m) { universal_print(m, {"analysis", "WARNING", false}); }

// Reads errno, so it has to be called before any other call can change it.
[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Copies content, permission bits and modification time through a temporary
// file renamed over the target (core/platform/atomic_write.h), so a failed copy
// never leaves a cut-off list; an existing target keeps its owner. Throws on
// failure.
void copy_with_attributes(const fs::path& from, const fs::path& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", from);
  struct stat st{};
  std::string content;
  bool read_ok = ::fstat(fd, &st) == 0;
  char buf[65536];
  while (read_ok) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is repeated; it is not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_ok = n == 0;
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  // Saved because close() may overwrite errno before fail() reports it.
  const int read_errno = errno;
  ::close(fd);
  if (!read_ok) {
    errno = read_errno;
    fail("read", from);
  }
  AtomicWriteOptions options;
  // The mask removes the file type bits from st_mode: 0100644 becomes 0644.
  options.mode = st.st_mode & 07777;
  options.keep_existing_owner = true;
  options.times = std::array<struct timespec, 2>{st.st_atim, st.st_mtim};
  std::string error;
  if (!write_file_atomic(to, content, options, &error)) throw std::runtime_error(error);
}

// Regular files of `dir` whose names end in ".list", sorted by name.
std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    // Follows links, so a link to a regular file is listed and its content gets copied. An entry
    // that cannot be checked is skipped.
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (name.ends_with(".list")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void make_dir_0755(const fs::path& dir) {
  // mkdir also fails when the folder exists, so a success means this call created it.
  if (::mkdir(dir.c_str(), 0755) != 0) throw fs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
  ::chmod(dir.c_str(), 0755);  // regardless of the umask
}

void take_main_copy(const RepoPaths& p) {
  fs::path src = p.sources_list;
  fs::path copy = p.sources_list + ".orig";
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link under the ".orig" name counts
  // as an existing copy and is not written over.
  if (!fs::is_regular_file(src, ec) || fs::exists(fs::symlink_status(copy, ec))) return;
  try {
    copy_with_attributes(src, copy);
    repos_info("[REPOS] Создан резервный файл: " + copy.string());
  } catch (const std::exception& e) {
    repos_warning("[REPOS] Не удалось создать резерв " + copy.string() + ": " + e.what());
  }
}

void remove_stale_temp_folders(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    // Matches the prefix with any process id, so folders left by earlier runs that ended midway
    // are removed too.
    if (it->path().filename().string().rfind(SNAPSHOT_TMP_PREFIX, 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);  // does not follow links
    }
  }
}

void take_dropin_snapshot(const RepoPaths& p) {
  fs::path orig = p.sources_list_d_orig;
  std::error_code ec;
  // The folder's presence alone marks the snapshot as done, whatever it holds.
  if (fs::exists(fs::symlink_status(orig, ec))) return;
  // Placed beside the target so that the rename stays within one file system, where it moves the
  // whole folder in one step.
  fs::path tmp = orig.parent_path() / (SNAPSHOT_TMP_PREFIX + std::to_string(::getpid()));
  bool tmp_made = false;
  std::string copy_error;
  std::vector<std::string> names;
  size_t copied = 0;
  try {
    fs::path dropins = p.sources_list_d;
    if (!fs::is_directory(dropins, ec)) {
      fs::create_directories(dropins);
      ::chmod(dropins.c_str(), 0755);
    }
    names = list_files(dropins);
    remove_stale_temp_folders(orig.parent_path());
    make_dir_0755(tmp);
    tmp_made = true;
    try {
      if (names.empty()) {
        // The marker records that there were no lists to copy. O_EXCL and O_NOFOLLOW make the call
        // fail rather than open something already there.
        int fd = ::open((tmp / SOURCES_LIST_D_BACKUP_EMPTY_MARKER).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd < 0) throw fs::filesystem_error("open", tmp / SOURCES_LIST_D_BACKUP_EMPTY_MARKER, std::error_code(errno, std::generic_category()));
        ::close(fd);
      } else {
        for (const auto& name : names) {
          // The first copy that fails ends the loop; files copied before it are kept.
          copy_with_attributes(dropins / name, tmp / name);
          ++copied;
        }
      }
    } catch (const std::exception& e) {
      // What was copied still goes into place: the lists may change after this
      // start, so the snapshot must not be retaken later.
      copy_error = e.what();
    }
    // RENAME_NOREPLACE makes this fail if the target appeared after the check at the top, where a
    // plain rename could replace an empty folder.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, orig.c_str(), RENAME_NOREPLACE) != 0)
      throw fs::filesystem_error("rename", tmp, orig, std::error_code(errno, std::generic_category()));
    // The temporary name no longer exists, so the cleanup below must not run for it.
    tmp_made = false;
    if (!copy_error.empty()) {
      repos_warning("[REPOS] Не удалось создать снимок " + orig.string() + ": " + copy_error);
    } else if (names.empty()) {
      repos_info("[REPOS] Создан маркер пустого sources.list.d: " + (orig / SOURCES_LIST_D_BACKUP_EMPTY_MARKER).string());
    } else {
      repos_info("[REPOS] Создан снимок drop-in репозиториев: " + orig.string() + " (" + std::to_string(copied) +
                 " файл.)");
    }
  } catch (const std::exception& e) {
    // Removes the folder only if this call made it and did not yet move it into place.
    if (tmp_made) fs::remove_all(tmp, ec);
    repos_warning("[REPOS] Не удалось создать снимок " + orig.string() + ": " + e.what());
  }
}

}  // namespace

void ensure_apt_sources_first_run_backup() { ensure_apt_sources_first_run_backup(system_repo_paths()); }

void ensure_apt_sources_first_run_backup(const RepoPaths& paths) {
  // Without root it returns silently, with no warning logged.
  if (!paths.as_root) return;
  try {
    take_main_copy(paths);
    take_dropin_snapshot(paths);
  } catch (const std::exception& e) {
    repos_warning(std::string("[REPOS] Не удалось создать снимок ") + paths.sources_list_d_orig + ": " + e.what());
  }
}

RestoreResult restore_apt_sources_from_first_run_backup() {
  return restore_apt_sources_from_first_run_backup(system_repo_paths());
}

RestoreResult restore_apt_sources_from_first_run_backup(const RepoPaths& paths) {
  if (!paths.as_root) return {false, "Нужны права root"};
  fs::path main_copy = paths.sources_list + ".orig";
  std::error_code ec;
  // The main copy is required: without it nothing is changed, even if a drop-in snapshot exists.
  if (!fs::is_regular_file(main_copy, ec)) return {false, "Не найден резервный файл: " + main_copy.string()};
  try {
    copy_with_attributes(main_copy, paths.sources_list);
  } catch (const std::exception& e) {
    return {false, std::string(e.what())};
  }
  fs::path orig = paths.sources_list_d_orig;
  // Without a snapshot folder the restore still succeeds, with the drop-in lists left as they are.
  if (!fs::is_directory(orig, ec)) return {true, std::nullopt};
  try {
    fs::path dropins = paths.sources_list_d;
    if (!fs::is_directory(dropins, ec)) {
      fs::create_directories(dropins);
      ::chmod(dropins.c_str(), 0755);
    }
    // Lists added since the snapshot have to go as well, so the current ones are removed before
    // the saved ones are copied. Files with other endings stay. An error here returns false with
    // the main list already restored.
    for (const auto& name : list_files(dropins)) fs::remove(dropins / name);
    for (const auto& name : list_files(orig)) copy_with_attributes(orig / name, dropins / name);
  } catch (const std::exception& e) {
    return {false, std::string(e.what())};
  }
  return {true, std::nullopt};
}

}  // namespace qvt
