// Puts a downloaded executable in place of an installed one without a moment
// in which the installed name is missing or holds a partial file: the new file
// (beside the target, so on the same file system) is given the target's owner
// and mode 0755 and flushed through its descriptor, the old file is kept as a
// hard link named <target>.qvt_up_old, one rename replaces the name, the
// folder is flushed and the link goes. A running executable is never written
// in place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qvt {

inline constexpr const char* SET_ASIDE_SUFFIX = ".qvt_up_old";

// The system calls of a swap, one method a step; each returns 0 or an errno
// value. Tests replace single steps to make them fail.
class SwapFileOps {
 public:
  virtual ~SwapFileOps() = default;
  virtual int open_read(const std::filesystem::path& path, int& fd);  // O_NOFOLLOW
  virtual int fchown(int fd, uid_t uid, gid_t gid);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fsync(int fd);
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int unlink(const std::filesystem::path& path);
  virtual int fsync_dir(const std::filesystem::path& dir);
};

// The system's own calls.
SwapFileOps& system_swap_file_ops();

// Swaps `temp_path` onto `target`. On failure the target is what it was
// before (or still absent), the set-aside link is gone, and `error` names the
// failed step; the temporary file is left for the caller to delete.
bool swap_in_executable(const std::filesystem::path& temp_path, const std::filesystem::path& target,
                        std::string* error = nullptr, SwapFileOps& ops = system_swap_file_ops());

}  // namespace qvt
