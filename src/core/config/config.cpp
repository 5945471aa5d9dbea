/*
 * Fills the process-wide tables from two files in one catalog folder and settles which folder that
 * is. Loading resets the slots first, then reads the sources, then the catalog, and last builds
 * the catalog tables from the parsed JSON and the detected version. The folder comes from the
 * caller, else from the unpacked resources, else from a search upward from the executable.
 */
#include "core/config/config.h"

#include <unistd.h>


#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/config/resources.h"
#include "core/config/sources.h"
#include "core/log/print.h"

namespace qvt {
namespace {

std::filesystem::path running_executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The empty path makes find_catalog_dir_from fall back to the current folder.
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

}  // namespace

void load_configuration(const ConfigPaths& paths) {
  // Start values of the process-wide slots.
  set_cancel_operation(false);
  store_process_state(ProcessState::idle);
  store_process_paused(false);
  reset_platform_slots();
  set_release_paths(paths.release);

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
  std::error_code ec;
  if (exe_dir.empty()) return fs::current_path(ec) / "Code" / "catalog";
  // Looks one level up only: /opt/a/Code/bin gives /opt/a/Code/catalog if that folder exists.
  if (exe_dir.parent_path().filename() == "Code" && fs::is_directory(exe_dir.parent_path() / "catalog", ec))
    return exe_dir.parent_path() / "catalog";
  for (fs::path dir = exe_dir;; dir = dir.parent_path()) {
    if (fs::is_directory(dir / "Code", ec)) return dir / "Code" / "catalog";
    // Development tree: the shipped data lies in resources/.
    if (fs::is_directory(dir / "resources" / "Code", ec)) return dir / "resources" / "Code" / "catalog";
    // The root is its own parent, which ends the loop; testing this last lets the root be searched
    // too.
    if (dir == dir.parent_path()) break;
  }
  return exe_dir / "Code" / "catalog";
}

std::filesystem::path find_catalog_dir() {
  std::filesystem::path res = get_resource_dir();
  if (!res.empty()) return res / "Code" / "catalog";
  return find_catalog_dir_from(running_executable_dir());
}

}  // namespace qvt
