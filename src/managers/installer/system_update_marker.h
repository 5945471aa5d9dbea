// The OS-update success marker: the settings key `system_update_state`, one
// entry per platform key ("1-7", "1-8" or "unknown"), each
// {"last_success_ts": <epoch seconds>, "last_success_time": "%Y-%m-%d %H:%M:%S"}.
// A platform has a marker when its entry is an object whose `last_success_ts`
// is present and not zero; a value that is not an object counts as empty.
//
// The key is read from the settings file once, at the first query, and kept
// for the marker's life; every successful OS update writes the platform's
// entry into that copy and saves the whole copy as the one key (the other
// platforms' entries and the file's other keys stay as they are). A failed
// save leaves the copy marked. One marker lives in the component installer.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

inline constexpr const char* SYSTEM_UPDATE_STATE_KEY = "system_update_state";

struct SystemUpdateMarkerSettings {
  // The settings file; empty: get_settings_file_path().
  std::string settings_path;
  // The detected build; empty: get_current_platform(), read on every call.
  std::function<std::string()> current_platform;
  // Now, in epoch seconds; empty: std::time(nullptr).
  std::function<std::time_t()> now;
};

class SystemUpdateMarker {
 public:
  explicit SystemUpdateMarker(SystemUpdateMarkerSettings settings = {});

  // The detected build, trimmed; "unknown" when it is empty or unknown.
  std::string _platform_key() const;
  // The cached `system_update_state`, always an object: read at the first
  // call (missing key, non-object value or read error give {}), then kept.
  Json _load_system_update_state();
  // Whether the current platform has a marker; false on any error.
  bool _has_system_update_marker();
  // The current platform's `last_success_time`, when its entry holds one.
  std::optional<std::string> last_success_time();
  // Marks the current platform now and saves the whole state. A failure logs
  // "[WARNING] Не удалось сохранить маркер успешного обновления ОС: ..." and
  // returns false; the in-memory marker stays set either way.
  bool _mark_system_update_success();

 private:
  Json& state_locked();

  SystemUpdateMarkerSettings settings_;
  std::mutex mutex_;
  std::optional<Json> cache_;
};

}  // namespace qvt
