/*
 * Turns a pair of catalog ids, a Wine prefix and an application template, into an installable
 * instance record and keeps it in a list. A new record is checked and built completely before it
 * is stored, so a failed build leaves the list as it was. One mutex guards the list, but it is not
 * held during the catalog lookup and the build, which is why creation searches the list twice.
 * Lookups hand out copies, so callers can work on them without the lock.
 */
#include "managers/wine_application_instances.h"

#include "core/config/catalog.h"

namespace qvt {
namespace {

// An absent optional field is stored as null, so its key is still present in the record.
Json value_or_null(const Json* value) { return value ? *value : Json(nullptr); }

// `key` names the field in the error only.
const Json& required_field(const Json* value, const char* key, const std::string& template_id) {
  // Absent and null are refused alike, while an empty string or array passes. The result refers to
  // the catalog's own value, so it must be copied to be kept.
  if (!value || value->is_null())
    throw WineInstanceError("В шаблоне " + template_id + " не задано обязательное поле " + key + ".");
  return *value;
}

Json build_instance_record(const std::string& wineprefix_id, ComponentRecord prefix, const std::string& template_id,
                           ComponentRecord tmpl) {
  const Json* prefix_path = prefix.wineprefix_path_value();
  // Stricter than required_field: an empty path is refused too, and the error names the prefix,
  // not the template.
  if (!prefix_path || prefix_path->is_null() || (prefix_path->is_string() && prefix_path->get<std::string>().empty()))
    throw WineInstanceError("В конфигурации компонента " + wineprefix_id + " не задан wineprefix_path.");

  const Json& default_path = required_field(tmpl.default_path_value(), "default_path", template_id);
  Json record = Json::object();
  record["name"] = required_field(tmpl.name_value(), "name", template_id);
  record["wineprefix_id"] = wineprefix_id;
  record["template_id"] = template_id;
  record["wineprefix_path"] = *prefix_path;
  record["wine_source"] = prefix.wine_source();
  record["path"] = default_path;
  record["check_paths"] = Json::array({default_path});
  record["install_method"] = required_field(tmpl.install_method_value(), "install_method", template_id);
  record["uninstall_method"] = required_field(tmpl.uninstall_method_value(), "uninstall_method", template_id);
  record["uninstall_paths"] = required_field(tmpl.default_uninstall_paths_value(), "default_uninstall_paths", template_id);
  record["dependencies"] = Json::array({wineprefix_id});
  record["category"] = "wine_application";
  record["download_url"] = value_or_null(tmpl.download_url());
  record["download_filename"] = value_or_null(tmpl.download_filename_value());
  record["download_sha256"] = value_or_null(tmpl.download_sha256_value());
  const Json* args = tmpl.install_args_value();
  // The default applies when the field is absent or null. An empty array in the template is kept
  // and means no arguments.
  record["install_args"] = args && !args->is_null() ? *args : Json::array({"/S"});
  record["description"] = tmpl.description();
  record["sort_order"] = tmpl.sort_order();
  record["gui_selectable"] = true;
  return record;
}

}  // namespace

bool is_wine_app_template_id(const std::string& id) { return id.starts_with(WINE_APP_TEMPLATE_PREFIX); }

bool is_wine_app_instance_id(const std::string& id) {
  // Searched for anywhere, since the prefix id before it varies in length. "p1__wine_app_x"
  // matches; the bare template id "wine_app_x" does not, having no "__" in front.
  return id.find(std::string("__") + WINE_APP_TEMPLATE_PREFIX) != std::string::npos;
}

std::string WineApplicationInstanceManager::create_instance_id(const std::string& wineprefix_id,
                                                               const std::string& template_id) {
  return wineprefix_id + "__" + template_id;
}

std::pair<std::string, WineApplicationInstance> WineApplicationInstanceManager::get_or_create_instance(
    const std::string& wineprefix_id, const std::string& template_id) {
  const std::string id = create_instance_id(wineprefix_id, template_id);
  {
    // Locked for the search alone; the catalog work below runs without the mutex.
    std::lock_guard lock(mutex_);
    for (const auto& instance : instances_)
      if (instance.id == id) return {id, instance};
  }
  const Json* prefix = find_component(wineprefix_id);
  // An empty object counts as a missing prefix.
  if (!prefix || !prefix->is_object() || prefix->empty())
    throw WineInstanceError("Wineprefix " + wineprefix_id + " не найден в COMPONENTS_CONFIG");
  const Json* tmpl = find_component(template_id);
  // The null test must come first, because the next one dereferences the pointer.
  if (!tmpl || !ComponentRecord(*tmpl).is_template() || !is_wine_app_template_id(template_id))
    throw WineInstanceError("Шаблон " + template_id + " не найден в COMPONENTS_CONFIG или не является шаблоном");

  WineApplicationInstance instance{
      id, build_instance_record(wineprefix_id, ComponentRecord(*prefix), template_id, ComponentRecord(*tmpl))};
  // Two threads may both miss in the first search and both build. The second to get here finds the
  // first one's record and drops its own, so an id is stored once.
  std::lock_guard lock(mutex_);
  for (const auto& existing : instances_)  // made meanwhile by another thread
    if (existing.id == id) return {id, existing};
  instances_.push_back(instance);
  return {id, instance};
}

std::vector<std::pair<std::string, WineApplicationInstance>> WineApplicationInstanceManager::get_instances_for_wineprefix(
    const std::string& wineprefix_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, WineApplicationInstance>> result;
  // Matches the prefix id stored in the record instead of taking the instance id apart.
  for (const auto& instance : instances_)
    if (instance.wineprefix_id() == wineprefix_id) result.emplace_back(instance.id, instance);
  return result;
}

std::vector<std::string> WineApplicationInstanceManager::remove_instances_for_wineprefix(
    const std::string& wineprefix_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> removed;
  // The id is noted before the element is erased. With no match the list is unchanged and the
  // result empty.
  std::erase_if(instances_, [&](const WineApplicationInstance& instance) {
    if (instance.wineprefix_id() != wineprefix_id) return false;
    removed.push_back(instance.id);
    return true;
  });
  return removed;
}

std::optional<Json> WineApplicationInstanceManager::get_instance_config(const std::string& instance_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& instance : instances_)
    if (instance.id == instance_id) return instance.config;
  // An unknown id gives nothing; unlike get_or_create_instance, this builds no record.
  return std::nullopt;
}

}  // namespace qvt
