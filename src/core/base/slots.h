// Process-wide slots besides the catalog tables (core/config/catalog.h), the
// source tables (core/config/sources.h) and the cancel flag / process state
// (core/base/state.h).
//
// Every slot is read through its accessor at the moment of use; no module keeps
// a copy. All accessors here are safe from any thread.
#pragma once

#include <string>

namespace qvt {

// CURRENT_PLATFORM: the detected build ("1-7", "1-8"), empty when undetected.
// Set once at the start of main (_init_current_platform, core/config/astra_build.h).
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

// Decided from the operating system: apt, dpkg, sudo and self-update paths run
// only when true.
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

// Start values for a configuration load: no platform yet, the operating-system
// facts detected again.
void reset_platform_slots();

}  // namespace qvt
