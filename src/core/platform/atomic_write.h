// Replacing a file as a whole so that a reader sees the old content or the
// new, never a part, and a kill at any moment leaves no named debris behind:
// the program's one write-beside-and-rename, for secrets, the user's files and
// the APT lists alike.
//
// The content goes into an unnamed temporary file (O_TMPFILE) in the target's
// folder, gets its mode (and owner) before it has a name, is synced, then
// linked in as ".<name>.tmp-XXXXXX" and renamed over the target. Where the
// file system has no unnamed files, the temporary is created under that name
// straight away. Either way the writer holds an exclusive flock on the
// temporary while it lives, so a later write can tell debris of a killed
// writer (no lock held) from a write in progress, and removes it.
//
// A link at the target is replaced, never followed. Nothing here logs: a
// failure comes back as false and a Russian text for the caller's log line.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvt {

struct AtomicWriteOptions {
  mode_t mode = 0600;  // exact mode of the new file, the umask does not apply
  // Owner the file gets before it has a name (root writing into a user's home).
  std::optional<uid_t> owner_uid;
  std::optional<gid_t> owner_gid;
  // An existing regular file at the target passes on its owner (and group)
  // and its mode, in place of `owner_*` and `mode`; a new file gets those.
  // A link at the target is no such file: it is replaced with the given ones.
  bool keep_existing_owner = false;
  bool keep_existing_mode = false;
  // Access and modification times of the new file; now when unset.
  std::optional<std::array<struct timespec, 2>> times;
  // Tests turn this off to take the named-temporary path of file systems
  // without O_TMPFILE.
  bool allow_unnamed_temporary = true;
};

// Writes `content` to `target` as described above; true when the target now
// holds it. On false, `error` (when given) says why and the target is as before.
bool write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       const AtomicWriteOptions& options = {}, std::string* error = nullptr);

// Writes the content of a large file (an archive) into the temporary,
// which `write_content` gets open for writing at offset 0; the rest is as for
// write_file_atomic. False from `write_content` (with its text) leaves the
// target as it was and no temporary behind.
using AtomicContentWriter = std::function<bool(int fd, std::string& error)>;
bool write_file_atomic_with(const std::filesystem::path& target, const AtomicContentWriter& write_content,
                            const AtomicWriteOptions& options = {}, std::string* error = nullptr);

// Whether `file_name` is a temporary of write_file_atomic for `target_name`.
bool is_atomic_write_temporary(std::string_view file_name, std::string_view target_name);

// Removes temporaries of `target` left by killed writers: regular files of the
// pattern owned by `owner` on which no writer holds its lock. Returns how many.
int remove_stale_temporaries(const std::filesystem::path& target, uid_t owner);

}  // namespace qvt
