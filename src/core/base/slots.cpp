#include "core/base/slots.h"

#include <sys/utsname.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace qvt {
namespace {

std::mutex g_slots_mutex;
std::string g_current_platform;
std::string g_global_log_file;
std::atomic<GuiInstance*> g_gui_instance{nullptr};
std::atomic<bool> g_toolkit_loaded{false};

bool detect_linux() {
  struct utsname u {};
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
// libcurl is linked into every build; OpenSSL's libcrypto is opened on first
// use (cipher_facility_available() also checks that it loads).
std::atomic<bool> g_flags_http{true};
std::atomic<bool> g_flags_gdrive{true};
std::atomic<bool> g_flags_cipher{true};

}  // namespace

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
  return FacilityFlags{g_flags_process_info.load(), g_flags_http.load(), g_flags_gdrive.load(),
                       g_flags_cipher.load()};
}

void reset_platform_slots() {
  set_current_platform("");
  g_is_linux = detect_linux();
  g_flags_process_info = detect_process_info();
}

}  // namespace qvt
