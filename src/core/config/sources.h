// The sources file (extern.dat) and its four tables.
//
// Accessor style as in core/config/catalog.h: a function named like the table in
// lower case returns a const reference to the process-wide list:
//
//   update_sources_config()      UPDATE_SOURCES_CONFIG      list of SourceRecord JSON
//   component_sources_config()   COMPONENT_SOURCES_CONFIG   list of SourceRecord JSON
//   repository_sources_config()  REPOSITORY_SOURCES_CONFIG  list of RepositorySourceRecord JSON
//   repository_presets_config()  REPOSITORY_PRESETS_CONFIG  list of RepositoryPresetRecord JSON
//
// Filled once by load_configuration() (core/config/config.h), read-only afterwards.
// Lists keep file order; entries that are not objects are dropped at load.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

const Json& update_sources_config();
const Json& component_sources_config();
const Json& repository_sources_config();
const Json& repository_presets_config();

// Reads a sources file: an object with the four lists `update_sources`,
// `component_sources`, `repository_sources`, `repository_presets` (a missing or
// non-list value becomes an empty list). Never fails: every failure gives four
// empty lists and a log line.
Json load_sources(const std::filesystem::path& file);
// The same for extern.dat in the program's catalog folder (core/config/config.h).
Json load_sources();

// Replaces the four tables from a loaded sources object.
void set_sources_tables(const Json& sources);

// View of a SourceRecord (also an archive's `custom_sources` element).
class SourceRecord {
 public:
  explicit SourceRecord(const Json& json) : json_(&json) {}
  const Json& json() const { return *json_; }
  std::string id() const { return json_text(*json_, "id"); }
  std::string name() const { return json_text(*json_, "name", "Неизвестный источник"); }
  std::string type() const;  // lower case: smb, ftp, http, https, git, gdrive
  bool enabled() const { return json_flag(*json_, "enabled", true); }
  long long priority() const { return json_int(*json_, "priority", 999); }
  const Json& params() const { return json_object(*json_, "params"); }
  std::string param(const char* key, const char* def = "") const { return json_text(params(), key, def); }
  // ftp `port`, default 21.
  int ftp_port() const { return static_cast<int>(json_int(params(), "port", 21)); }
  // git `branch`, default "master".
  std::string git_branch() const { return param("branch", "master"); }
  // gdrive: `base_folder_id` then `base_folder_ids`, trimmed, empties and repeats dropped.
  std::vector<std::string> gdrive_folder_ids() const;

  // Read by the Programs tab's download settings, the update check window, the
  // self-updater and the component download.
  // The name; the given id when unnamed.
  std::string name_or(const std::string& id) const { return json_text(*json_, "name", id); }
  // `type` as written (not lower-cased); `def` when absent or not a text.
  std::string given_type(const char* def = "") const { return json_text(*json_, "type", def); }
  // `enabled` as given, for the component download's truth-value read.
  const Json* enabled_value() const { return json_field(*json_, "enabled"); }

 private:
  const Json* json_;
};

// View of a RepositorySourceRecord.
class RepositorySourceRecord {
 public:
  explicit RepositorySourceRecord(const Json& json) : json_(&json) {}
  const Json& json() const { return *json_; }
  std::string id() const { return json_text(*json_, "id"); }
  std::string name() const { return json_text(*json_, "name"); }
  std::string type() const { return json_text(*json_, "type"); }  // "local" or "smb"
  bool enabled() const { return json_flag(*json_, "enabled", true); }
  const Json& params() const { return json_object(*json_, "params"); }
  std::string param(const char* key, const char* def = "") const { return json_text(params(), key, def); }
  std::string mount_point() const { return param("mount_point", "/mnt/Install"); }
  // `path` for local, `mount_point` joined with `path` for smb; empty for other types.
  std::string base_folder() const;

 private:
  const Json* json_;
};

// View of a RepositoryPresetRecord.
class RepositoryPresetRecord {
 public:
  explicit RepositoryPresetRecord(const Json& json) : json_(&json) {}
  const Json& json() const { return *json_; }
  std::string name() const { return json_text(*json_, "name"); }
  std::string source_id() const { return json_text(*json_, "source_id"); }
  std::string platform() const { return json_text(*json_, "platform"); }  // empty: none given
  std::string relative_path() const { return json_text(*json_, "relative_path"); }
  std::string distribution() const { return json_text(*json_, "distribution"); }
  std::string components() const { return json_text(*json_, "components"); }

 private:
  const Json* json_;
};

}  // namespace qvt
