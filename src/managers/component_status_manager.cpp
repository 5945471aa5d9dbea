/*
 * Answers what state a component is in from two sources: transient tags held in sets, and an
 * installed test asked when no tag is held. An update files the id and the catalog name under the
 * new tag and then tells the callback. One mutex guards the sets and is released before the
 * installed test or the callback runs.
 */
#include "managers/component_status_manager.h"

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

// The transient tags, pending to error, are held in sets_ in their order.
size_t status_set_index(ComponentTag tag) {
  // Pending has index 0. A tag that comes before it would wrap around to a huge index, so callers
  // pass transient tags only.
  return static_cast<size_t>(tag) - static_cast<size_t>(ComponentTag::pending);
}
ComponentTag status_set_tag(size_t index) {
  return static_cast<ComponentTag>(index + static_cast<size_t>(ComponentTag::pending));
}

// Empty parts and a name equal to the id are left out: ("a", "a") gives one key and ("", "") gives
// none.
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
  // The qvt:: prefix picks the free function; the bare name would find the member of the same
  // name.
  if (!installed_test_)
    installed_test_ = [](const std::string& id) { return qvt::check_component_status(id); };
}

ComponentStatus ComponentStatusManager::get_component_status(const std::string& component_id,
                                                             const std::string& component_name) const {
  ComponentTag tag = held_tag(keys_of(component_id, component_name));
  // The installed test runs without the lock: it touches the file system.
  if (tag == ComponentTag::none) tag = check_component_status(component_id) ? ComponentTag::ok : ComponentTag::missing;
  return {component_tag_text(tag), tag};
}

void ComponentStatusManager::update_component_status(const std::string& component_id, ComponentTag tag) {
  const auto keys = keys_of(component_id, status_name(component_id));
  {
    // Both keys leave every set before the insert, so a component moves from one tag to another
    // instead of holding two.
    std::lock_guard lock(mutex_);
    for (auto& set : sets_)
      for (const auto& key : keys) set.erase(key);
    // ok, missing and none go nowhere: the installed test decides.
    if (is_transient_tag(tag)) sets_[status_set_index(tag)].insert(keys.begin(), keys.end());
  }
  // Called after the lock is released, so the callback can read the new status back. For the id
  // dxvk it gets UPDATE_COMPONENT:dxvk.
  if (callback_)
    callback_("UPDATE_COMPONENT:" + component_id);
  else
    log_warning("ComponentStatusManager._callback() callback функция отсутствует");
}

// Ids in the catalog go to the installed test even when an installer is given; other ids are put
// to the installer, and without one the answer is false.
bool ComponentStatusManager::check_component_status(const std::string& component_id,
                                                    InstanceStatusSource* component_installer) const {
  if (find_component(component_id)) return installed_test_(component_id);
  return component_installer ? component_installer->check_component_status(component_id) : false;
}

void ComponentStatusManager::clear_all_states() {
  std::lock_guard lock(mutex_);
  for (auto& set : sets_) set.clear();
}

// The lock is taken anew for each component, so an update made meanwhile can show in later entries
// but not in earlier ones.
std::vector<std::pair<std::string, ComponentStatus>> ComponentStatusManager::get_all_components_status() const {
  std::vector<std::pair<std::string, ComponentStatus>> result;
  for (auto it = components_config().begin(); it != components_config().end(); ++it)
    result.emplace_back(it.key(), get_component_status(it.key(), ComponentRecord(it.value()).name(std::string())));
  return result;
}

// Held tags play no part: a component tagged pending or error is listed too if its installed test
// fails.
std::vector<std::string> ComponentStatusManager::get_missing_components() const {
  std::vector<std::string> missing;
  for (auto it = components_config().begin(); it != components_config().end(); ++it)
    if (!check_component_status(it.key())) missing.push_back(it.key());
  return missing;
}

// The sets are searched in tag order, so if the id is held under error and the name under pending,
// pending wins.
ComponentTag ComponentStatusManager::held_tag(const std::vector<std::string>& keys) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < TAG_COUNT; ++i)
    for (const auto& key : keys)
      if (sets_[i].count(key)) return status_set_tag(i);
  return ComponentTag::none;
}

// Looks under the id alone and runs no installed test; none means that no transient tag is held.
ComponentTag ComponentStatusManager::transient_tag(const std::string& component_id) const {
  return held_tag(keys_of(component_id, ""));
}

void ComponentStatusManager::set(const std::string& component_id, ComponentTag tag) {
  update_component_status(component_id, tag);
}

// Returns a copy made under the lock. It can hold names beside ids, since an update inserts both
// keys.
std::set<std::string> ComponentStatusManager::error_components() const {
  std::lock_guard lock(mutex_);
  return sets_[status_set_index(ComponentTag::error)];
}

}  // namespace qvt
