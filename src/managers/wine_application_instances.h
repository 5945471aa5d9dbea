// Application instances: a catalog application template installed into one
// catalog Wine prefix. Records live in memory only, for the installer's life.
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

// Creating an instance from a missing prefix, a non-template or an incomplete
// record. Callers catch it per pair.
class WineInstanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Template ids begin with this mark, so an instance id, "<prefix id>__<template
// id>", holds "__" followed by it. The Programs tab tells instance rows by it.
inline constexpr const char* WINE_APP_TEMPLATE_PREFIX = "wine_app_";

bool is_wine_app_template_id(const std::string& id);
// An id made by create_instance_id from a prefix and a template.
bool is_wine_app_instance_id(const std::string& id);

struct WineApplicationInstance {
  std::string id;
  Json config;  // the instance record, shaped like a ComponentRecord
  std::string wineprefix_id() const { return json_text(config, "wineprefix_id"); }
};

class WineApplicationInstanceManager {
 public:
  // "<prefix id>__<template id>".
  static std::string create_instance_id(const std::string& wineprefix_id, const std::string& template_id);

  // The stored instance, or a new one built from the catalog. Throws
  // WineInstanceError, also for a template whose id lacks the template mark.
  std::pair<std::string, WineApplicationInstance> get_or_create_instance(const std::string& wineprefix_id,
                                                                         const std::string& template_id);
  std::vector<std::pair<std::string, WineApplicationInstance>> get_instances_for_wineprefix(
      const std::string& wineprefix_id) const;
  std::vector<std::string> remove_instances_for_wineprefix(const std::string& wineprefix_id);
  std::optional<Json> get_instance_config(const std::string& instance_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<WineApplicationInstance> instances_;  // creation order
};

}  // namespace qvt
