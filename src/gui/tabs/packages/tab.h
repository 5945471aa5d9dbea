// The packages tab " Пакеты ": its own notebook with the sub-tabs
// "Установленные", "Доступные" and "Процесс обновления". The two list
// sub-tabs are lists_tab.h's; the third holds the live table of the running
// OS update (update_table.h), which the OS-update tab empties through the
// window when an update starts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/window.h"
#include "managers/system_update_parser.h"

namespace qvt {

struct PackageListsTab;

// The tab's widgets and state.
struct PackagesTab : Tab {
  explicit PackagesTab(Window& window);

  Window& window;

  // Tk paths; empty = absent.
  std::string packages_notebook, installed_packages_frame, available_packages_frame, update_process_frame,
      packages_tree, packages_stats_frame, packages_stats_label;
  std::string packages_install_selected_button, packages_remove_selected_button, packages_update_lists_button;

  // The update table's sort column key; nothing keeps the parser's order.
  std::optional<std::string> packages_sort_column;
  bool packages_sort_reverse = false;
  // What the update table shows, by package name, and the row of each; absent
  // until the first refresh that finds entries.
  std::optional<std::map<std::string, PackageEntry>> _packages_table_cache;
  std::map<std::string, std::string> _packages_table_items;
  // The package names of the rows, top to bottom.
  std::vector<std::string> _packages_table_order;
  bool _installed_loaded = false;
  bool _available_loaded = false;
  // The two list sub-tabs' widgets, caches and load state; null until built.
  std::shared_ptr<PackageListsTab> package_lists;

  // Tk thread; throws on a Tk failure (the window then fails to build).
  void build() override;
  // The update table's rows and caches emptied; a table not built is skipped.
  // Tk thread; throws on a Tk failure.
  void clear_update_table();
};

}  // namespace qvt
