#include "managers/wine_application_instances.h"

#include "core/config/catalog.h"

namespace qvt {
namespace {

Json field_or_null(const Json& record, const char* key) {
  const Json* value = json_field(record, key);
  return value ? *value : Json(nullptr);
}

const Json& required_field(const Json& record, const char* key, const std::string& template_id) {
  const Json* value = json_field(record, key);
  if (!value || value->is_null())
    throw WineInstanceError("В шаблоне " + template_id + " не задано обязательное поле " + key + ".");
  return *value;
}

Json build_instance_record(const std::string& wineprefix_id, const Json& prefix, const std::string& template_id,
                           const Json& tmpl) {
  const Json* prefix_path = json_field(prefix, "wineprefix_path");
  if (!prefix_path || prefix_path->is_null() || (prefix_path->is_string() && prefix_path->get<std::string>().empty()))
    throw WineInstanceError("В конфигурации компонента " + wineprefix_id + " не задан wineprefix_path.");

  const Json& default_path = required_field(tmpl, "default_path", template_id);
  Json record = Json::object();
  record["name"] = required_field(tmpl, "name", template_id);
  record["wineprefix_id"] = wineprefix_id;
  record["template_id"] = template_id;
  record["wineprefix_path"] = *prefix_path;
  record["wine_source"] = json_text(prefix, "wine_source", "kelmora");
  record["path"] = default_path;
  record["check_paths"] = Json::array({default_path});
  record["install_method"] = required_field(tmpl, "install_method", template_id);
  record["uninstall_method"] = required_field(tmpl, "uninstall_method", template_id);
  record["uninstall_paths"] = required_field(tmpl, "default_uninstall_paths", template_id);
  record["dependencies"] = Json::array({wineprefix_id});
  record["category"] = "wine_application";
  record["download_url"] = field_or_null(tmpl, "download_url");
  record["download_filename"] = field_or_null(tmpl, "download_filename");
  record["download_sha256"] = field_or_null(tmpl, "download_sha256");
  const Json* args = json_field(tmpl, "install_args");
  record["install_args"] = args && !args->is_null() ? *args : Json::array({"/S"});
  record["description"] = json_text(tmpl, "description");
  record["sort_order"] = json_int(tmpl, "sort_order", 999);
  record["gui_selectable"] = true;
  return record;
}

}  // namespace

bool is_wine_app_template_id(const std::string& id) { return id.starts_with(WINE_APP_TEMPLATE_PREFIX); }

bool is_wine_app_instance_id(const std::string& id) {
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
    std::lock_guard lock(mutex_);
    for (const auto& instance : instances_)
      if (instance.id == id) return {id, instance};
  }
  const Json* prefix = find_component(wineprefix_id);
  if (!prefix || !prefix->is_object() || prefix->empty())
    throw WineInstanceError("Wineprefix " + wineprefix_id + " не найден в COMPONENTS_CONFIG");
  const Json* tmpl = find_component(template_id);
  if (!tmpl || !json_flag(*tmpl, "template", false) || !is_wine_app_template_id(template_id))
    throw WineInstanceError("Шаблон " + template_id + " не найден в COMPONENTS_CONFIG или не является шаблоном");

  WineApplicationInstance instance{id, build_instance_record(wineprefix_id, *prefix, template_id, *tmpl)};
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
  for (const auto& instance : instances_)
    if (json_text(instance.config, "wineprefix_id") == wineprefix_id) result.emplace_back(instance.id, instance);
  return result;
}

std::vector<std::string> WineApplicationInstanceManager::remove_instances_for_wineprefix(
    const std::string& wineprefix_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> removed;
  std::erase_if(instances_, [&](const WineApplicationInstance& instance) {
    if (json_text(instance.config, "wineprefix_id") != wineprefix_id) return false;
    removed.push_back(instance.id);
    return true;
  });
  return removed;
}

std::optional<Json> WineApplicationInstanceManager::get_instance_config(const std::string& instance_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& instance : instances_)
    if (instance.id == instance_id) return instance.config;
  return std::nullopt;
}

}  // namespace qvt
