/*
 * Combines the user's stored on/off switches with source records to decide which sources an update
 * check may use. Loading and saving both reduce values with json_truthy, so the loaded object
 * holds real booleans, and the filter relies on that when it calls get<bool>(). Nothing is cached
 * here; the settings file is consulted on use.
 */
#include "core/config/update_source_settings.h"

#include "core/config/settings_store.h"

namespace qvt {
namespace {

std::string source_id(const Json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("id");
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Json load_update_source_settings(const Json& ids, const std::string& path) {
  Json stored = load_setting(UPDATE_CHECK_SOURCES_SETTINGS_KEY, Json::object(), path);
  Json switches = Json::object();
  if (stored.is_object())
    for (const auto& [id, value] : stored.items()) switches[id] = json_truthy(value);
  // Only ids without a stored member become true, so a stored false survives: {"a": false} with
  // ids [a, b] gives a off and b on.
  if (ids.is_array())
    for (const auto& id : ids)
      if (id.is_string() && !switches.contains(id.get<std::string>())) switches[id.get<std::string>()] = true;
  return switches;
}

bool save_update_source_settings(const Json& switches, const std::string& path) {
  Json record = Json::object();
  if (switches.is_object())
    for (const auto& [id, value] : switches.items()) record[id] = json_truthy(value);
  return save_settings(Json{{UPDATE_CHECK_SOURCES_SETTINGS_KEY, record}}, path);
}

Json filter_update_sources_by_settings(const Json& sources, const std::string& path) {
  Json kept = Json::array();
  if (!sources.is_array()) return kept;
  Json ids = Json::array();
  for (const auto& record : sources)
    if (std::string id = source_id(record); !id.empty()) ids.push_back(id);
  const Json switches = load_update_source_settings(ids, path);
  for (const auto& record : sources) {
    const std::string id = source_id(record);
    if (id.empty()) continue;
    // The record's own switch is tested first, so a user switch cannot turn on a source that its
    // record turns off.
    if (auto it = record.find("enabled"); it != record.end() && !json_truthy(*it)) continue;
    auto on = switches.find(id);
    if (on != switches.end() && !on->get<bool>()) continue;
    kept.push_back(record);
  }
  return kept;
}

}  // namespace qvt
