// What the Programs tab's tree shows, as a plain list of rows: the visible
// catalog components as a forest under their main parents, the application
// instances under their Wine prefix, the templates, and the catalog archives
// grouped under their section rows. Computed from the catalog, the statuses
// and the instances alone; the tab renders the list as it stands.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"
#include "managers/component_status_manager.h"
#include "managers/wine_application_instances.h"
#include "utils/kits/component_availability.h"

namespace qvt {

inline constexpr const char* ARCHIVE_SECTION_PREFIX = "section_archives:";
inline constexpr const char* AUTONOMOUS_SECTION_ID = "section_autonomous";
inline constexpr const char* AUTONOMOUS_SECTION_NAME = "Автономные пакеты";
inline constexpr const char* MARK_UNCHECKED = "☐";
inline constexpr const char* MARK_CHECKED = "☑";
inline constexpr const char* MARK_NONE = "  ";
inline constexpr const char* SECTION_HEADER_TAG = "section_header";

enum class WineTreeRowKind { component, section_header, instance, template_, archive_section, archive };

// Column order of the tree's values.
enum WineTreeColumn { COL_SELECTED, COL_COMPONENT, COL_STATUS, COL_AVAILABILITY, COL_PATH, COL_COMPONENT_ID };

struct WineTreeRow {
  WineTreeRowKind kind = WineTreeRowKind::component;
  std::string cell_id;
  std::string parent;  // the parent row's cell id; empty at top level
  int depth = 0;
  std::array<std::string, 6> values;  // selected, component, status, availability, path, component_id
  std::string tag;
  bool has_checkbox = false;
  bool open = false;  // archive sections start opened
};

struct WineTreeInputs {
  const Json* components = nullptr;  // COMPONENTS_CONFIG (id -> record), catalog order
  const Json* archives = nullptr;    // CATALOG_ARCHIVES, file order
  // get_all_components_status; an id missing here shows "[---]".
  std::vector<std::pair<std::string, ComponentStatus>> statuses;
  // The instances of a Wine prefix in creation order; empty: none are shown.
  std::function<std::vector<std::pair<std::string, WineApplicationInstance>>(const std::string& prefix_id)> instances;
  // get_component_status for an instance (id, name).
  std::function<ComponentStatus(const std::string& id, const std::string& name)> instance_status;
  // The archive row's status (the tab's ArchiveRowState over the disk).
  std::function<ArchiveStatusDisplay(const std::string& archive_id)> archive_status;
};

// "", "L ", "|   L ", ... for depth 0, 1, 2, ...
std::string wine_tree_depth_prefix(int depth);

// Every row in display order: parents before their children, siblings in order.
std::vector<WineTreeRow> build_wine_tree_rows(const WineTreeInputs& in);

// The section of an archive record: trimmed `ui_section`, or the default name
// when blank; and the row id of a section name.
std::string archive_section_name(const Json& archive);
std::string archive_section_id(const std::string& section_name);

}  // namespace qvt
