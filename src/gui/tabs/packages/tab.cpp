/*
 * Builds the packages notebook from a table of three sub-tabs and empties the update table on
 * request. A sub-tab's frame path is stored and its frame created before its builder runs, because
 * the builders take the path from the page and put their widgets inside that frame.
 */
#include "gui/tabs/packages/tab.h"

#include <stdexcept>

#include "core/base/variants.h"
#include "gui/tabs/packages/lists_tab.h"
#include "gui/tabs/packages/update_table.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {

PackagesTab::PackagesTab(Window& window) : window(window) {}

void PackagesTab::build() {
  const std::string frame = window.frame_of(TAB_PACKAGES);
  packages_notebook = frame + ".packages_notebook";
  tk_checked({"ttk::notebook", packages_notebook});
  tk_checked({"pack", packages_notebook, "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});

  struct SubTab {
    const char* name;
    const char* caption;
    std::string PackagesTab::*frame;
    void (*build)(PackagesTab&);
  };
  static constexpr SubTab tabs[] = {
      {"installed_packages_frame", "Установленные", &PackagesTab::installed_packages_frame,
       create_installed_packages_subtab},
      {"available_packages_frame", "Доступные", &PackagesTab::available_packages_frame,
       create_available_packages_subtab},
      {"update_process_frame", "Процесс обновления", &PackagesTab::update_process_frame, create_update_process_subtab},
  };
  for (const auto& tab : tabs) {
    // The member pointer picks which path of the page this row of the table fills in.
    this->*tab.frame = packages_notebook + "." + tab.name;
    tk_checked({"ttk::frame", this->*tab.frame});
    tk_checked({packages_notebook, "add", this->*tab.frame, "-text", tab.caption});
    tab.build(*this);
  }
  const std::string changed =
      window.add_callback([this](const std::vector<std::string>&) { on_packages_tab_changed(*this); });
  tk_checked({"bind", packages_notebook, "<<NotebookTabChanged>>", changed});
  _installed_loaded = false;
  _available_loaded = false;
}

void PackagesTab::clear_update_table() {
  if (widget_exists(packages_tree)) {
    const std::string rows = tk_checked({packages_tree, "children", ""});
    if (!rows.empty()) tk_checked({packages_tree, "delete", rows});
  }
  // The row ids, their order and the cached copies must go together with the rows: an unchanged
  // entry still cached would count as shown and get no new row.
  _packages_table_items.clear();
  _packages_table_order.clear();
  // Emptied but not reset, so the next refresh finds a cache without entries, not an absent one.
  if (_packages_table_cache) _packages_table_cache->clear();
}

}  // namespace qvt
