/*
 * Frees disk space by deleting partial downloads, local archives that the kit already holds,
 * temporary folders and cached packages. deep_cleanup_space runs these steps in a fixed order and
 * sums the results in one CleanupResult; whether the kit is readable is settled first, since the
 * archive step depends on it. Most deletions work on an open folder descriptor plus one entry
 * name, so a link put in place of a folder is refused instead of followed. open_chain keeps every
 * folder above a file open, which lets prune_chain climb back up and remove the ones left empty.
 */
#include "utils/kits/space_cleanup.h"

#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>

#include "core/config/catalog.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_format.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// The final slash matters for the prefix test in deep_cleanup_space: "/var/cache/apt-old/" does
// not match it, while "/var/cache/apt/kit/" does.
const char* const APT_CACHE_ROOT = "/var/cache/apt/";

// Owns one descriptor and closes it on destruction; -1 means none. It can be moved but not copied,
// so two objects never close the same number.
class CleanupFd {
 public:
  explicit CleanupFd(int fd = -1) : fd_(fd) {}
  // The source is set to -1, otherwise its destructor would close the descriptor that now belongs
  // to the new object.
  CleanupFd(CleanupFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CleanupFd& operator=(CleanupFd&& o) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its dead
    // number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~CleanupFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads the current errno, so it has to be called before any other call that may overwrite it.
std::string cleanup_errno_text() { return std::strerror(errno); }

// O_NOFOLLOW covers only the last component of a path, so `name` must be a single entry name for
// links to be refused reliably.
CleanupFd open_dir_at(int at, const std::string& name) {
  return CleanupFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open folder, through a description of its own (a dup would
// share the read position).
std::optional<std::vector<std::string>> list_dir(int dir_fd) {
  int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  // On success the stream takes over `own` and closedir closes it; only the failure branch has to
  // close it by hand.
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return std::nullopt;
  }
  // The names are gathered completely before returning, so callers may delete entries without
  // disturbing a folder read in progress.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// A folder that cannot be listed counts as not empty, so callers leave it in place.
bool is_empty_dir(int dir_fd) {
  auto names = list_dir(dir_fd);
  return names && names->empty();
}

// A name equal to the suffix matches too: a file called just ".part" qualifies.
bool cleanup_name_ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Resolves "." and ".." by text alone, without looking at links on disk, and drops trailing
// slashes except for "/" itself: "/a/b/../c/" becomes "/a/c". strictly_below relies on this form.
std::string normal_abs(const std::string& path) {
  std::error_code ec;
  std::string s = fs::absolute(path, ec).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Compares text, so both paths must come from normal_abs. The slash after the root is required:
// "/a/bc" is not below "/a/b". The root "/" has its own case because it already ends in that
// slash.
bool strictly_below(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Deletes one entry of an open folder: a regular file (handed to the real user
// first, its size counted) or a link as itself. Anything else is left alone
// and counts as done with 0 bytes.
std::tuple<bool, std::uint64_t, std::string> remove_entry(int dir_fd, const std::string& name,
                                                          const std::string& full_path) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that has vanished meanwhile is already in the wanted state, so it is a success with
    // 0 bytes.
    if (errno == ENOENT) return {true, 0, ""};
    return {false, 0, cleanup_errno_text()};
  }
  std::uint64_t bytes = 0;
  if (S_ISREG(st.st_mode)) {
    // Taken before the unlink, since the name can no longer be examined afterwards.
    bytes = static_cast<std::uint64_t>(st.st_size);
    archive_seams::hand_over(full_path, false);
  } else if (!S_ISLNK(st.st_mode)) {
    return {true, 0, ""};
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return {false, 0, cleanup_errno_text()};
  return {true, bytes, ""};
}

// Files (every entry but a folder) and the bytes of the regular ones, below an open folder.
bool count_tree(int dir_fd, std::uint64_t& bytes, long long& files) {
  // False is returned only when this folder itself cannot be listed. Entries further down that
  // cannot be examined or opened are left out of the sums.
  auto names = list_dir(dir_fd);
  if (!names) return false;
  for (const auto& name : *names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CleanupFd child = open_dir_at(dir_fd, name);
      if (child.ok()) count_tree(child.get(), bytes, files);
    } else {
      ++files;
      if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return true;
}

// Deletes everything below an open folder; the first failure ends it.
std::string delete_tree(int dir_fd) {
  // An empty string means success. Any other result is the error text with the name of the
  // innermost entry that failed, not its whole path.
  auto names = list_dir(dir_fd);
  if (!names) return cleanup_errno_text();
  for (const auto& name : *names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return name + ": " + cleanup_errno_text();
    }
    if (S_ISDIR(st.st_mode)) {
      CleanupFd child = open_dir_at(dir_fd, name);
      if (!child.ok()) return name + ": " + cleanup_errno_text();
      std::string error = delete_tree(child.get());
      if (!error.empty()) return error;
      // AT_REMOVEDIR removes only an empty folder, so the contents must be gone first; an entry
      // created in between makes this step fail.
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return name + ": " + cleanup_errno_text();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return name + ": " + cleanup_errno_text();
    }
  }
  return "";
}

// The folders from `root` down to the folder of `path`, each opened without
// following a link. Nothing when `path` does not lie strictly below `root` or
// a folder on the way cannot be opened (a link among them, for one).
struct FolderChain {
  // fds[i] and paths[i] describe the same folder. All of them stay open because removing folder i
  // goes through the descriptor of folder i - 1.
  std::vector<CleanupFd> fds;             // fds[0] is the root
  std::vector<std::string> paths;  // their paths
  std::string leaf;                // the last component of `path`
};
std::optional<FolderChain> open_chain(const std::string& root_raw, const std::string& path_raw) {
  const std::string root = normal_abs(root_raw), path = normal_abs(path_raw);
  // Being strictly below the root guarantees at least one component, so parts.back() further down
  // is valid.
  if (!strictly_below(path, root)) return std::nullopt;
  FolderChain chain;
  // Opened without O_NOFOLLOW: the root itself may be a link, only the folders below it may not.
  chain.fds.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!chain.fds.back().ok()) return std::nullopt;
  chain.paths.push_back(root);
  std::vector<std::string> parts;
  // With root "/k" and path "/k/a/b/f.zip" the cut starts at index 3 and gives "a", "b", "f.zip".
  // For "/" only one character is dropped.
  for (const auto& c : fs::path(path.substr(root == "/" ? 1 : root.size() + 1))) parts.push_back(c.string());
  // Stops before the last component, which becomes `leaf`. It is never opened and need not exist,
  // so the chain also works for a file already deleted.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    CleanupFd next = open_dir_at(chain.fds.back().get(), parts[i]);
    if (!next.ok()) return std::nullopt;
    chain.paths.push_back(chain.paths.back() + "/" + parts[i]);
    chain.fds.push_back(std::move(next));
  }
  chain.leaf = parts.back();
  return chain;
}

// Removes the emptied folders of a chain from the deepest up; never its root.
int prune_chain(FolderChain& chain) {
  int removed = 0;
  // Ending at 1 spares the root and keeps the unsigned index from wrapping below zero. A chain
  // that holds only the root skips the loop.
  for (std::size_t i = chain.fds.size() - 1; i >= 1; --i) {
    // A folder with something left in it also keeps its parents non-empty, so the climb ends at
    // the first one.
    if (!is_empty_dir(chain.fds[i].get())) break;
    archive_seams::hand_over(chain.paths[i], false);
    const std::string name = fs::path(chain.paths[i]).filename().string();
    if (::unlinkat(chain.fds[i - 1].get(), name.c_str(), AT_REMOVEDIR) != 0) break;
    ++removed;
  }
  return removed;
}

// An entry of 0 bytes, such as a link, still raises the file count.
void count_removed(CleanupResult& r, std::uint64_t bytes) {
  if (bytes > 0) r.bytes_freed += bytes;
  ++r.deleted_files;
}

// Every ".part" below an open folder. True when something below it was
// deleted (so that the folder may have become empty).
bool remove_part_files(int dir_fd, const std::string& dir_path, CleanupResult& r) {
  auto names = list_dir(dir_fd);
  if (!names) return false;
  bool removed_here = false;
  for (const auto& name : *names) {
    const std::string full = dir_path + "/" + name;
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CleanupFd child = open_dir_at(dir_fd, name);
      if (!child.ok()) continue;
      // The recursion has to run before the emptiness test. A folder that was empty from the start
      // returns false and stays; only one emptied by this pass is removed.
      if (remove_part_files(child.get(), full, r) && is_empty_dir(child.get())) {
        archive_seams::hand_over(full, false);
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) {
          ++r.deleted_dirs;
          ++r.deleted_empty_dirs;
          // Reported upwards as well, so a nest of folders emptied by this pass disappears from
          // the deepest one up.
          removed_here = true;
        }
      }
    } else if (cleanup_name_ends_with(name, ".part")) {
      auto [ok, bytes, error] = remove_entry(dir_fd, name, full);
      if (ok) {
        count_removed(r, bytes);
        removed_here = true;
      } else {
        ++r.failed_deletes;
      }
    }
  }
  return removed_here;
}

// Every ".deb" and ".part" below an open folder; folders stay.
void remove_cached_packages(int dir_fd, const std::string& dir_path, CleanupResult& r) {
  auto names = list_dir(dir_fd);
  if (!names) return;
  for (const auto& name : *names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The type comes from fstatat without following links, so a link to a folder is not walked.
    if (S_ISDIR(st.st_mode)) {
      CleanupFd child = open_dir_at(dir_fd, name);
      if (child.ok()) remove_cached_packages(child.get(), dir_path + "/" + name, r);
    } else if (cleanup_name_ends_with(name, ".deb") || cleanup_name_ends_with(name, ".part")) {
      auto [ok, bytes, error] = remove_entry(dir_fd, name, dir_path + "/" + name);
      if (ok)
        count_removed(r, bytes);
      else
        ++r.failed_deletes;
    }
  }
}

// A local archive file and the name of its member in the kit. Candidates are collected first so
// that the kit is read once for all of them.
struct ArchiveCandidate {
  std::string path;
  std::string member;
};

// Deletes the local files of the archives the kit holds.
void remove_archives_in_kit(const std::string& kit, const std::string& kelmora, CleanupResult& r) {
  std::vector<ArchiveCandidate> candidates;
  for (const auto& [raw_id, record] : archives_by_id().items()) {
    // Each record has its own try block: one that throws counts as a failure and the rest are
    // still handled.
    try {
      const std::string id = trim(raw_id);
      // The kit's own id is passed over, or the kit would be a candidate for deletion itself.
      if (id.empty() || id == MONOLITH_ARCHIVE_ID || !catalog_archive_should_use_monolith(id)) continue;
      auto member = resolve_member_path_in_monolith(kit, id);
      if (!member) continue;
      auto resolved = resolve_archive_catalog_path(id);
      if (!resolved.path) continue;
      struct stat st{};
      if (::stat(resolved.path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      candidates.push_back({*resolved.path, *member});
    } catch (...) {
      ++r.failed_deletes;
    }
  }
  // Reading the kit means walking the whole archive, so it is spared when there is nothing to
  // compare.
  if (candidates.empty()) return;

  // The manifest alone is not proof: a truncated kit still has its first member.
  auto members = _read_kit_members(kit);
  // Without a complete member list no local archive is deleted, and the result says that the step
  // was skipped.
  if (!members) {
    r.skipped_local_archives = true;
    return;
  }
  for (const auto& c : candidates) {
    try {
      auto held = members->find(c.member);
      struct stat st{};
      // The local file goes only if the kit has a regular member of that name with exactly the
      // same size. With 1000 bytes on disk and 990 in the kit the file stays, and this is not
      // counted as a failure.
      if (held == members->end() || !held->second.regular || ::stat(c.path.c_str(), &st) != 0 ||
          static_cast<std::uint64_t>(st.st_size) != held->second.size)
        continue;
      // `kelmora` was already normalised by the caller; c.path is normalised here so that the two
      // compare as text.
      const bool in_kelmora = !kelmora.empty() && strictly_below(normal_abs(c.path), kelmora);
      std::optional<FolderChain> chain = in_kelmora ? open_chain(kelmora, c.path) : std::nullopt;
      CleanupFd outside;
      int parent = -1;
      std::string leaf;
      if (in_kelmora && !chain) {
        continue;  // a link among its folders: the file is not where the path says
      } else if (chain) {
        parent = chain->fds.back().get();
        leaf = chain->leaf;
      } else {
        // Outside the Kelmora folder: the catalog names that place itself; nothing is pruned there.
        outside = CleanupFd(::open(fs::path(c.path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!outside.ok()) {
          ++r.failed_deletes;
          continue;
        }
        parent = outside.get();
        leaf = fs::path(c.path).filename().string();
      }
      auto [ok, bytes, error] = remove_entry(parent, leaf, c.path);
      if (!ok) {
        ++r.failed_deletes;
        continue;
      }
      count_removed(r, bytes);
      // Pruning must follow the deletion, since the file would otherwise keep its folder
      // non-empty.
      if (chain) {
        const int pruned = prune_chain(*chain);
        r.deleted_dirs += pruned;
        r.deleted_empty_dirs += pruned;
      }
    } catch (...) {
      ++r.failed_deletes;
    }
  }
}

void remove_temp_folders(const std::vector<std::string>& bases, CleanupResult& r) {
  for (const auto& base : bases) {
    CleanupFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd.ok()) continue;
    auto names = list_dir(base_fd.get());
    if (!names) continue;
    for (const auto& name : *names) {
      bool wanted = false;
      // rfind with position 0 can match only at the start, which makes it a prefix test; one
      // matching prefix is enough.
      for (const auto& prefix : CLEANUP_TEMP_PREFIXES) wanted = wanted || name.rfind(prefix, 0) == 0;
      if (!wanted) continue;
      struct stat st{};
      if (::fstatat(base_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        ++r.failed_deletes;  // never walked, never handed over
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      auto [ok, bytes, files, error] = _remove_dir((fs::path(base) / name).string());
      if (ok) {
        r.bytes_freed += bytes;
        r.deleted_files += files;
        ++r.deleted_dirs;
      } else {
        ++r.failed_deletes;
      }
    }
  }
}

}  // namespace

// Walks the kit to its end and returns the list only if every entry could be read. A kit cut short
// thus gives nothing instead of a partial list.
std::optional<std::map<std::string, KitMemberFacts>> _read_kit_members(const std::string& kit_path) {
  TarReader reader;
  if (!reader.open(kit_path)) return std::nullopt;
  std::map<std::string, KitMemberFacts> members;
  for (;;) {
    archive_entry* entry = nullptr;
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) return members;
    if (next == TarReader::Next::failed) return std::nullopt;
    const char* name = archive_entry_pathname(entry);
    if (!name) continue;
    KitMemberFacts m;
    // A hard link entry refers to another member for its data, so it does not count as a regular
    // file here.
    m.regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
    m.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // When a name occurs twice the later entry replaces the earlier one, as it would on unpacking.
    members[name] = m;
  }
}

std::string _fmt_bytes(long long n) { return format_size(n < 0 ? 0 : n, "en"); }

// Returns 0 both for an empty file and for a path that cannot be examined; a link gives the size
// of its target.
std::uint64_t _safe_stat_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::tuple<bool, std::uint64_t, std::string> _remove_file(const std::string& path) {
  try {
    const fs::path p(normal_abs(path));
    CleanupFd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A missing parent folder means the file is gone too, which is a success. Any other reason is
    // returned as an error.
    if (!parent.ok()) return errno == ENOENT ? std::tuple<bool, std::uint64_t, std::string>{true, 0, ""}
                                             : std::tuple<bool, std::uint64_t, std::string>{false, 0, cleanup_errno_text()};
    return remove_entry(parent.get(), p.filename().string(), p.string());
  } catch (const std::exception& e) {
    return {false, 0, e.what()};
  }
}

std::tuple<bool, std::uint64_t, long long, std::string> _remove_dir(const std::string& path) {
  try {
    const fs::path p(normal_abs(path));
    CleanupFd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok()) return {true, 0, 0, ""};
    const std::string name = p.filename().string();
    struct stat st{};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {true, 0, 0, ""};
    if (S_ISLNK(st.st_mode)) return {false, 0, 0, "символическая ссылка: удаление не выполняется"};
    if (!S_ISDIR(st.st_mode)) return {true, 0, 0, ""};
    // Opening refuses links again, so a folder swapped for a link after the check above is an
    // error and is not walked.
    CleanupFd dir = open_dir_at(parent.get(), name);
    if (!dir.ok()) return {false, 0, 0, cleanup_errno_text()};
    std::uint64_t bytes = 0;
    long long files = 0;
    // Counted before the deletion, because the sizes cannot be read afterwards.
    count_tree(dir.get(), bytes, files);
    archive_seams::hand_over(p.string(), true);
    std::string error = delete_tree(dir.get());
    // The contents go through the folder's own descriptor, but the folder itself can only be
    // removed by name from its parent.
    if (error.empty() && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) error = cleanup_errno_text();
    if (!error.empty()) return {false, 0, 0, error};
    return {true, bytes, files, ""};
  } catch (const std::exception& e) {
    return {false, 0, 0, e.what()};
  }
}

// `path` itself is neither opened nor removed, only the empty folders between it and `stop_dir`.
// The result is the number removed, and 0 when the chain cannot be opened.
int _prune_empty_parents(const std::string& path, const std::string& stop_dir) {
  try {
    auto chain = open_chain(stop_dir, path);
    return chain ? prune_chain(*chain) : 0;
  } catch (...) {
    return 0;
  }
}

CleanupResult deep_cleanup_space(const CleanupOptions& options) {
  CleanupResult r;
  // An empty callback means the cleanup is never stopped. It is asked before steps 2 to 5, not
  // inside them, so a step once begun runs to its end.
  auto stop = [&] { return options.stop_requested && options.stop_requested(); };
  try {
    // 1. The kit: archive files may go only while it and its manifest read.
    std::string kit;
    auto resolved = resolve_archive_catalog_path(MONOLITH_ARCHIVE_ID);
    struct stat st{};
    if (!resolved.path || ::stat(resolved.path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      r.skipped_local_archives = true;
    } else {
      auto manifest = get_cached_monolith_manifest(*resolved.path);
      if (!manifest || !manifest->is_object())
        r.skipped_local_archives = true;
      else
        kit = *resolved.path;
    }

    // 2. Unfinished downloads and extractions.
    std::string kelmora;
    // Has its own try block so that a failure here costs only step 2. With `kelmora` empty, step 3
    // still runs, treats each archive as lying outside and prunes no folders.
    try {
      kelmora = normal_abs(archive_seams::kelmora_dir());
    } catch (...) {
      kelmora.clear();
    }
    if (!kelmora.empty() && !stop()) {
      CleanupFd top(::open(kelmora.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (top.ok()) remove_part_files(top.get(), kelmora, r);
    }

    // 3. Archives the kit holds.
    if (!kit.empty() && !stop()) remove_archives_in_kit(kit, kelmora, r);

    // 4. Temporary folders.
    if (options.include_tmp_dirs && !stop()) remove_temp_folders(options.temp_bases, r);

    // 5. The offline kit builder's private apt cache.
    const std::string cache = normal_abs(trim(options.apt_cache_dir));
    // Normalising first means "/var/cache/apt/../x" turns into "/var/cache/x" and is refused. The
    // added slash lets "/var/cache/apt" match the prefix, and the last condition then excludes
    // that shared folder itself. A blank option is tested on the raw text.
    if (!stop() && !trim(options.apt_cache_dir).empty() && (cache + "/").rfind(APT_CACHE_ROOT, 0) == 0 &&
        cache + "/" != APT_CACHE_ROOT) {
      CleanupFd dir(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.ok()) remove_cached_packages(dir.get(), cache, r);
    }
  } catch (...) {
  }
  // Placed after the try block, so the summary is added even when a step threw or the cleanup was
  // stopped, with the counts reached by then.
  r.details.push_back("Удалено файлов: " + std::to_string(r.deleted_files) + ", каталогов: " +
                      std::to_string(r.deleted_dirs) + " (пустых: " + std::to_string(r.deleted_empty_dirs) +
                      "), освобождено: " + _fmt_bytes(static_cast<long long>(r.bytes_freed)));
  return r;
}

}  // namespace qvt
