/*
 * Pins down the built-in UI defaults and the rules that put them together. Groups of JSON members
 * are assembled into one object, where a repeated window or table key throws UiDefaultsError and
 * other members are merged. The remaining tests read the assembled result through its accessors
 * and turn table layouts into per-column width, minwidth and anchor settings. Many expectations
 * are literal values, so a deliberate change to a default has to be made here as well.
 */
#include "gui/widgets/ui_defaults.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

// Each part starts from a fresh set of groups, because a duplicate left over from an earlier part
// would throw first.
TEST(UiDefaults, DuplicateWindowOrTableKeyStopsTheAssembly) {
  auto groups = ui_defaults_groups();
  // The first "k" is accepted and the second collides with it, so the error comes from two added
  // groups and not from a built-in window.
  groups.push_back({"test", Json{{"windows", {{"k", {{"geometry", "10x10"}}}}}}});
  groups.push_back({"test 2", Json{{"windows", {{"k", {{"geometry", "20x20"}}}}}}});
  try {
    assemble_ui_defaults(groups);
    FAIL() << "no stop";
  } catch (const UiDefaultsError& e) {
    EXPECT_STREQ(e.what(), "ui_defaults: дубликат window key 'k'");
  }
  groups = ui_defaults_groups();
  // One added group is enough here, since wine_tree is already among the built-in tables. Even an
  // empty object counts as a duplicate.
  groups.push_back({"test", Json{{"tables", {{"wine_tree", Json::object()}}}}});
  try {
    assemble_ui_defaults(groups);
    FAIL() << "no stop";
  } catch (const UiDefaultsError& e) {
    EXPECT_STREQ(e.what(), "ui_defaults: дубликат table key 'wine_tree'");
  }
  // Other members merge: the later group's member wins.
  groups = ui_defaults_groups();
  groups.push_back({"test", Json{{"panels", {{"main_left_panel", 400}}}}});
  const Json merged = assemble_ui_defaults(groups);
  // The merge works inside the member: main_left_panel takes the later 400, while the two other
  // panel widths survive.
  EXPECT_EQ(merged["panels"], (Json{{"fs_main_paned", 250}, {"main_left_panel", 400}, {"main_right_panel", 250}}));
}

TEST(UiDefaults, WindowsAndLimits) {
  const Json& windows = defaults()["windows"];
  EXPECT_EQ(windows.size(), 16u);
  EXPECT_EQ(windows["main_window"], (Json{{"geometry", "1100x700"}, {"center", true}}));
  EXPECT_EQ(windows["dialog_source_selection"]["dynamic_height"], (Json{{"base", 150}, {"per_item", 80}, {"max", 400}}));
  EXPECT_EQ(get_window_geometry_string("dialog_update_check"), "1000x440");
  EXPECT_EQ(get_window_geometry_width("dialog_smb_auth"), 450);
  EXPECT_EQ(get_window_geometry_string("markdown_readme_dialog"), std::nullopt);
  // An unknown window name gives no value rather than an exception.
  EXPECT_EQ(get_window_geometry_width("nothing"), std::nullopt);
  EXPECT_EQ(min_sizes()["dialog_update_check"], Json::array({780, 460}));  // above its default height, as given
  EXPECT_FALSE(min_sizes().contains("dialog_repo_add"));
  EXPECT_EQ(min_sizes()["wine_tree"], 50);
  EXPECT_EQ(get_dialog_wine_confirm_minsize(), std::make_pair(700, 320));
  EXPECT_EQ(get_dialog_wine_confirm_maxsize(), std::make_pair(1280, 780));
  EXPECT_EQ(themes()["high_contrast"]["selection_bg"], "#ffff00");
  EXPECT_EQ(themes()["dark"]["name"], "Тёмная");
  // Erasing from the copy must leave the shared defaults as they were, since other readers use the
  // same object.
  Json copy = get_defaults_copy();
  copy["windows"].erase("main_window");
  EXPECT_TRUE(defaults()["windows"].contains("main_window"));
}

TEST(UiDefaults, TableLayoutsAndColumnSetup) {
  const Json& tables = defaults()["tables"];
  EXPECT_EQ(tables.size(), 8u);
  const Json& wine = tables["wine_tree"];
  EXPECT_EQ(wine["column_order"],
            Json::array({"selected", "component", "status", "availability", "path", "component_id"}));
  EXPECT_EQ(wine["column_visible"]["component_id"], false);
  EXPECT_EQ(wine["column_visible"]["path"], true);
  EXPECT_EQ(wine["sort_column"], nullptr);
  EXPECT_EQ(wine["column_widths"]["#0"], 62);
  EXPECT_EQ(wine["column_anchors"]["availability"], "center");

  // The table's own column settings win over the 50 passed in: component keeps its minwidth of 150
  // and path its 200.
  const Json setup = resolve_setup_column_params("wine_tree", tables, 50);
  const Json expected = {
      {"#0", {{"width", 62}, {"minwidth", 62}, {"anchor", "w"}}},
      {"selected", {{"width", 24}, {"minwidth", 24}, {"anchor", "center"}}},
      {"component", {{"width", 200}, {"minwidth", 150}, {"anchor", "w"}}},
      {"status", {{"width", 100}, {"minwidth", 80}, {"anchor", "center"}}},
      {"availability", {{"width", 48}, {"minwidth", 36}, {"anchor", "center"}}},
      {"path", {{"width", 300}, {"minwidth", 200}, {"anchor", "w"}}},
      {"component_id", {{"width", 0}, {"minwidth", 0}, {"anchor", "w"}}},
  };
  EXPECT_EQ(setup, expected);
  // An unknown table yields JSON null, which a caller has to tell apart from an object of columns.
  EXPECT_EQ(resolve_setup_column_params("unknown_tree", tables, 50), nullptr);

  // Without a column set-up the widths stand in.
  const Json widths = {{"#0", 10}, {"a", 30}, {"b", 120}};
  const Json built = build_column_setup_from_widths(widths, Json{{"b", "e"}}, 50);
  // The minimum is the width capped at the 50 passed in: 30 stays 30 and 120 becomes 50. Column #0
  // has a floor of 18, which here exceeds its width of 10. An anchor appears only where one was
  // given, so only b has it.
  EXPECT_EQ(built, (Json{{"#0", {{"width", 10}, {"minwidth", 18}}},
                         {"a", {{"width", 30}, {"minwidth", 30}}},
                         {"b", {{"width", 120}, {"minwidth", 50}, {"anchor", "e"}}}}));
  // The same widths and anchors, now reached through a table entry, must give the same result as
  // the direct call.
  const Json only_widths = {{"t", {{"column_widths", widths}, {"column_anchors", {{"b", "e"}}}}}};
  EXPECT_EQ(resolve_setup_column_params("t", only_widths, 50), built);
  // A table that exists but has neither a set-up nor widths gives null, just like an unknown one.
  EXPECT_EQ(resolve_setup_column_params("t", Json{{"t", Json::object()}}, 50), nullptr);
}

}  // namespace
}  // namespace qvt
