// The Programs tree's row list over one fixture catalog: main parents,
// hidden candidates, ties, templates, headers, instances, package rows and
// the archive sections.
#include "gui/tabs/programs/tree_rows.h"

#include <gtest/gtest.h>

#include "core/base/component_tag.h"

namespace qvt {
namespace {

// Small groups, one per rule. x has two possible parents with different sort orders, z has two
// equal ones and y has a hidden one. hdr_empty is a header with nothing below it, tchild hangs
// under a template, and cy1 and cy2 depend on each other. These last four, like dis, inv and
// hidden_c, must give no row, so their absence from the expected table is part of the test.
const Json COMPONENTS = Json::parse(R"({
  "wine":        {"name": "Wine", "category": "wine_environment", "sort_order": 1, "check_paths": ["/opt/wine"]},
  "hdr_nested":  {"name": "Заголовок", "section_header": true, "dependencies": ["wine"], "sort_order": 5},
  "c":           {"name": "C", "sort_order": 10},
  "b":           {"name": "B", "sort_order": 20},
  "x":           {"name": "X", "dependencies": ["b", "c"], "gui_selectable": true, "check_paths": ["/opt/x", "/opt/y"]},
  "x2":          {"name": "X2", "dependencies": ["x"]},
  "hidden_c":    {"name": "Hidden", "visible_in_gui": false, "sort_order": 5},
  "y":           {"name": "Y", "dependencies": ["b", "hidden_c"], "sort_order": 40},
  "e1":          {"name": "E1", "sort_order": 30},
  "e2":          {"name": "E2", "sort_order": 30},
  "z":           {"name": "Z", "dependencies": ["e2", "e1"]},
  "pkg":         {"name": "Pkg", "category": "package", "sort_order": 50},
  "plain":       {"sort_order": 60},
  "hdr_empty":   {"name": "Пустой", "section_header": true, "sort_order": 70},
  "wine_app_t":  {"name": "Шаблон", "template": true, "sort_order": 1, "dependencies": ["wine"], "description": "desc"},
  "tchild":      {"name": "TChild", "dependencies": ["wine_app_t"]},
  "cy1":         {"name": "Cy1", "dependencies": ["cy2"]},
  "cy2":         {"name": "Cy2", "dependencies": ["cy1"]},
  "dis":         {"name": "Dis", "enabled": false, "archive_id": "a_disabled_ref"},
  "inv":         {"name": "Inv", "visible_in_gui": false, "archive_id": "a_invisible_ref"}
})");

// a_invisible_ref is not always_visible and gets its row through the component inv, while the
// reference from the disabled dis gives a_disabled_ref none. The blank section name of a_always
// sends it to section_autonomous. The switched-off entry and the one with an empty id must not
// appear.
const Json ARCHIVES = Json::parse(R"([
  {"id": "a_always", "always_visible": true, "ui_section": "  ", "local_path": "Kits/a.tar.gz"},
  {"id": "a_disabled_ref"},
  {"id": "a_invisible_ref", "display_name": "Невидимый", "ui_section": "Zeta", "ui_section_sort_priority": 1},
  {"id": "a_other2", "always_visible": true, "ui_section": "Alpha", "ui_section_sort_priority": 50, "sort_priority": 7},
  {"id": "a_other", "always_visible": true, "ui_section": "Alpha", "ui_section_sort_priority": 5, "sort_priority": 3},
  {"id": "a_off", "always_visible": true, "enabled": false},
  {"id": "", "always_visible": true}
])");

// Builds the rows without a window: statuses, instances and archive states come from the values
// and callbacks set here. The catalogs are passed by pointer, which holds because they are
// constants of this file.
std::vector<WineTreeRow> fixture_rows() {
  WineTreeInputs in;
  in.components = &COMPONENTS;
  in.archives = &ARCHIVES;
  // Just x and b have a status. The other components are left out on purpose, to show what a row
  // falls back to without one.
  in.statuses = {{"x", {"[OK]", ComponentTag::ok}}, {"b", {"[Установка]", ComponentTag::installing}}};
  in.instances = [](const std::string& prefix) {
    std::vector<std::pair<std::string, WineApplicationInstance>> out;
    if (prefix != "wine") return out;
    // Second (9) is handed over before First (2), so the expected order First, Second shows that
    // instances are sorted by sort_order and not kept as delivered.
    out.push_back({"wine__wine_app_b", {"wine__wine_app_b", Json{{"name", "Second"}, {"sort_order", 9}}}});
    out.push_back({"wine__wine_app_a",
                   {"wine__wine_app_a", Json{{"name", "First"}, {"sort_order", 2}, {"check_paths", {"/p/i"}}}}});
    return out;
  };
  in.instance_status = [](const std::string&, const std::string&) {
    return ComponentStatus{"[---]", ComponentTag::missing};
  };
  in.archive_status = [](const std::string& id) {
    return id == "a_other" ? ArchiveStatusDisplay{"[OK]", ComponentTag::ok}
                           : ArchiveStatusDisplay{"[---]", ComponentTag::missing};
  };
  return build_wine_tree_rows(in);
}

TEST(WineTreeRows, ForestTemplatesInstancesAndArchiveSections) {
  struct Expected {
    const char* cell;
    const char* parent;
    const char* mark;
    const char* name;
    const char* status;
    const char* path;
    const char* tag;
  };
  // The order of the entries is the expected order of the rows, with a parent before its children.
  // The roots follow sort_order: wine 1, c 10, b 20, e1 and e2 30, y 40, pkg 50, plain 60. The
  // template wine_app_t has sort order 1 and still comes after them. The section Alpha takes the
  // lower of its archives' priorities, 5 and not 50.
  const Expected expected[] = {
      {"wine", "", "  ", "Wine", "[---]", "/opt/wine", "missing"},
      {"hdr_nested", "wine", "  ", "L Заголовок", "", "", "section_header"},  // a header with a parent shows
      {"wine__wine_app_a", "wine", "☐", "L First", "[---]", "/p/i", "missing"},  // instances after children
      {"wine__wine_app_b", "wine", "☐", "L Second", "[---]", "N/A", "missing"},
      {"c", "", "  ", "C", "[---]", "N/A", "missing"},
      {"x", "c", "☐", "L X", "[OK]", "/opt/x", "ok"},  // [B (20), C (10)]: under C
      {"x2", "x", "  ", "|   L X2", "[---]", "N/A", "missing"},
      {"b", "", "  ", "B", "[Установка]", "N/A", "installing"},
      {"e1", "", "  ", "E1", "[---]", "N/A", "missing"},
      {"e2", "", "  ", "E2", "[---]", "N/A", "missing"},
      {"z", "e2", "  ", "L Z", "[---]", "N/A", "missing"},  // a tie: the first listed
      {"y", "", "  ", "Y", "[---]", "N/A", "missing"},      // hidden candidate: top level though B shows
      {"pkg", "", "  ", "Pkg", "", "", "missing"},
      {"plain", "", "  ", "Unknown", "[---]", "N/A", "missing"},
      {"wine_app_t", "", "☐", "Шаблон", "[---]", "desc", "missing"},  // after the roots; its child not shown
      {"section_archives:Zeta", "", "  ", "Zeta", "", "", "section_header"},
      {"archive:a_invisible_ref", "section_archives:Zeta", "☐", "Невидимый", "[---]", "", "missing"},
      {"section_archives:Alpha", "", "  ", "Alpha", "", "", "section_header"},  // one row, priority 5
      {"archive:a_other", "section_archives:Alpha", "☐", "a_other", "[OK]", "", "ok"},
      {"archive:a_other2", "section_archives:Alpha", "☐", "a_other2", "[---]", "", "missing"},
      {"section_autonomous", "", "  ", "Автономные пакеты", "", "", "section_header"},
      {"archive:a_always", "section_autonomous", "☐", "a_always", "[---]", "Kits/a.tar.gz", "missing"},
  };
  const auto rows = fixture_rows();
  // Ends the test when the counts differ, because the loop below uses one index for both lists.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.cell);
    EXPECT_EQ(row.cell_id, want.cell);
    EXPECT_EQ(row.parent, want.parent);
    EXPECT_EQ(row.values[COL_SELECTED], want.mark);
    EXPECT_EQ(row.values[COL_COMPONENT], want.name);
    EXPECT_EQ(row.values[COL_STATUS], want.status);
    // The builder leaves the availability cell blank for every row of this fixture.
    EXPECT_EQ(row.values[COL_AVAILABILITY], "");
    EXPECT_EQ(row.values[COL_PATH], want.path);
    EXPECT_EQ(row.values[COL_COMPONENT_ID], want.cell);
    EXPECT_EQ(row.tag, want.tag);
    // The mark and the flag must agree: a row with ☐ has a tick box, one with two blanks has none.
    EXPECT_EQ(row.has_checkbox, std::string(want.mark) == "☐");
    // The builder opens the archive sections and leaves component parents such as wine closed.
    EXPECT_EQ(row.open, row.kind == WineTreeRowKind::archive_section);
  }
}

// A depth of n gives n - 1 bars of four characters and then "L ". Depth 3 is therefore two bars
// and the hook, ten characters; depth 0, a root, gets nothing.
TEST(WineTreeRows, DepthPrefixIsPlainAscii) {
  EXPECT_EQ(wine_tree_depth_prefix(0), "");
  EXPECT_EQ(wine_tree_depth_prefix(1), "L ");
  EXPECT_EQ(wine_tree_depth_prefix(3), "|   |   L ");
}

// The callbacks and the archive list stay unset here, so the builder has to manage with empty
// functions and a null pointer. With default inputs the component list is null as well, and the
// result is an empty list.
TEST(WineTreeRows, NoInstallerShowsNoInstancesAndNoCatalogNoRows) {
  WineTreeInputs in;
  in.components = &COMPONENTS;
  const auto rows = build_wine_tree_rows(in);
  // Looks for the part that the fixture's instance ids share. The template id wine_app_t lacks the
  // leading underscores, so its own row does not match.
  for (const auto& row : rows) EXPECT_EQ(row.cell_id.find("__wine_app_"), std::string::npos) << row.cell_id;
  EXPECT_TRUE(build_wine_tree_rows(WineTreeInputs{}).empty());
}

}  // namespace
}  // namespace qvt
