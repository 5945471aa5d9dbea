#include "managers/component_status_manager.h"

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

struct TagInfo {
  const char* tag;
  const char* text;
};
// Order of precedence of the transient statuses.
constexpr TagInfo TRANSIENT_TAGS[] = {
    {"pending", "[Ожидание]"},     {"installing", "[Установка]"},      {"extracting", "[Распаковка]"},
    {"removing", "[Удаление]"},    {"reinstalling", "[Переустановка]"}, {"pending_reboot", "[Перезагрузка]"},
    {"error", "[Ошибка]"},
};

std::vector<std::string> keys_of(const std::string& id, const std::string& name) {
  std::vector<std::string> keys;
  if (!id.empty()) keys.push_back(id);
  if (!name.empty() && name != id) keys.push_back(name);
  return keys;
}

// The name a status is also held under: the catalog's, else the id ("Unknown" for none).
std::string status_name(const std::string& component_id) {
  std::string name = component_id.empty() ? "Unknown" : component_id;
  if (const Json* record = find_component(component_id)) name = ComponentRecord(*record).name(name);
  return name;
}

}  // namespace

ComponentStatusManager::ComponentStatusManager(Callback callback, InstalledTest installed_test)
    : callback_(std::move(callback)), installed_test_(std::move(installed_test)) {
  if (!installed_test_)
    installed_test_ = [](const std::string& id) { return qvt::check_component_status(id); };
}

ComponentStatus ComponentStatusManager::get_component_status(const std::string& component_id,
                                                             const std::string& component_name) const {
  const size_t i = transient_index(keys_of(component_id, component_name));
  if (i < TAG_COUNT) return {TRANSIENT_TAGS[i].text, TRANSIENT_TAGS[i].tag};
  // The installed test runs without the lock: it touches the file system.
  if (check_component_status(component_id)) return {"[OK]", "ok"};
  return {"[---]", "missing"};
}

void ComponentStatusManager::update_component_status(const std::string& component_id, const std::string& tag) {
  const auto keys = keys_of(component_id, status_name(component_id));
  {
    std::lock_guard lock(mutex_);
    for (auto& set : sets_)
      for (const auto& key : keys) set.erase(key);
    // ok, missing and unknown tags go nowhere: the installed test decides.
    for (size_t i = 0; i < TAG_COUNT; ++i)
      if (tag == TRANSIENT_TAGS[i].tag) sets_[i].insert(keys.begin(), keys.end());
  }
  if (callback_)
    callback_("UPDATE_COMPONENT:" + component_id);
  else
    log_warning("ComponentStatusManager._callback() callback функция отсутствует");
}

bool ComponentStatusManager::check_component_status(const std::string& component_id,
                                                    InstanceStatusSource* component_installer) const {
  if (find_component(component_id)) return installed_test_(component_id);
  return component_installer ? component_installer->check_component_status(component_id) : false;
}

void ComponentStatusManager::clear_all_states() {
  std::lock_guard lock(mutex_);
  for (auto& set : sets_) set.clear();
}

std::vector<std::pair<std::string, ComponentStatus>> ComponentStatusManager::get_all_components_status() const {
  std::vector<std::pair<std::string, ComponentStatus>> result;
  for (auto it = components_config().begin(); it != components_config().end(); ++it)
    result.emplace_back(it.key(), get_component_status(it.key(), json_text(it.value(), "name")));
  return result;
}

std::vector<std::string> ComponentStatusManager::get_missing_components() const {
  std::vector<std::string> missing;
  for (auto it = components_config().begin(); it != components_config().end(); ++it)
    if (!check_component_status(it.key())) missing.push_back(it.key());
  return missing;
}

size_t ComponentStatusManager::transient_index(const std::vector<std::string>& keys) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < TAG_COUNT; ++i)
    for (const auto& key : keys)
      if (sets_[i].count(key)) return i;
  return TAG_COUNT;
}

std::string ComponentStatusManager::transient_tag(const std::string& component_id) const {
  const size_t i = transient_index(keys_of(component_id, ""));
  return i < TAG_COUNT ? TRANSIENT_TAGS[i].tag : "";
}

void ComponentStatusManager::set(const std::string& component_id, const std::string& tag) {
  update_component_status(component_id, tag);
}

std::set<std::string> ComponentStatusManager::error_components() const {
  std::lock_guard lock(mutex_);
  return sets_[TAG_COUNT - 1];
}

}  // namespace qvt
