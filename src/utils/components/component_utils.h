// Catalog accessors, the installed-status check of catalog components, the
// Wine folders a component uses, and the process-wide dependency graph.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"
#include "utils/components/dependency_graph.h"

namespace qvt {

// A `wineprefix` component for which no prefix path can be found: a catalog
// fault that the installed test lets through.
class WineprefixPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The field of a component; `def` when the id is unknown or the field absent
// (a field present with null gives null).
Json get_component_field(const std::string& component_id, const std::string& field, const Json& def = nullptr);
std::optional<Json> get_component_data(const std::string& component_id);

// The process-wide graph over the components table, built on first use.
// Throws DependencyCycleError when the catalog holds a cycle (the slot stays empty).
std::shared_ptr<const DependencyGraph> get_dependency_graph(bool force_rebuild = false);
void reset_dependency_graph();

// The installed test of catalog components. `wineprefix_path` is given only by
// the installer for application instances. Throws WineprefixPathError.
bool check_component_status(const std::string& component_id,
                            const std::optional<std::string>& wineprefix_path = std::nullopt);

// The path check alone, for a record that is not in the catalog (application
// instances): steps as for a catalog record of its category.
bool check_record_paths(const std::string& component_id, const Json& record,
                        const std::optional<std::string>& wineprefix_path);

// How `wine_config` components are tested: the Wine settings handler registers
// this hook. It may throw; the check then goes on with the other methods.
using WineConfigStatusHook = std::function<bool(const std::string& component_id, const Json& record)>;
void set_wine_config_status_hook(WineConfigStatusHook hook);

std::string get_wine_bin_path(const std::string& wine_source = "kelmora", const std::string& component_id = "",
                              const Json* config = nullptr, const std::string& wineprefix_path = "");
std::string get_wine_lib_path(const std::string& wine_source = "kelmora", const std::string& component_id = "",
                              const Json* config = nullptr, const std::string& wineprefix_path = "");

// Records of category wine_environment with check method wineprefix, catalog order.
std::vector<std::string> get_wineprefix_component_ids();

}  // namespace qvt
