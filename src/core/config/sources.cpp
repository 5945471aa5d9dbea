/*
 * Reads the sources file into four JSON lists and holds them process-wide for the accessors and
 * the record views. Loading and publishing are separate steps: load_sources only returns an
 * object, and the accessors show its lists after set_sources_tables has been given it. The
 * accessors return references into one static table and the views keep bare pointers to their
 * JSON, so replacing the tables invalidates element references and views taken before.
 */
#include "core/config/sources.h"

#include <algorithm>

#include "core/config/catalog_file.h"
#include "core/config/config.h"
#include "core/log/print.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// The position is the table index: set_sources_tables fills lists[i] from LIST_KEYS[i] and the
// accessors read fixed indexes, so a reordering here must be matched there.
constexpr const char* LIST_KEYS[] = {"update_sources", "component_sources", "repository_sources",
                                     "repository_presets"};

struct SourcesTables {
  Json lists[4] = {Json::array(), Json::array(), Json::array(), Json::array()};
};

SourcesTables& sources_tables() {
  static SourcesTables t;
  return t;
}

Json empty_sources() {
  Json s = Json::object();
  for (const char* key : LIST_KEYS) s[key] = Json::array();
  return s;
}

}  // namespace

const Json& update_sources_config() { return sources_tables().lists[0]; }
const Json& component_sources_config() { return sources_tables().lists[1]; }
const Json& repository_sources_config() { return sources_tables().lists[2]; }
const Json& repository_presets_config() { return sources_tables().lists[3]; }

Json load_sources(const std::filesystem::path& file) {
  std::optional<Json> data = read_json_object_file(file, "источников");
  if (!data) return empty_sources();
  Json out = Json::object();
  for (const char* key : LIST_KEYS) {
    Json list = Json::array();
    const Json* value = json_field(*data, key);
    if (value && !value->is_array())
      log_warning(std::string("[WARNING] Файл источников: ключ '") + key + "' не является списком, используется пустой список");
    if (value && value->is_array()) {
      for (const auto& entry : *value) {
        if (entry.is_object())
          list.push_back(entry);
        else
          log_warning(std::string("[WARNING] Файл источников: запись в '") + key + "' не является объектом, пропущена");
      }
    }
    out[key] = std::move(list);
  }
  return out;
}

Json load_sources() { return load_sources(find_catalog_dir() / SOURCES_FILE_NAME); }

void set_sources_tables(const Json& sources) {
  SourcesTables t;
  for (int i = 0; i < 4; ++i) {
    for (const auto& entry : json_list(sources, LIST_KEYS[i]))
      if (entry.is_object()) t.lists[i].push_back(entry);
  }
  sources_tables() = std::move(t);
}

std::string SourceRecord::type() const { return to_lower_ascii(json_text(*json_, "type")); }

// The single id goes first and later repeats are dropped after trimming: " A " with the list ["B",
// "A", ""] gives A, B.
std::vector<std::string> SourceRecord::gdrive_folder_ids() const {
  std::vector<std::string> raw;
  const Json& p = params();
  if (const Json* one = json_field(p, "base_folder_id"); one && one->is_string()) raw.push_back(one->get<std::string>());
  for (auto& id : json_text_list(p, "base_folder_ids")) raw.push_back(std::move(id));
  std::vector<std::string> out;
  for (const auto& id : raw) {
    std::string t = trim(id);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::string RepositorySourceRecord::base_folder() const {
  std::string t = type();
  if (t == "local") return param("path");
  if (t != "smb") return {};
  std::filesystem::path base(mount_point());
  // Leading slashes must go, because joining an absolute path with operator/ discards the left
  // side: "/repo" under /mnt/Install would give /repo instead of /mnt/Install/repo.
  std::string rel = param("path");
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel.empty() ? base.string() : (base / rel).string();
}

}  // namespace qvt
