// The user settings file `.settings.json` in the start directory: one JSON
// object whose top-level keys belong to different writers (window layouts, the
// Programs tab's switches, the update-source choice, the OS-update marker).
// Each writer replaces only its own keys in the file's current content.
//
// Every read and every read-modify-write runs under one process-wide lock,
// so a window save on the Tk thread and an installer write on a worker never
// lose each other's keys. A write goes to a temporary beside the file, is
// synced and renamed over it (a kill leaves the old file or the new one), and
// belongs to the real user when root writes it; a link planted at the file
// is replaced, never followed, and is not read through either.
//
// Format: indent 2, members in the order they stand in the file, new members
// appended, non-ASCII text as UTF-8 (not escaped), no newline at the end.
// A missing, unreadable or unparsable file, or one that holds no object,
// reads as an empty object. A damaged file (one that was read but holds no
// object: cut short, empty, not JSON) is kept aside as "<file>.bak" before the
// first write replaces it, and the log says in Russian that the settings were
// reset and where the copy lies.
#pragma once

#include <functional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

inline constexpr const char* SETTINGS_FILE_NAME = ".settings.json";

// The start directory joined with SETTINGS_FILE_NAME.
std::string get_settings_file_path();

// What a read of the file found.
struct SettingsFileRead {
  enum class Status { ok, missing, failed };
  Status status = Status::missing;
  Json content = Json::object();  // always an object (empty unless ok)
  std::string error;              // why a read failed, in Russian
  // The file was read but holds no object (cut short, empty, not JSON).
  bool damaged = false;
};

// Where a damaged settings file is kept when it is replaced: one copy, as the
// credential store keeps its previous file.
std::string settings_backup_path(const std::string& path);

// Reads `path` under the store lock. Content that is valid JSON but not an
// object counts as failed.
SettingsFileRead read_settings_file(const std::string& path);

// Under the store lock: reads `path` (failures give an empty object), lets
// `edit` change the object, and writes it back as a whole; a damaged file is
// kept aside first. False with `error` when the write failed (or `edit`
// threw); the file is then as before.
bool edit_settings_file(const std::string& path, const std::function<void(Json& content)>& edit,
                        std::string* error = nullptr);

// The settings text of `content` in the file's format.
std::string format_settings_json(const Json& content);

// The value of top-level `key`, or `def` when the file is missing,
// unreadable, not an object, or lacks the key. Read anew on every call.
// An empty `path` means get_settings_file_path().
Json load_setting(const std::string& key, const Json& def = nullptr, const std::string& path = "");

// Replaces each key of `updates` (an object; anything else counts as empty)
// in the file and keeps every other key where it stands. An empty update
// still rewrites the file (creating `{}`). A failure is logged at DEBUG and
// returned as false, with its cause in `error` when given.
bool save_settings(const Json& updates, const std::string& path = "", std::string* error = nullptr);

// Python-style truth of a stored value: false, null, 0, "", [] and {} are false.
bool json_truthy(const Json& value);

}  // namespace qvt
