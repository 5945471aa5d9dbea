/*
 * Builds the process-wide tables of default sizes, columns, layout and colours as JSON, and
 * answers small questions about them. The *_group() functions each return one part of the
 * defaults; ui_defaults_groups() lists them, assemble_ui_defaults() merges them and derives the
 * width and anchor maps, and defaults() keeps the result. Minimum sizes, maximum sizes and themes
 * are built apart from that merge but kept in the same way. The geometry and column helpers read
 * such tables without changing them.
 */
#include "gui/widgets/ui_defaults.h"

#include <algorithm>
#include <string_view>

namespace qvt {
namespace {

// Takes the text in Tk's "WIDTHxHEIGHT" form, because get_window_geometry_width() later cuts it at
// the "x".
Json window(const char* geometry) { return Json{{"geometry", geometry}, {"center", true}}; }

// One row of a table() call, in the order name, width, minwidth, anchor: {"component", 200, 150,
// "w"} starts 200 pixels wide and has a minimum of 150.
struct Column {
  const char* name;
  int width;
  int minwidth;
  const char* anchor;
};

// A table's TableLayout defaults with its column set-up; every column is
// visible but those in `hidden`.
Json table(std::initializer_list<Column> columns, std::initializer_list<std::string_view> hidden = {}) {
  Json setup = Json::object();
  // The display order is kept as an array of its own, so it does not depend on how the set-up
  // object orders its keys.
  Json order = Json::array();
  Json visible = Json::object();
  for (const Column& c : columns) {
    setup[c.name] = Json{{"width", c.width}, {"minwidth", c.minwidth}, {"anchor", c.anchor}};
    // "#0" is the Treeview's built-in tree column, not a data column. It needs a width, so it
    // stays in the set-up, but it must not appear among the columns that can be ordered or hidden.
    if (std::string_view(c.name) == "#0") continue;
    order.push_back(c.name);
    // A name in `hidden` that matches no column is ignored without notice, so a misspelt one
    // leaves its column visible.
    visible[c.name] = std::find(hidden.begin(), hidden.end(), c.name) == hidden.end();
  }
  return Json{{"column_order", order},
              {"column_visible", visible},
              {"sort_column", nullptr},
              {"sort_direction", "asc"},
              {"column_setup", setup}};
}

Json shell_group() { return Json{{"windows", {{"main_window", window("1100x700")}}}}; }

// In wine_tree, component_id has width 0 and is also listed as hidden: the column can hold the
// row's id without being shown, yet it keeps its place in column_order.
Json programs_group() {
  return Json{{"windows",
               {{"dialog_wine_confirm", window("900x420")},
                {"dialog_component_archive_compression", window("620x320")},
                {"dialog_wine_image", window("650x420")}}},
              {"tables",
               {{"wine_tree", table({{"#0", 62, 62, "w"},
                                     {"selected", 24, 24, "center"},
                                     {"component", 200, 150, "w"},
                                     {"status", 100, 80, "center"},
                                     {"availability", 48, 36, "center"},
                                     {"path", 300, 200, "w"},
                                     {"component_id", 0, 0, "w"}},
                                    {"component_id"})}}}};
}

Json file_system_group() {
  return Json{{"windows", {{"dialog_load_snapshot", window("900x600")}}},
              {"tables",
               {{"dialog_load_snapshot_tree",
                 table({{"snapshot", 200, 30, "w"}, {"datetime", 180, 30, "w"}, {"files", 120, 30, "e"}})},
                {"fs_snapshots_tree",
                 table({{"name", 200, 30, "w"}, {"datetime", 150, 30, "w"}, {"files", 100, 30, "e"}})}}}};
}

Json packages_group() {
  return Json{{"windows", {{"dialog_package_info", window("800x600")}}},
              {"tables",
               {{"packages_tree", table({{"name", 200, 50, "w"},
                                         {"size", 100, 50, "e"},
                                         {"status", 120, 50, "center"},
                                         {"downloaded", 80, 50, "center"},
                                         {"unpacked", 80, 50, "center"},
                                         {"configured", 80, 50, "center"}})},
                {"installed_packages_tree", table({{"package", 200, 50, "w"},
                                                   {"version", 120, 50, "w"},
                                                   {"size", 100, 50, "e"},
                                                   {"description", 300, 50, "w"},
                                                   {"group", 120, 50, "w"},
                                                   {"actions", 100, 50, "center"}})},
                {"available_packages_tree", table({{"package", 200, 50, "w"},
                                                   {"version", 120, 50, "w"},
                                                   {"size", 100, 50, "e"},
                                                   {"description", 300, 50, "w"},
                                                   {"group", 120, 50, "w"},
                                                   {"status", 100, 50, "center"},
                                                   {"actions", 100, 50, "center"}})}}}};
}

Json repositories_group() {
  return Json{{"windows", {{"dialog_repo_edit", window("700x320")}, {"dialog_repo_add", window("700x320")}}},
              {"tables",
               {{"repos_tree", table({{"status", 100, 50, "w"},
                                      {"type", 80, 50, "center"},
                                      {"uri", 360, 50, "w"},
                                      {"distribution", 160, 50, "center"},
                                      {"components", 220, 50, "w"},
                                      {"file", 200, 50, "w"}})}}}};
}

Json updates_group() {
  // This window record has a member beyond geometry and center, so it is completed in a variable
  // before it goes into the group.
  Json source_selection = window("700x400");
  source_selection["dynamic_height"] = Json{{"base", 150}, {"per_item", 80}, {"max", 400}};
  return Json{{"windows",
               {{"dialog_update_check", window("1000x440")},
                {"dialog_update_available", window("620x320")},
                {"dialog_smb_auth", window("450x180")},
                {"dialog_source_selection", source_selection}}}};
}

Json other_dialogs_group() {
  return Json{{"windows",
               {{"dialog_conflicting_processes", window("760x420")},
                {"dialog_close_processes", window("600x400")},
                {"dialog_file_content", window("600x400")},
                {"dialog_process_killer", window("600x400")}}}};
}

Json other_tables_group() {
  return Json{{"tables",
               {{"processes_tree", table({{"pid", 80, 50, "center"},
                                          {"name", 150, 50, "w"},
                                          {"cpu", 80, 50, "center"},
                                          {"memory", 100, 50, "center"},
                                          {"status", 120, 50, "center"},
                                          {"cmdline", 400, 50, "w"}})}}}};
}

// The one group that fills panels, tabs, trees, filters and theme. Null stands for "nothing chosen
// yet" in tab_order and selected_item. The three panel values equal the minimums in
// build_min_sizes(), so raising a minimum there without raising the default here would leave the
// default below it.
Json layout_group() {
  return Json{
      {"panels", {{"fs_main_paned", 250}, {"main_left_panel", 300}, {"main_right_panel", 250}}},
      {"tabs", {{"main_notebook", {{"active_tab", 0}, {"tab_order", nullptr}}}}},
      {"trees", {{"component_tree", {{"expanded_items", Json::array()}, {"selected_item", nullptr}}}}},
      {"filters", {{"component_search", {{"search_text", ""}, {"file_search_history", Json::array()}}}}},
      {"theme",
       {{"theme_name", "default"}, {"font_size", 10}, {"font_family", "Arial"}, {"custom_colors", Json::object()}}}};
}

// Windows, panes and trees share one flat object, so their keys must differ from one another: a
// repeated key would replace the earlier value. Windows hold a [width, height] array, the others a
// single number, and a reader has to know which kind it asks for.
Json build_min_sizes() {
  Json sizes = Json::object();
  const std::pair<const char*, std::pair<int, int>> windows[] = {
      {"main_window", {1000, 600}},
      {"dialog_wine_confirm", {700, 320}},
      {"dialog_component_archive_compression", {520, 260}},
      {"dialog_wine_image", {500, 350}},
      {"dialog_load_snapshot", {600, 400}},
      {"dialog_package_info", {800, 600}},
      {"dialog_repo_edit", {500, 300}},
      {"dialog_update_check", {780, 460}},
      {"dialog_update_available", {580, 280}},
      {"dialog_smb_auth", {450, 180}},
      {"dialog_conflicting_processes", {680, 360}},
      {"dialog_source_selection", {620, 300}},
      {"dialog_close_processes", {600, 400}},
      {"dialog_file_content", {600, 400}},
      {"dialog_process_killer", {600, 400}},
  };
  for (const auto& [key, size] : windows) sizes[key] = Json::array({size.first, size.second});
  sizes["fs_main_paned"] = 250;
  sizes["main_left_panel"] = 300;
  sizes["main_right_panel"] = 250;
  sizes["dialog_load_snapshot_paned"] = 150;
  for (const char* tree : {"wine_tree", "packages_tree", "repos_tree", "installed_packages_tree",
                           "available_packages_tree", "processes_tree", "dialog_load_snapshot_tree",
                           "fs_snapshots_tree"})
    sizes[tree] = 50;
  return sizes;
}

// All nine parameters are plain strings, so the compiler cannot catch two swapped colours. After
// the name they come in background and foreground pairs: window, selection, button, entry.
Json theme(const char* name, const char* background, const char* foreground, const char* selection_bg,
           const char* selection_fg, const char* button_bg, const char* button_fg, const char* entry_bg,
           const char* entry_fg) {
  return Json{{"name", name},           {"background", background}, {"foreground", foreground},
              {"selection_bg", selection_bg}, {"selection_fg", selection_fg}, {"button_bg", button_bg},
              {"button_fg", button_fg}, {"entry_bg", entry_bg},     {"entry_fg", entry_fg}};
}

// The object keys are the identifiers, and "default" is the one layout_group() names as
// theme_name. The first argument of each theme is only its title, so translating it leaves the
// keys alone.
Json build_themes() {
  return Json{
      {"default",
       theme("По умолчанию", "#ffffff", "#000000", "#4488ff", "#ffffff", "#f0f0f0", "#000000", "#ffffff", "#000000")},
      {"dark", theme("Тёмная", "#2b2b2b", "#ffffff", "#0078d4", "#ffffff", "#3c3c3c", "#ffffff", "#3c3c3c", "#ffffff")},
      {"light",
       theme("Светлая", "#f5f5f5", "#000000", "#2196F3", "#ffffff", "#e0e0e0", "#000000", "#ffffff", "#000000")},
      {"high_contrast", theme("Высокий контраст", "#000000", "#ffffff", "#ffff00", "#000000", "#ffffff", "#000000",
                              "#ffffff", "#000000")}};
}

// Accepts only an array of exactly two numbers. A missing key, a pane's single number or an array
// such as [700] gives nothing, which lets the callers supply their fallback.
std::optional<std::pair<int, int>> size_pair(const Json& table, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
    return std::nullopt;
  return std::make_pair((*it)[0].get<int>(), (*it)[1].get<int>());
}

}  // namespace

// Each call builds the groups afresh, so a caller may alter its copy. The order matters only
// outside windows and tables, where a later group's value wins.
std::vector<UiDefaultsGroup> ui_defaults_groups() {
  return {{"application shell", shell_group()},   {"Programs tab", programs_group()},
          {"file system", file_system_group()},   {"packages", packages_group()},
          {"repositories", repositories_group()}, {"updates and network", updates_group()},
          {"other dialogs", other_dialogs_group()}, {"other tables", other_tables_group()},
          {"panels, tabs and filters", layout_group()}};
}

Json assemble_ui_defaults(const std::vector<UiDefaultsGroup>& groups) {
  // All seven sections exist from the start, so a reader finds an object even where no group
  // contributes.
  Json result = Json{{"windows", Json::object()}, {"tables", Json::object()}, {"panels", Json::object()},
                     {"tabs", Json::object()},    {"trees", Json::object()},  {"filters", Json::object()},
                     {"theme", Json::object()}};
  for (const UiDefaultsGroup& group : groups) {
    // A group that is not an object is skipped, as is a section that is not one below; neither
    // stops the assembly.
    if (!group.defaults.is_object()) continue;
    for (const auto& [section, members] : group.defaults.items()) {
      if (!members.is_object()) continue;
      Json& target = result[section];
      // Only these two sections refuse repeats. Two groups that both define main_window under
      // windows throw, while two that both define main_left_panel under panels leave the later
      // value.
      const bool unique = section == "windows" || section == "tables";
      for (const auto& [key, value] : members.items()) {
        if (unique && target.contains(key))
          throw UiDefaultsError("ui_defaults: дубликат " + std::string(section == "windows" ? "window" : "table") +
                                " key '" + key + "'");
        // The whole value is replaced, not merged: a later "main_notebook" with only active_tab
        // would drop the earlier tab_order.
        target[key] = value;
      }
    }
  }
  // Runs after the merge, so it covers the tables of every group. For wine_tree it yields
  // column_widths with "#0" at 62 and component at 200, and column_anchors with "w" for both;
  // unlike column_order, these maps include "#0". A table with no set-up keeps whatever widths it
  // brought.
  for (auto& [key, layout] : result["tables"].items()) {
    const Json& setup = json_object(layout, "column_setup");
    if (setup.empty()) continue;
    Json widths = Json::object();
    Json anchors = Json::object();
    for (const auto& [column, params] : setup.items()) {
      widths[column] = json_int(params, "width", 0);
      // A column with an empty anchor gets no entry, so readers of column_anchors must expect gaps
      // that column_widths does not have.
      if (auto anchor = json_text(params, "anchor"); !anchor.empty()) anchors[column] = anchor;
    }
    // Written only after the loop, so the set-up is no longer being read when its table changes.
    // Widths or anchors a group supplied itself are overwritten here.
    layout["column_widths"] = widths;
    layout["column_anchors"] = anchors;
  }
  return result;
}

const Json& defaults() {
  // Built once, on the first call, and concurrent first calls wait for it. If the assembly throws,
  // nothing is stored and the next call tries again.
  static const Json table = assemble_ui_defaults(ui_defaults_groups());
  return table;
}

const Json& min_sizes() {
  static const Json table = build_min_sizes();
  return table;
}

const Json& max_window_sizes() {
  // A single window has an upper limit; a lookup of any other key finds nothing.
  static const Json table = Json{{"dialog_wine_confirm", Json::array({1280, 780})}};
  return table;
}

const Json& themes() {
  static const Json table = build_themes();
  return table;
}

// Returned by value, so the caller can edit the result without touching the shared table.
Json get_defaults_copy() { return defaults(); }

std::optional<std::string> get_window_geometry_string(const std::string& window_key) {
  const Json& record = json_object(json_object(defaults(), "windows"), window_key);
  auto it = record.find("geometry");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "1100x700" has its "x" at index 4, so the digits are "1100" and the result is 1100. A text with
// no "x", or with nothing before it, gives no width.
std::optional<int> get_window_geometry_width(const std::string& window_key) {
  auto geometry = get_window_geometry_string(window_key);
  if (!geometry) return std::nullopt;
  auto x = geometry->find('x');
  if (x == std::string::npos || x == 0) return std::nullopt;
  const std::string digits = geometry->substr(0, x);
  // std::stoi alone would accept a sign or leading blanks and stop quietly at a stray character,
  // reading "11a0" as 11, so all characters must be digits first.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Digits alone can still be too large for an int: "99999999999x700" makes std::stoi throw, and
  // the answer is nothing.
  try {
    return std::stoi(digits);
  } catch (...) {
    return std::nullopt;
  }
}

std::pair<int, int> get_dialog_wine_confirm_minsize() {
  // The fallback repeats the entry in build_min_sizes(), so the two should change together.
  return size_pair(min_sizes(), "dialog_wine_confirm").value_or(std::make_pair(700, 320));
}

std::pair<int, int> get_dialog_wine_confirm_maxsize() {
  // Repeats the numbers in max_window_sizes() for the same reason.
  return size_pair(max_window_sizes(), "dialog_wine_confirm").value_or(std::make_pair(1280, 780));
}

// Works on the tables passed in, which need not be the defaults. A non-empty column_setup is
// returned unchanged, so its own minwidth values hold and table_global_min plays no part.
Json resolve_setup_column_params(const std::string& tree_key, const Json& tables, int table_global_min) {
  if (!tables.is_object()) return nullptr;
  auto it = tables.find(tree_key);
  if (it == tables.end() || !it->is_object()) return nullptr;
  const Json& setup = json_object(*it, "column_setup");
  if (!setup.empty()) return setup;
  const Json& widths = json_object(*it, "column_widths");
  // Widths decide: anchors without widths still give null, since a column cannot be set up from an
  // anchor alone.
  if (widths.empty()) return nullptr;
  return build_column_setup_from_widths(widths, json_object(*it, "column_anchors"), table_global_min);
}

// With table_global_min 50, a width of 200 gets minwidth 50 and a width of 24 gets 24, so a narrow
// column is not forced wider. For "#0" the global minimum is ignored: 62 gives 62 and 10 gives 18.
// Widths that are not an object give an empty object, not null.
Json build_column_setup_from_widths(const Json& widths, const Json& anchors, int table_global_min) {
  Json setup = Json::object();
  if (!widths.is_object()) return setup;
  for (const auto& [column, value] : widths.items()) {
    // A column whose width is not a number is left out entirely, even if it has an anchor.
    if (!value.is_number()) continue;
    const int width = value.get<int>();
    Json params = Json{{"width", width}};
    if (column == "#0")
      params["minwidth"] = std::max(18, width);
    else
      params["minwidth"] = width < table_global_min ? width : table_global_min;
    // Without a text anchor the member is absent, not empty, so callers must check for it.
    if (anchors.is_object())
      if (auto a = anchors.find(column); a != anchors.end() && a->is_string()) params["anchor"] = *a;
    setup[column] = params;
  }
  return setup;
}

}  // namespace qvt
