/*
 * Builds the set of system locations the repository code works with, as they are or moved below
 * another root.
 */
#include "repos/repo_paths.h"

#include <unistd.h>

#include "core/base/constants.h"

namespace qvt {

RepoPaths system_repo_paths() {
  return {SOURCES_LIST_PATH, SOURCES_LIST_D_PATH, SOURCES_LIST_D_ORIG_BACKUP_DIR, OFFLINE_REPO_UNPACK_PATH,
          "/proc/mounts",    "/var/tmp",          ::geteuid() == 0};
}

RepoPaths repo_paths_under(const std::string& root, bool as_root) {
  // Plain joining: "/tmp/t" gives "/tmp/t/var/tmp", so `root` comes without a trailing "/".
  return {root + SOURCES_LIST_PATH,
          root + SOURCES_LIST_D_PATH,
          root + SOURCES_LIST_D_ORIG_BACKUP_DIR,
          root + OFFLINE_REPO_UNPACK_PATH,
          "/proc/mounts",
          root + "/var/tmp",
          as_root};
}

}  // namespace qvt
