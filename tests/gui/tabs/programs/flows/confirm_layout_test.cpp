// The confirmation dialog's arithmetic: which rows it copies and how they
// look, its height on small and large screens, its placement, and the share
// of the width each column gets.
#include "gui/tabs/programs/flows/confirm_layout.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

// The six values are mark, component, status, availability, path and cell, in the order the copy
// keeps. The item doubles as the component text, so a test can tell which source row a copied row
// came from.
ConfirmSourceNode node(const std::string& item, const std::string& cell, std::vector<ConfirmSourceNode> children = {}) {
  return {item, cell, " ", {"☐", item, "[---]", "✓", "/path/" + item, cell}, std::move(children)};
}

// A Wine prefix over a program over a tool, a second root, and an archive
// section with two archives.
std::vector<ConfirmSourceNode> tree() {
  // The section's cell is empty while its children's are not. It can therefore appear only as a
  // parent, even when the request contains an empty id.
  return {node("wine", "wine", {node("app", "app", {node("tool", "tool")})}),
          node("other", "other"),
          node("section_autonomous", "", {node("archive:a", "archive:a"), node("archive:b", "archive:b")})};
}

// Reduces a copy to its item names in display order, so that a failed comparison prints readable
// lists.
std::vector<std::string> items(const ConfirmCopy& copy) {
  std::vector<std::string> out;
  for (const auto& row : copy.rows) out.push_back(row.item);
  return out;
}

// Each case follows the dialog's own path: the button text becomes a caption, the ids become a
// set, and the copy is built from both.
TEST(WineConfirmLayout, CopyHoldsTheAffectedRowsUnderTheirAncestors) {
  struct Case {
    const char* name;
    std::vector<std::string> components, archives;
    std::string ok_text;
    std::vector<std::string> rows;
    int count;
    std::string summary, tag;
  };
  // `count` covers affected rows only: "tool" yields three rows but counts 1. Rows come in tree
  // order whatever the order of the request, so {"app", "wine"} still gives wine first. "  УДАЛИТЬ
  // " shows that outer spaces and letter case do not affect the choice of action.
  const Case cases[] = {
      {"nothing", {}, {}, "Установить", {}, 0, "Будет установлено: ", "action_target_install"},
      {"a deep row brings its ancestors", {"tool"}, {}, "Установить", {"wine", "app", "tool"}, 1,
       "Будет установлено: ", "action_target_install"},
      {"an id with no row is neither shown nor counted", {"hidden", "other"}, {}, "Установить", {"other"}, 1,
       "Будет установлено: ", "action_target_install"},
      {"an archive section only as a parent", {}, {"b", ""}, "Удалить", {"section_autonomous", "archive:b"}, 1,
       "Будет удалено: ", "action_target_remove"},
      {"capitals still choose the removal", {"app", "wine"}, {}, "  УДАЛИТЬ ", {"wine", "app"}, 2, "Будет удалено: ",
       "action_target_remove"},
      {"reinstall", {"other"}, {}, "Переустановить", {"other"}, 1, "Будет переустановлено: ",
       "action_target_reinstall"},
      {"blank caption", {"other"}, {}, " ", {"other"}, 1, "Будет выполнено: ", "action_target_generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caption = confirm_action_caption(c.ok_text);
    const ConfirmCopy copy = build_confirm_copy(tree(), confirm_selected_set(c.components, c.archives), caption);
    EXPECT_EQ(items(copy), c.rows);
    EXPECT_EQ(copy.affected, c.count);
    EXPECT_EQ(confirm_action_kind(caption).summary, c.summary);
    for (const auto& row : copy.rows) {
      SCOPED_TRACE(row.item);
      // An ASSERT, because the indexes below would read past the end of a shorter row.
      ASSERT_EQ(row.values.size(), 6u);
      EXPECT_EQ(row.values[1], row.item) << "the component text is kept";
      EXPECT_EQ(row.values[2], "[---]") << "the status is kept";
      if (row.affected) {
        EXPECT_EQ(row.values[0], "☑");
        EXPECT_EQ(row.values[4], caption);
        EXPECT_EQ(row.tag, c.tag);
      } else {
        EXPECT_EQ(row.values[0], "") << "an ancestor has no mark";
        EXPECT_EQ(row.values[4], "") << "nor an action";
        EXPECT_EQ(row.tag, "action_other");
      }
    }
  }
  // An empty button text gets a fallback caption, so the action column is not left blank.
  EXPECT_EQ(confirm_action_caption(""), "Продолжить");
  // The rows are wine, app and tool, so indexes 1 and 2 are the nested ones. Each must name its
  // direct parent, not the root.
  const ConfirmCopy copy = build_confirm_copy(tree(), {"tool"}, "Установить");
  EXPECT_EQ(copy.rows[1].parent, "wine");
  EXPECT_EQ(copy.rows[2].parent, "app");
}

// Runs the calculation in the order its parts depend on each other: screen limits, row height,
// visible rows, dialog height, and then the placement.
TEST(WineConfirmLayout, HeightFollowsTheRowsWithinTheScreen) {
  struct Case {
    const char* name;
    int rows, screen_height, requested;
    int max_height;  // the dialog is never taller
    int min_height;  // nor shorter
    bool scrolls;
  };
  // A requested height of 0 means no request. A request of 250 is raised to 320, and one of 2000
  // is cut to 780; equal bounds pin the result exactly. On the 300-pixel screen the minimum of 320
  // wins, although the dialog is then taller than the screen.
  const Case cases[] = {
      {"3 rows", 3, 768, 0, 780, 320, false},
      {"3 rows, asked small", 3, 768, 250, 320, 320, false},
      {"200 rows on 1024x768", 200, 768, 0, 680, 320, true},
      {"200 rows on 1920x1080", 200, 1080, 0, 780, 320, true},
      {"200 rows asking for more", 200, 1080, 2000, 780, 780, true},
      {"a tiny screen", 50, 300, 0, 320, 320, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfirmScreen screen = confirm_screen(c.screen_height);
    const int h = confirm_row_height(std::nullopt);
    // One row more than the data is asked for. Scrolling shows as fewer visible rows than that, so
    // 200 data rows scroll whenever fewer than 201 fit.
    const int visible = confirm_visible_rows(c.rows + 1, h, screen);
    EXPECT_EQ(visible < c.rows + 1, c.scrolls);
    const int height = confirm_dialog_height(c.requested, visible, h, screen);
    EXPECT_LE(height, c.max_height);
    EXPECT_GE(height, c.min_height);
    // Saved low on the screen: moved up so its bottom stays in the work area.
    const WindowGeometry placed = place_confirm_dialog({900, 420, 40, c.screen_height - 100}, height, screen);
    // On the tiny screen the dialog cannot fit, so the bound becomes 8 + 320 = 328: the top margin
    // is kept and the bottom may overrun.
    EXPECT_LE(placed.y + placed.height, std::max(screen.work_bottom, 8 + height));
    EXPECT_GE(placed.y, 8);
  }
  // A font that reports 10 is raised to the minimum of 18, while 25 passes unchanged.
  EXPECT_EQ(confirm_row_height(10), 18);
  EXPECT_EQ(confirm_row_height(25), 25);
  // 200 rows on 1024x768 with 22 px rows: (680 - 146) / 22 rows fit.
  EXPECT_EQ(confirm_visible_rows(201, 22, confirm_screen(768)), 24);
}

TEST(WineConfirmLayout, PlacementClampsTheWidthAndKeepsTheTop) {
  const ConfirmScreen screen = confirm_screen(768);
  struct Case {
    WindowGeometry saved;
    int height;
    WindowGeometry placed;
  };
  // Width is held between 700 and 1280, height comes from the argument rather than the saved 420,
  // and x is untouched. y = 0 becomes 8. y = 500 becomes 288, because the work area ends at 768 -
  // 80 = 688 and 688 - 400 = 288.
  const Case cases[] = {
      {{1500, 420, 10, 20}, 400, {1280, 400, 10, 20}},
      {{500, 420, 10, 20}, 400, {700, 400, 10, 20}},
      {{900, 420, 10, 0}, 400, {900, 400, 10, 8}},
      {{900, 420, 10, 500}, 400, {900, 400, 10, 288}},
  };
  for (const auto& c : cases) {
    const WindowGeometry g = place_confirm_dialog(c.saved, c.height, screen);
    EXPECT_EQ(format_window_geometry(g), format_window_geometry(c.placed));
  }
  struct Parse {
    const char* text;
    std::optional<std::string> formatted;
  };
  // A size without a position gets +0+0, and a negative offset keeps its sign. Text that is not a
  // geometry, or that has only one of the two offsets, yields no value.
  const Parse parses[] = {{"900x420+10+20", "900x420+10+20"},
                          {"900x420", "900x420+0+0"},
                          {"900x420-5+7", "900x420-5+7"},
                          {"wide", std::nullopt},
                          {"900x420+1", std::nullopt}};
  for (const auto& p : parses) {
    const auto g = parse_window_geometry(p.text);
    EXPECT_EQ(g ? std::optional<std::string>(format_window_geometry(*g)) : std::nullopt, p.formatted) << p.text;
  }
}

TEST(WineConfirmLayout, WidthsShareTheTargetAndGiveBackInOrder) {
  // The table defaults: sources 62, 24, 200, 100, 48, 300 (734), minimums 62, 24, 150, 80, 36, 200.
  const auto defaults = confirm_columns({});
  // Stops the test on a wrong count, since positions 2 and 5 are read next.
  ASSERT_EQ(defaults.size(), 6u);
  EXPECT_EQ(defaults[2].source, 200);
  EXPECT_EQ(defaults[5].minimum, 200);
  using W = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* name;
    int target;
    W expected;
  };
  // Shares are rounded down. For 1000 they are 84, 32, 272, 136, 65 and 408, which add up to 997,
  // so path takes the remaining 3 and becomes 411. A target of 0 gives an empty list rather than
  // the minimum widths.
  const Case cases[] = {
      {"the same width", 734, {{"#0", 62}, {"selected", 24}, {"component", 200}, {"status", 100}, {"availability", 48}, {"path", 300}}},
      {"wider: the rounding rest goes to path", 1000,
       {{"#0", 84}, {"selected", 32}, {"component", 272}, {"status", 136}, {"availability", 65}, {"path", 411}}},
      // Shares 58,22,188,94,45,282 -> minimums lift #0 and component: 62,24,188,94,45,282 = 695; 5 px from path.
      {"a little narrower: path gives first", 690,
       {{"#0", 62}, {"selected", 24}, {"component", 188}, {"status", 94}, {"availability", 45}, {"path", 277}}},
      // Everything at its minimum (552) and more to give: the excess stays.
      {"too narrow", 400, {{"#0", 62}, {"selected", 24}, {"component", 150}, {"status", 80}, {"availability", 36}, {"path", 200}}},
      {"nothing to share", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(distribute_confirm_widths(c.target, defaults), c.expected) << c.name;

  // Path at its minimum already: component gives next, then status.
  const std::vector<ConfirmColumn> tight = {{"#0", 10, 10}, {"component", 100, 50}, {"status", 100, 90}, {"path", 100, 100}};
  // Of 310 scaled to 250 the shares are 8, 80, 80 and 80; the minimums lift them to 10, 80, 90 and
  // 100, which is 30 too many. Path has nothing to give, so component drops from 80 to 50, and
  // status is already at its minimum.
  EXPECT_EQ(distribute_confirm_widths(250, tight), (W{{"#0", 10}, {"component", 50}, {"status", 90}, {"path", 100}}));
  // Without a path column the rest goes to the last column.
  const std::vector<ConfirmColumn> no_path = {{"#0", 50, 10}, {"status", 50, 10}};
  // Both shares are 50.5 and round down to 50, which leaves 1 pixel for status.
  EXPECT_EQ(distribute_confirm_widths(101, no_path), (W{{"#0", 50}, {"status", 51}}));
  // The main tree's own widths win over the defaults; a zero width drops the column.
  const auto main = confirm_columns({{"#0", 40}, {"selected", 0}, {"component", 400}});
  // Columns the main tree does not list are not filled in from the defaults either, so only #0 and
  // component remain and component is at index 1.
  ASSERT_EQ(main.size(), 2u);
  EXPECT_EQ(main[1].source, 400);
}

}  // namespace
}  // namespace qvt
