/*
 * Settings for the offline kit code are resolved here, and the package cache is prepared and
 * emptied by them. One mutex-guarded global holds the overrides; readers take a copy with the gaps
 * filled in, so a change affects later calls but not a copy already taken. Folder creation and
 * clearing share one function, which makes the folders before it walks them.
 */
#include "utils/kits/offline/offline_package_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "core/base/constants.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/transfer/network_status.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

std::mutex g_env_mutex;
OfflineKitEnv g_env;

// The size test comes first because the subtraction is unsigned: "deb" against ".deb" would give 3
// - 4 and wrap around.
bool cache_name_ends_with(const std::string& s, const char* tail) {
  const std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

OfflineKitEnv offline_kit_env() {
  OfflineKitEnv env;
  {
    // The lock covers only the copy. Defaults go into the local value, so the global keeps its
    // empty fields and they are resolved anew on each call.
    std::lock_guard lock(g_env_mutex);
    env = g_env;
  }
  if (env.cache_dir.empty()) env.cache_dir = OFFLINE_APT_CACHE_DIR;
  if (env.repo_dir.empty()) env.repo_dir = OFFLINE_REPO_UNPACK_PATH;
  if (env.temp_dir.empty()) env.temp_dir = "/var/tmp";
  if (env.scanpackages_program.empty()) env.scanpackages_program = "dpkg-scanpackages";
  if (env.scanpackages_fallback.empty()) env.scanpackages_fallback = "/usr/bin/dpkg-scanpackages";
  // Filled in because calling an empty std::function throws.
  if (!env.network_available) env.network_available = [] { return network_available(); };
  return env;
}

void set_offline_kit_env_for_tests(const OfflineKitEnv& env) {
  std::lock_guard lock(g_env_mutex);
  g_env = env;
}

std::string apt_archives_partial_dir() { return (fs::path(offline_kit_env().cache_dir) / "partial").string(); }

std::vector<std::string> _apt_offline_cache_opts() {
  return {"-o", "Dir::Cache::archives=" + offline_kit_env().cache_dir, "-o",
          "Dir::Cache::archives::partial=" + apt_archives_partial_dir()};
}

void _ensure_offline_cache_dirs(bool clear_cache) {
  const std::string cache = offline_kit_env().cache_dir;
  const std::string partial = apt_archives_partial_dir();
  // Creates the cache folder on the way, since "partial" lies below it. This overload throws,
  // unlike the permission step after it, which only warns.
  fs::create_directories(partial);
  for (const auto& dir : {cache, partial}) {
    std::error_code ec;
    // Needed even after creation: the umask may have narrowed a new folder's mode, and an existing
    // folder keeps the mode it had.
    fs::permissions(dir, fs::perms(DIR_PERMISSIONS), fs::perm_options::replace | fs::perm_options::nofollow, ec);
    if (ec)
      universal_print("[OFFLINE] Не удалось установить права на offline-cache: " + ec.message(),
                      {"analysis", "WARNING", true});
  }
  if (!clear_cache) return;
  int removed = 0;
  std::error_code ec;
  // With the error code overloads, a failure while walking ends the loop instead of throwing.
  for (fs::recursive_directory_iterator it(cache, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Files with other endings stay in the cache.
    if (!cache_name_ends_with(name, ".deb") && !cache_name_ends_with(name, ".part")) continue;
    std::error_code sec;
    // A folder named like a package is kept, but the walk still enters it.
    if (it->is_directory(sec)) continue;
    std::error_code rec;
    // False without an error means the file was already gone, so it is neither counted nor
    // reported.
    if (fs::remove(it->path(), rec)) {
      ++removed;
    } else if (rec) {
      universal_print("[OFFLINE] Не удалось удалить файл offline-cache " + it->path().string() + ": " + rec.message(),
                      {"analysis", "WARNING", true});
    }
  }
  universal_print("[OFFLINE] Offline-cache очищен: " + std::to_string(removed) + " файлов удалено (" + cache + ")",
                  {"analysis", "INFO", true});
}

void _cleanup_offline_cache_after_success() { _ensure_offline_cache_dirs(true); }

std::string find_dpkg_scanpackages() {
  const OfflineKitEnv env = offline_kit_env();
  std::string found = find_program(env.scanpackages_program);
  if (!found.empty()) return found;
  const std::string fallback = env.scanpackages_fallback;
  // stat follows links, so a link to a regular file is accepted too.
  struct stat st{};
  if (::stat(fallback.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return fallback;
  return "";
}

}  // namespace qvt
