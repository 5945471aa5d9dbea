// The user's choice of update sources, kept in the settings file under
// `update_check_sources_enabled` (source id -> on/off). An id without a member
// counts as switched on. Read by the update checks in console and GUI mode,
// written by the update-check window.
#pragma once

#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

inline constexpr const char* UPDATE_CHECK_SOURCES_SETTINGS_KEY = "update_check_sources_enabled";

// The stored switches (an empty object when the record is not an object),
// each reduced to true or false; then every id of `ids` (a list of texts)
// without a member is added as true. An empty `path` means the settings file
// of the start directory.
Json load_update_source_settings(const Json& ids = nullptr, const std::string& path = "");

// Stores `switches` (id -> value, reduced to true/false) as the whole record;
// anything but an object stores an empty object.
bool save_update_source_settings(const Json& switches, const std::string& path = "");

// The records of `sources` (a list of SourceRecord), in order, that are
// objects with a non-empty `id`, whose `enabled` is absent or true-like, and
// that the user has switched on.
Json filter_update_sources_by_settings(const Json& sources, const std::string& path = "");

}  // namespace qvt
