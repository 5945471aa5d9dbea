// The private folders a self-update downloads into, and their clean-up.
//
// A folder is <temp>/qvt-update-<pid>-XXXXXX (mkdtemp: 0700, the running
// account's), the PID being the process that made it. An update cut short
// where no destructor runs (the program killed, the machine switched off)
// leaves its folder behind, up to a whole build in size; a later start tells
// by that PID whether the owner still runs and removes the folder when not.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qvt {

// The name's fixed head.
inline constexpr const char* UPDATE_SCRATCH_PREFIX = "qvt-update-";

// A new folder in the temporary folder, removed with the object.
class UpdateScratchFolder {
 public:
  UpdateScratchFolder();
  ~UpdateScratchFolder() { remove(); }
  UpdateScratchFolder(const UpdateScratchFolder&) = delete;
  UpdateScratchFolder& operator=(const UpdateScratchFolder&) = delete;
  // Also before a restart that replaces the process (no destructor runs then).
  void remove();
  // Empty when the folder could not be made (errno tells why).
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The PID in an update folder's name; 0 for any other name.
pid_t update_scratch_owner(const std::string& name);

// Removes the update folders in `temp_dir` whose owner no longer runs: only
// real folders (a link is neither removed nor followed) of the running
// account; nothing inside is followed either. Returns those removed.
std::vector<std::filesystem::path> remove_stale_update_folders(const std::filesystem::path& temp_dir);

}  // namespace qvt
