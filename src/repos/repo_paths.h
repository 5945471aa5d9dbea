// Where the repository code finds the system's files: the APT lists and their
// first-run snapshot, the offline repository, the mount table and the folder
// for temporary files. The system's paths by default; tests put them all
// below a folder of their own, so no test reaches this host's /etc/apt.
#pragma once

#include <string>

namespace qvt {

struct RepoPaths {
  std::string sources_list;         // /etc/apt/sources.list
  std::string sources_list_d;       // /etc/apt/sources.list.d
  std::string sources_list_d_orig;  // /etc/apt/sources.list.d.orig
  std::string offline_repo;         // /var/cache/apt/offline-repo (its folders; the apt line keeps the system path)
  std::string proc_mounts;          // /proc/mounts
  std::string temp_dir;             // /var/tmp
  bool as_root = false;             // the effective user is root
};

// The system's paths and the real effective user.
RepoPaths system_repo_paths();
// The same layout below `root` (for tests); `as_root` as given. The mount
// table stays /proc/mounts unless the caller changes it.
RepoPaths repo_paths_under(const std::string& root, bool as_root);

}  // namespace qvt
