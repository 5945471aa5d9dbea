// Loading the configuration, and the process-wide slots it holds besides the
// catalog tables (core/catalog.h), the source tables (core/sources.h) and the
// cancel flag / process state (core/state.h).
//
// Every slot is read through its accessor at the moment of use; no module keeps
// a copy. All accessors here are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/astra_build.h"

namespace qvt {

struct ConfigPaths {
  // Folder holding bundle.dat and extern.dat; empty: find_catalog_dir().
  std::filesystem::path catalog_dir;
  ReleasePaths release;
};

// Builds the tables: sets the slots below to their start values, reads the
// sources file, then the catalog, rendering "{ASTRA_BUILD}" with the build
// detected once for this load. Never fails: bad files give empty tables and a
// log line. Called by the entry point after the variant is fixed; tests call it
// again with fixture paths (not while other threads read the tables).
void load_configuration(const ConfigPaths& paths = {});

// The catalog folder: Code/catalog of the resource directory (core/resources.h);
// without one, searched from the folder of the running executable (a parent
// named Code with a catalog sub-folder; else the first folder upward with a Code
// or resources/Code sub-folder; else Code/catalog beside the executable), and
// Code/catalog of the current folder when the executable path is unknown.
std::filesystem::path find_catalog_dir();
// The same search from an explicit executable folder (empty: current folder).
std::filesystem::path find_catalog_dir_from(const std::filesystem::path& exe_dir);

inline constexpr const char* CATALOG_FILE_NAME = "bundle.dat";
inline constexpr const char* SOURCES_FILE_NAME = "extern.dat";

// CURRENT_PLATFORM: the detected build ("1-7", "1-8"), empty when undetected.
// Set once at the start of main (_init_current_platform, core/astra_build.h).
std::string get_current_platform();
void set_current_platform(const std::string& platform);

// GLOBAL_LOG_FILE: path of this run's analysis log; empty until early logging sets it.
std::string get_global_log_file();
void set_global_log_file(const std::string& path);

// The GUI instance slot. The application object derives from GuiInstance and
// publishes itself once built; console mode leaves the slot empty. Lower layers
// never include GUI headers: each declares the small interface it needs next to
// itself and asks `dynamic_cast<const Iface*>(get_gui_instance())`, so a missing
// instance or a missing capability both read as nullptr.
class GuiInstance {
 public:
  virtual ~GuiInstance() = default;
};
GuiInstance* get_gui_instance();
void set_gui_instance(GuiInstance* instance);

// Set once the widget toolkit is loaded (the Tcl interpreter is up).
bool is_toolkit_loaded();
void set_toolkit_loaded(bool loaded);

// Decided at load from the operating system: apt, dpkg, sudo and self-update
// paths run only when true.
bool is_linux();

// Optional facilities present in this build; code needing an absent one takes
// its fallback path.
struct FacilityFlags {
  bool process_info = false;       // process and system information (/proc)
  bool http_client = false;        // HTTP(S) client
  bool gdrive = false;             // Google Drive folder downloads
  bool credential_cipher = false;  // cipher of the credential store
};
FacilityFlags facility_flags();

}  // namespace qvt
