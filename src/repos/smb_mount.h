// Mounting an SMB share at its mount point and unmounting it, both through
// pkexec. A password reaches the mount only through a temporary credentials
// file of mode 0600 that is removed as soon as the mount command has ended.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qvt {

// Whether `mount_point` (made absolute and normalised) is a mount point in
// `proc_mounts`; an empty or missing path, or an unreadable table, is not.
bool is_mount_point_mounted(const std::string& mount_point, const std::string& proc_mounts = "/proc/mounts");

struct SmbMountRequest {
  std::string server;
  std::string share;
  std::string mount_point;
  std::string path_inside_share;  // applied by the base folder, not by the mount
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> credentials_file;
  int subprocess_timeout = 30;  // seconds
};

// Where the mount looks: the mount table, the folder of the temporary
// credentials file and the folders mount.cifs is looked for in.
struct SmbMountPaths {
  std::string proc_mounts = "/proc/mounts";
  std::string temp_dir = "/var/tmp";
  std::optional<std::string> search_path;  // ':'-separated; unset: this process's PATH
};

// (ok, message) with the Russian texts the repositories tab and the mirror step show.
std::pair<bool, std::string> mount_smb(const SmbMountRequest& request, const SmbMountPaths& paths = {});
std::pair<bool, std::string> unmount_smb(const std::string& mount_point, const SmbMountPaths& paths = {});

}  // namespace qvt
