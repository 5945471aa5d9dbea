// The UI defaults: default and minimum sizes of every window, the column
// set-up of every table, pane, notebook, tree, filter and theme defaults, and
// the colour themes. The size manager copies them when it is built and falls
// back to them for everything not saved; a few dialogs read them directly.
//
// Accessor style as for the catalog tables: a function named like the table
// in lower case returns the process-wide table.
//
//   defaults()          DEFAULTS          {windows, tables, panels, tabs, trees, filters, theme}
//   min_sizes()         MIN_SIZES         key -> [width, height] (windows) or pixels (panes, trees)
//   max_window_sizes()  MAX_WINDOW_SIZES  window key -> [width, height]
//   themes()            THEMES            theme name -> colours
//
// DEFAULTS is assembled on first use from named groups; a window or table key
// that two groups define is a programming error and stops the assembly.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

inline constexpr int TASKBAR_HEIGHT_ESTIMATE_PX = 80;  // kept free below a centred window
inline constexpr int WINDOW_TOP_MARGIN_PX = 8;         // smallest top margin of a centred window
inline constexpr const char* MARKDOWN_DIALOG_DEFAULT_GEOMETRY = "900x700";

// Raised when two groups define the same window or table key.
class UiDefaultsError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One named group of defaults: an object with any of the DEFAULTS members.
struct UiDefaultsGroup {
  std::string name;
  Json defaults;
};

// The groups DEFAULTS is made of, in assembly order.
std::vector<UiDefaultsGroup> ui_defaults_groups();

// Merges `groups`: window and table keys must be unique (UiDefaultsError
// "ui_defaults: дубликат window key 'k'" / "... table key 'k'"), every other
// member is merged key by key, a later group replacing an earlier one. Each
// table with a `column_setup` gets `column_widths` and `column_anchors`.
Json assemble_ui_defaults(const std::vector<UiDefaultsGroup>& groups);

const Json& defaults();
const Json& min_sizes();
const Json& max_window_sizes();
const Json& themes();

// A deep copy of DEFAULTS.
Json get_defaults_copy();

// The default `geometry` text of a window key ("1100x700"), or nothing.
std::optional<std::string> get_window_geometry_string(const std::string& window_key);
// The number before "x" of that text, or nothing.
std::optional<int> get_window_geometry_width(const std::string& window_key);

// dialog_wine_confirm's limits; (700, 320) and (1280, 780) when the tables
// lack a usable entry.
std::pair<int, int> get_dialog_wine_confirm_minsize();
std::pair<int, int> get_dialog_wine_confirm_maxsize();

// Column -> {width, minwidth, anchor} for a table: a copy of its
// `column_setup`, else one built from its `column_widths`/`column_anchors`;
// null when `tables` has no such table or it has neither.
Json resolve_setup_column_params(const std::string& tree_key, const Json& tables, int table_global_min);

// Column -> {width, minwidth[, anchor]} in the order of `widths`: minwidth is
// max(18, width) for #0, the width itself below `table_global_min`, else
// `table_global_min`.
Json build_column_setup_from_widths(const Json& widths, const Json& anchors, int table_global_min);

}  // namespace qvt
