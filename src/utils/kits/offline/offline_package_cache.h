// The private apt package cache the kit builder collects into, and the places
// the offline kit code works in. apt is pointed at the cache with four
// arguments, so the system's own cache (/var/cache/apt/archives) is never
// touched; the cache is emptied of package files when a build starts and after
// it succeeded. The cache folders are system folders: root-owned, 0755, never
// handed to the real user.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvt {

// Where the offline kit code works; the system's places by default. Tests move
// them below a folder of their own.
struct OfflineKitEnv {
  std::string cache_dir;              // OFFLINE_APT_CACHE_DIR
  std::string repo_dir;               // OFFLINE_REPO_UNPACK_PATH
  std::string temp_dir;               // "/var/tmp": work folders of builds and deployments
  std::string scanpackages_program;   // "dpkg-scanpackages", looked up on PATH
  std::string scanpackages_fallback;  // "/usr/bin/dpkg-scanpackages", when PATH has none
  std::function<bool()> network_available;  // empty: network_available()
};
OfflineKitEnv offline_kit_env();
// Test hook; a default-constructed value brings the system's places back.
void set_offline_kit_env_for_tests(const OfflineKitEnv& env);

// "-o", "Dir::Cache::archives=<cache>", "-o", "Dir::Cache::archives::partial=<cache>/partial".
std::vector<std::string> _apt_offline_cache_opts();
// The cache's "partial" folder.
std::string apt_archives_partial_dir();

// Creates the cache and its partial folder (0755, root's) and, with
// `clear_cache`, deletes every ".deb" and ".part" file below it. Throws when
// the folders cannot be made.
void _ensure_offline_cache_dirs(bool clear_cache = false);
void _cleanup_offline_cache_after_success();

// The dpkg-scanpackages to run: the one on PATH, else the fallback when it is a
// file; empty when neither.
std::string find_dpkg_scanpackages();

}  // namespace qvt
