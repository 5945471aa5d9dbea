/*
 * Records in the settings when each platform's OS update last succeeded, and answers queries from
 * a copy kept in memory. A query works out the platform key first, then takes the mutex and looks
 * the entry up in the copy, which state_locked() fills on first use. A success changes the copy
 * under the mutex, but the save runs after the mutex is released.
 */
#include "managers/installer/system_update_marker.h"

#include <exception>

#include "core/base/slots.h"
#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "core/text/strings.h"

namespace qvt {

namespace {

constexpr const char* UNKNOWN_PLATFORM = "unknown";

// localtime_r fills the caller's own struct, so concurrent calls don't share a static buffer. A
// four-digit year gives 19 characters, well within the 32.
std::string local_time_text(std::time_t ts) {
  std::tm local{};
  localtime_r(&ts, &local);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

const Json* platform_entry(const Json& state, const std::string& platform) {
  if (!state.is_object()) return nullptr;
  auto it = state.find(platform);
  if (it == state.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

SystemUpdateMarker::SystemUpdateMarker(SystemUpdateMarkerSettings settings) : settings_(std::move(settings)) {}

std::string SystemUpdateMarker::_platform_key() const {
  std::string platform;
  try {
    platform = trim(settings_.current_platform ? settings_.current_platform() : get_current_platform());
  } catch (const std::exception&) {
    platform.clear();
  }
  // Case is ignored in this comparison alone: "UNKNOWN" becomes "unknown", while another name
  // keeps its case as the key.
  if (platform.empty() || to_lower_ascii(platform) == UNKNOWN_PLATFORM) return UNKNOWN_PLATFORM;
  return platform;
}

// The caller must hold mutex_, and keep it while using the returned reference into cache_. If the
// load throws, cache_ stays unset and the next call reads again.
Json& SystemUpdateMarker::state_locked() {
  if (!cache_) {
    Json value = load_setting(SYSTEM_UPDATE_STATE_KEY, Json::object(), settings_.settings_path);
    cache_ = value.is_object() ? std::move(value) : Json::object();
  }
  return *cache_;
}

Json SystemUpdateMarker::_load_system_update_state() {
  std::lock_guard lock(mutex_);
  try {
    return state_locked();
  } catch (const std::exception&) {
    // Storing the empty object ends the retries: later calls find cache_ set and don't read again.
    cache_ = Json::object();
    return *cache_;
  }
}

bool SystemUpdateMarker::_has_system_update_marker() {
  try {
    const std::string platform = _platform_key();
    std::lock_guard lock(mutex_);
    const Json* entry = platform_entry(state_locked(), platform);
    if (!entry) return false;
    auto ts = entry->find("last_success_ts");
    return ts != entry->end() && json_truthy(*ts);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> SystemUpdateMarker::last_success_time() {
  try {
    const std::string platform = _platform_key();
    std::lock_guard lock(mutex_);
    const Json* entry = platform_entry(state_locked(), platform);
    if (!entry) return std::nullopt;
    auto time = entry->find("last_success_time");
    if (time == entry->end() || time->is_null()) return std::nullopt;
    // A value that isn't a string is returned as its JSON text, so the number 5 gives "5".
    return time->is_string() ? time->get<std::string>() : time->dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool SystemUpdateMarker::_mark_system_update_success() {
  std::string error;
  try {
    const std::string platform = _platform_key();
    const std::time_t now = settings_.now ? settings_.now() : std::time(nullptr);
    Json state;
    {
      std::lock_guard lock(mutex_);
      Json& cached = state_locked();
      cached[platform] = Json{{"last_success_ts", static_cast<long long>(now)},
                              {"last_success_time", local_time_text(now)}};
      // A copy taken under the lock lets the save run without it, so queries on other threads
      // don't wait for the file.
      state = cached;
    }
    if (save_settings(Json{{SYSTEM_UPDATE_STATE_KEY, std::move(state)}}, settings_.settings_path, &error)) return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  universal_print("[WARNING] Не удалось сохранить маркер успешного обновления ОС: " + error,
                  {"analysis", "WARNING", false});
  return false;
}

}  // namespace qvt
