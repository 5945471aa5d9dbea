/*
 * Finds the catalog folder, resets process-wide slots and fills the source and catalog tables from
 * two files in that folder. The folder comes from the caller, else from the resource directory,
 * else from a search upward from the executable. The two text slots share one mutex and are
 * returned as copies, while the pointer and flags are separate atomics. The log file path, GUI
 * instance and toolkit flag survive a reload.
 */
#include "core/config.h"

#include <unistd.h>
#include <sys/utsname.h>

#include <atomic>
#include <mutex>

#include "core/catalog.h"
#include "core/print.h"
#include "core/resources.h"
#include "core/sources.h"
#include "core/state.h"

namespace qvt {
namespace {

std::mutex g_slots_mutex;
std::string g_current_platform;
std::string g_global_log_file;
std::atomic<GuiInstance*> g_gui_instance{nullptr};
std::atomic<bool> g_toolkit_loaded{false};
bool detect_linux() {
  struct utsname u {};
  // A failed uname counts as not Linux, so the paths that need Linux stay off.
  if (uname(&u) != 0) return false;
  return std::string(u.sysname) == "Linux";
}

bool detect_process_info() {
  std::error_code ec;
  return std::filesystem::exists("/proc/self/stat", ec);
}

// Decided again by every load; the start values already hold the answer so that
// readers before the first load see the same.
std::atomic<bool> g_is_linux{detect_linux()};
std::atomic<bool> g_flags_process_info{detect_process_info()};
// libcurl and OpenSSL are linked into every build.
std::atomic<bool> g_flags_http{true};
std::atomic<bool> g_flags_gdrive{true};
std::atomic<bool> g_flags_cipher{true};

std::filesystem::path running_executable_dir() {
  std::error_code ec;
  // Linux keeps this link pointing at the running binary, so the result does not depend on the
  // current folder or on how the program was started.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

}  // namespace

void load_configuration(const ConfigPaths& paths) {
  // Start values of the process-wide slots.
  set_cancel_operation(false);
  store_process_state(ProcessState::idle);
  store_process_paused(false);
  {
    // The block releases the mutex before the files are read; it is not recursive, so calling a
    // text slot accessor while holding it would deadlock.
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    g_current_platform.clear();
  }
  g_is_linux = detect_linux();
  g_flags_process_info = detect_process_info();
  set_release_paths(paths.release);

  // A folder given by the caller is taken as is, without a check that it exists.
  std::filesystem::path dir = paths.catalog_dir.empty() ? find_catalog_dir() : paths.catalog_dir;
  set_sources_tables(load_sources(dir / SOURCES_FILE_NAME));

  Json catalog = load_catalog(dir / CATALOG_FILE_NAME);
  // The release files are read once for the whole catalog.
  build_catalog_tables(catalog, detect_astra_version(paths.release));
  log_debug("[CONFIG] Каталог загружен из " + dir.string() + ": компонентов " +
            std::to_string(components_config().size()) + ", архивов " +
            std::to_string(catalog_archives().size()));
}

std::filesystem::path find_catalog_dir_from(const std::filesystem::path& exe_dir) {
  namespace fs = std::filesystem;
  // With an error code the filesystem checks report failure as false instead of throwing, so an
  // unreadable folder is passed over.
  std::error_code ec;
  if (exe_dir.empty()) return fs::current_path(ec) / "Code" / "catalog";
  // For /opt/Code/bin this gives /opt/Code/catalog if that folder exists. It comes before the
  // upward walk, which accepts a Code folder without looking for catalog in it.
  if (exe_dir.parent_path().filename() == "Code" && fs::is_directory(exe_dir.parent_path() / "catalog", ec))
    return exe_dir.parent_path() / "catalog";
  // From /srv/app/bin the walk tries bin, then app, and so on; the nearest match wins, and Code
  // beats resources/Code at the same level.
  for (fs::path dir = exe_dir;; dir = dir.parent_path()) {
    if (fs::is_directory(dir / "Code", ec)) return dir / "Code" / "catalog";
    // Development tree: the shipped data lies in resources/.
    if (fs::is_directory(dir / "resources" / "Code", ec)) return dir / "resources" / "Code" / "catalog";
    // The root is its own parent, which ends the walk.
    if (dir == dir.parent_path()) break;
  }
  return exe_dir / "Code" / "catalog";
}

std::filesystem::path find_catalog_dir() {
  std::filesystem::path res = get_resource_dir();
  if (!res.empty()) return res / "Code" / "catalog";
  return find_catalog_dir_from(running_executable_dir());
}

std::string get_current_platform() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  return g_current_platform;
}

void set_current_platform(const std::string& platform) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_current_platform = platform;
}

std::string get_global_log_file() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  return g_global_log_file;
}

void set_global_log_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_global_log_file = path;
}

GuiInstance* get_gui_instance() { return g_gui_instance.load(); }
void set_gui_instance(GuiInstance* instance) { g_gui_instance.store(instance); }

bool is_toolkit_loaded() { return g_toolkit_loaded.load(); }
void set_toolkit_loaded(bool loaded) { g_toolkit_loaded.store(loaded); }

bool is_linux() { return g_is_linux.load(); }

FacilityFlags facility_flags() {
  // Four separate loads, so a reload running at the same time may be seen partly done.
  return FacilityFlags{g_flags_process_info.load(), g_flags_http.load(), g_flags_gdrive.load(),
                       g_flags_cipher.load()};
}

}  // namespace qvt
