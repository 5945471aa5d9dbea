// Remembers how the operator left the windows, tables and trees and puts them
// back at the next start: window size and position by save mode, column
// widths, anchors and visibility, open and selected tree nodes; also pane
// sashes, the notebook's tab, filter texts and a colour theme, which no window
// of this program uses yet.
//
// The layout lives in the settings file under seven keys of its own
// (`windows`, `tables`, `trees`, `panels`, `tabs`, `filters`, `theme`). It is
// read once into a cache; every save merges those keys into the file's current
// content through the settings store, so other writers' keys stay as they are.
// Saves triggered by events are debounced on the Tk thread's timers.
//
// Widgets are named by their Tk paths. Every member runs on the Tk thread;
// nothing raises to the caller: each operation logs its own failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"
#include "gui/tk/tk_bridge.h"

namespace qvt {

// The settings file's keys that belong to the size manager.
extern const std::vector<std::string> LAYOUT_KEYS;

class SizeManager {
 public:
  // `root_window`: the root whose timers run the delayed saves; without one
  // every save runs at once. Takes copies of the UI defaults; reads nothing.
  SizeManager(std::string config_file, std::optional<std::string> root_window);
  ~SizeManager();
  SizeManager(const SizeManager&) = delete;
  SizeManager& operator=(const SizeManager&) = delete;

  // Windows. Save modes: "full", "position", "width_and_position",
  // "min_height"; any other text acts as "full". Returns the stored geometry.
  std::optional<std::string> setup_window(const std::string& window, const std::string& window_key,
                                          std::optional<std::string> default_size = std::nullopt,
                                          bool resizable = true, bool center = true, bool auto_save = true,
                                          const std::string& save_mode = "full");
  std::optional<std::string> get_saved_geometry(const std::string& window_key);
  void _restore_window_geometry(const std::string& window, const std::string& saved_geometry,
                                const std::string& save_mode, const std::optional<std::string>& default_size);
  void _apply_default_geometry(const std::string& window, const std::string& default_size, bool center);
  void reset_window(const std::string& window_key, const std::optional<std::string>& window = std::nullopt);

  // Tables (ttk::treeview).
  void setup_tree(const std::string& tree, const std::string& tree_key, bool auto_save = true,
                  bool enable_sorting = true, bool enable_column_management = true,
                  const Json& default_column_widths = nullptr);
  void reset_tree(const std::string& tree_key, const std::optional<std::string>& tree = std::nullopt);

  // Tree state: open and selected nodes.
  void setup_tree_hierarchy(const std::string& tree, const std::string& tree_key,
                            bool expand_all_if_never_saved = false);
  void _restore_tree_expanded(const std::string& tree, const std::string& tree_key,
                              bool expand_all_if_never_saved = false);
  void _restore_tree_selected(const std::string& tree, const std::string& tree_key);
  void save_tree_hierarchy_state(const std::string& tree, const std::string& tree_key);
  void reset_tree_hierarchy(const std::string& tree_key, const std::optional<std::string>& tree = std::nullopt);

  // Panes (ttk::panedwindow).
  void setup_paned(const std::string& paned, const std::string& paned_key, int index = 0, bool auto_save = true,
                   int delay = 100);
  void reset_paned(const std::string& paned_key, const std::optional<std::string>& paned = std::nullopt,
                   int index = 0);

  // Notebook (ttk::notebook).
  using TabAccessControl = std::function<bool(int tab_index)>;
  void setup_notebook(const std::string& notebook, const std::string& notebook_key, bool auto_save = true);
  void setup_notebook_with_access_control(const std::string& notebook, const std::string& notebook_key,
                                          TabAccessControl access_control_func, bool auto_save = true);
  void update_tab_access_control(const std::string& notebook_key, const std::string& notebook);
  void reset_notebook(const std::string& notebook_key, const std::optional<std::string>& notebook = std::nullopt);

  // Filter entries (ttk::entry).
  void setup_filter(const std::string& filter_key, const std::optional<std::string>& search_widget = std::nullopt,
                    int max_history = 20, const std::string& history_type = "file_search");
  std::vector<std::string> get_filter_history(const std::string& filter_key,
                                              const std::string& history_type = "file_search");
  void reset_filter(const std::string& filter_key, const std::optional<std::string>& search_widget = std::nullopt);

  // Theme.
  void setup_theme(const std::optional<std::string>& theme_name = std::nullopt,
                   const std::optional<std::string>& root = std::nullopt);
  std::vector<std::string> get_available_themes() const;
  Json get_theme_info(const std::string& theme_name) const;
  void reset_theme();

  // "window", "table", "panel", "tab", "tree", "filter", "theme".
  void reset_element(const std::string& element_type, const std::string& element_key,
                     const std::optional<std::string>& element = std::nullopt);

  // Saving and the cache.
  void _schedule_save(const std::string& key, std::function<void()> save_func, int delay = 500);
  Json& _load_config();
  bool _save_config(const Json* config = nullptr);
  // A [width, height] pair, a number, or `def`.
  Json _get_min_size(const std::string& key, int def = 100) const;
  void reset_all();

  std::string config_file;
  std::optional<std::string> root_window;
  Json min_sizes;
  Json defaults;
  Json themes;
  std::map<std::string, UiTimerId> _save_timers;
  std::optional<Json> _config_cache;
  bool _config_modified = false;

 private:
  struct FilterSetup {
    int max_history = 20;
    std::string history_type;
  };
  std::string callback(std::function<void(const std::vector<std::string>&)> fn);
  void save_window_geometry(const std::string& window, const std::string& window_key, const std::string& save_mode);
  void save_table_layout(const std::string& tree, const std::string& tree_key, bool column_management);
  int table_minimum(const std::string& tree_key) const;
  void setup_heading_sorts(const std::string& tree, const std::string& tree_key);
  void on_heading_click(const std::string& tree, const std::string& tree_key, const std::string& column);
  void update_sort_indicator(const std::string& tree, const std::optional<std::string>& column,
                             const std::string& direction);
  void sort_rows(const std::string& tree, const std::string& column, const std::string& direction);
  void apply_paned_position(const std::string& paned, const std::string& paned_key, int index, int minimum,
                            int delay, int attempt);
  int paned_minimum(const std::string& paned_key) const;
  void save_paned_position(const std::string& paned, const std::string& paned_key, int index);
  void save_notebook_tab(const std::string& notebook, const std::string& notebook_key);
  void apply_tab_access(const std::string& notebook, const TabAccessControl& allowed);
  void save_filter(const std::string& filter_key, const std::string& search_widget);
  // The layout section `name` of the cache, created when missing.
  Json& section(const std::string& name);
  // Drops `key` from a layout section that exists.
  void erase_layout(const std::string& name, const std::string& key);

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::string, std::string> sort_callbacks_;  // tree -> the tree's own sort command
  std::map<std::string, TabAccessControl> tab_access_;  // notebook key -> access function
  std::map<std::string, FilterSetup> filters_;
  // (tree key, column) whose stored width was of a wrong kind and skipped.
  std::set<std::pair<std::string, std::string>> skipped_widths_;
};

}  // namespace qvt
