/*
 * Computes what the confirmation dialog shows and how large it is, without touching Tk. Rows are
 * copied by a recursive walk that keeps a row if it or something below it is selected. Height
 * starts from confirm_screen(), whose limits the row count, dialog height and placement functions
 * all take as input. Column widths go through two steps: confirm_columns() picks source widths and
 * minimums, then distribute_confirm_widths() scales them to the space available.
 */
#include "gui/tabs/programs/flows/confirm_layout.h"

#include <algorithm>
#include <cstdio>

#include "core/base/catalog_json.h"
#include "gui/tabs/programs/tab.h"
#include "gui/widgets/ui_defaults.h"
#include "core/text/strings.h"
#include "core/text/text_case.h"
#include "utils/kits/archive_row_marks.h"

namespace qvt {

namespace {

// Pixel limits for the dialog. MAX_HEIGHT is a cap on top of the screen's own limit, so a tall
// screen doesn't yield a dialog above 780.
constexpr int MIN_WIDTH = 700, MAX_WIDTH = 1280;
constexpr int MIN_HEIGHT = 320, MAX_HEIGHT = 780;
constexpr int UNKNOWN_MINIMUM = 18;

// Copies the included part of one branch; true when the branch holds an affected row.
bool copy_branch(const ConfirmSourceNode& node, const std::string& parent, const std::set<std::string>& selected,
                 const std::string& caption, const ConfirmActionKind& kind, ConfirmCopy& out) {
  // An empty cell id never matches, so rows without a mapping are included only as ancestors.
  const bool affected = !node.cell_id.empty() && selected.count(node.cell_id);
  // The row goes in first so its children follow it; dropped again when nothing below is included.
  const std::size_t at = out.rows.size();
  ConfirmRow row;
  row.item = node.item;
  row.parent = parent;
  row.text = node.text;
  row.values = node.values;
  // Guarantees six cells, so the column indexes below are valid even when the source row had fewer
  // values.
  row.values.resize(6);
  row.values[COL_SELECTED] = affected ? MARK_CHECKED : "";
  row.values[COL_PATH] = affected ? caption : "";
  row.tag = affected ? kind.tag : CONFIRM_OTHER_TAG;
  row.affected = affected;
  out.rows.push_back(std::move(row));
  const int count_before = out.affected;
  if (affected) ++out.affected;
  bool included = affected;
  // The recursive call stands on the left of the "or" on purpose: the other way round, the first
  // included child would stop its later siblings from being copied.
  for (const auto& child : node.children)
    included = copy_branch(child, node.item, selected, caption, kind, out) || included;
  if (!included) {
    // Excluded children have already removed themselves, so cutting back to the saved position
    // drops just this row.
    out.rows.resize(at);
    out.affected = count_before;
  }
  return included;
}

// The configured minwidth, at least 1; anything missing or not a number gives 18.
int column_minimum(const Json& setup, const std::string& column) {
  if (!setup.is_object()) return UNKNOWN_MINIMUM;
  auto it = setup.find(column);
  if (it == setup.end() || !it->is_object()) return UNKNOWN_MINIMUM;
  auto min = it->find("minwidth");
  if (min == it->end() || !min->is_number()) return UNKNOWN_MINIMUM;
  return std::max(1, min->get<int>());
}

// Zero means that no default is known, and confirm_columns() then drops the column.
int column_default_width(const Json& setup, const std::string& column) {
  if (!setup.is_object()) return 0;
  auto it = setup.find(column);
  if (it == setup.end() || !it->is_object()) return 0;
  auto width = it->find("width");
  return width != it->end() && width->is_number() ? std::max(0, width->get<int>()) : 0;
}

const Json& wine_tree_setup() {
  // Returned by reference when the table or its setup is absent, so it has to be static.
  static const Json none;
  const Json& tables = defaults()["tables"];
  auto table = tables.find(WINE_TREE_KEY);
  if (table == tables.end()) return none;
  auto setup = table->find("column_setup");
  return setup == table->end() ? none : *setup;
}

}  // namespace

std::string confirm_action_caption(const std::string& ok_text) {
  const std::string caption = trim(ok_text);
  return caption.empty() ? "Продолжить" : caption;
}

// The caption must equal one of three words apart from case. Anything else, including the default
// caption, gets the generic wording and tag.
ConfirmActionKind confirm_action_kind(const std::string& caption) {
  const std::string key = to_lower_utf8(caption);
  if (key == "установить") return {"Будет установлено: ", "action_target_install", "green"};
  if (key == "удалить") return {"Будет удалено: ", "action_target_remove", "red"};
  if (key == "переустановить") return {"Будет переустановлено: ", "action_target_reinstall", "#ff7a00"};
  return {"Будет выполнено: ", "action_target_generic", "blue"};
}

// The dialog colours its rows from this list, while the rows take their tag names from
// confirm_action_kind(). A tag added there needs an entry here, or its rows stay uncoloured.
std::vector<std::pair<std::string, std::string>> confirm_tag_colours() {
  return {{"action_target_install", "green"},
          {"action_target_remove", "red"},
          {"action_target_reinstall", "#ff7a00"},
          {"action_target_generic", "blue"},
          {CONFIRM_OTHER_TAG, CONFIRM_OTHER_COLOUR}};
}

std::set<std::string> confirm_selected_set(const std::vector<std::string>& component_ids,
                                           const std::vector<std::string>& archive_ids) {
  std::set<std::string> selected;
  for (const auto& id : component_ids)
    if (!id.empty()) selected.insert(id);
  // The prefix puts archives in the same form as the main tree's cell ids, so one set serves both
  // kinds of row.
  for (const auto& id : archive_ids)
    if (!id.empty()) selected.insert(std::string(ARCHIVE_ROW_PREFIX) + id);
  return selected;
}

ConfirmCopy build_confirm_copy(const std::vector<ConfirmSourceNode>& top, const std::set<std::string>& selected,
                               const std::string& caption) {
  ConfirmCopy copy;
  const ConfirmActionKind kind = confirm_action_kind(caption);
  for (const auto& node : top) copy_branch(node, "", selected, caption, kind, copy);
  return copy;
}

ConfirmScreen confirm_screen(int screen_height) {
  ConfirmScreen s;
  // The lower bound leaves room for the minimum height even on a tiny or misreported screen, so
  // usable_height always lies between 320 and 780.
  s.work_bottom = std::max(WINDOW_TOP_MARGIN_PX + MIN_HEIGHT, screen_height - TASKBAR_HEIGHT_ESTIMATE_PX);
  s.usable_height = std::min(MAX_HEIGHT, s.work_bottom - WINDOW_TOP_MARGIN_PX);
  return s;
}

int confirm_row_height(std::optional<int> reported) { return reported ? std::max(18, *reported) : 22; }

int confirm_visible_rows(int rows_plus_one, int row_height, const ConfirmScreen& screen) {
  // With 780 px usable and 22 px rows, (780 - 118 - 28) / 22 gives 28 rows. The inner maximum
  // prevents a division by zero.
  const int fit =
      std::max(1, (screen.usable_height - CONFIRM_OTHER_PARTS_PX - CONFIRM_HEADING_PX) / std::max(1, row_height));
  return std::min(std::max(1, rows_plus_one), fit);
}

int confirm_dialog_height(int requested, int visible_rows, int row_height, const ConfirmScreen& screen) {
  // With no usable request, 12 rows of 22 px give 118 + 28 + 264 = 410. Five rows give 256, which
  // the minimum raises to 320.
  if (requested <= 10) requested = CONFIRM_OTHER_PARTS_PX + CONFIRM_HEADING_PX + visible_rows * row_height;
  return std::min(screen.usable_height, std::max(MIN_HEIGHT, requested));
}

std::optional<WindowGeometry> parse_window_geometry(const std::string& text) {
  WindowGeometry g;
  char sx = 0, sy = 0;
  int consumed = 0;
  // %n isn't counted among the six conversions; comparing it with the text's length rejects
  // trailing characters.
  if (std::sscanf(text.c_str(), "%dx%d%c%d%c%d%n", &g.width, &g.height, &sx, &g.x, &sy, &g.y, &consumed) == 6 &&
      static_cast<std::size_t>(consumed) == text.size() && (sx == '+' || sx == '-') && (sy == '+' || sy == '-')) {
    if (sx == '-') g.x = -g.x;
    if (sy == '-') g.y = -g.y;
    return g;
  }
  // The failed scan may have filled some fields, so they are reset before the shorter form is
  // tried.
  g = {};
  if (std::sscanf(text.c_str(), "%dx%d%n", &g.width, &g.height, &consumed) == 2 &&
      static_cast<std::size_t>(consumed) == text.size())
    return g;
  return std::nullopt;
}

std::string format_window_geometry(const WindowGeometry& g) {
  auto signed_part = [](int v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); };
  return std::to_string(g.width) + "x" + std::to_string(g.height) + signed_part(g.x) + signed_part(g.y);
}

WindowGeometry place_confirm_dialog(const WindowGeometry& current, int new_height, const ConfirmScreen& screen) {
  WindowGeometry g = current;
  g.width = std::clamp(g.width, MIN_WIDTH, MAX_WIDTH);
  g.height = new_height;
  // With the work area ending at 1000, a 500 px dialog at y 600 would reach 1100 and is moved up
  // to 500. If both edges can't be kept, the top margin wins.
  if (g.y + new_height > screen.work_bottom) g.y = std::max(WINDOW_TOP_MARGIN_PX, screen.work_bottom - new_height);
  g.y = std::max(WINDOW_TOP_MARGIN_PX, g.y);
  return g;
}

// Also the order of the computed widths. component_id is absent because the dialog hides it.
const std::vector<std::string>& confirm_column_order() {
  static const std::vector<std::string> order = {"#0", "selected", "component", "status", "availability", "path"};
  return order;
}

std::vector<ConfirmColumn> confirm_columns(const std::vector<std::pair<std::string, int>>& main_tree_widths) {
  const Json& setup = wine_tree_setup();
  std::vector<ConfirmColumn> columns;
  int total = 0;
  for (const auto& name : confirm_column_order()) {
    int source = 0;
    for (const auto& [column, width] : main_tree_widths)
      if (column == name && width > 0) source = width;
    total += source;
    columns.push_back({name, source, column_minimum(setup, name)});
  }
  // The defaults replace the main tree's widths all together or not at all: if just one column has
  // a width there, the others stay at 0 and are removed below.
  if (total == 0)
    for (auto& c : columns) c.source = column_default_width(setup, c.name);
  std::erase_if(columns, [](const ConfirmColumn& c) { return c.source <= 0; });
  return columns;
}

std::vector<std::pair<std::string, int>> distribute_confirm_widths(int target, const std::vector<ConfirmColumn>& columns) {
  std::vector<std::pair<std::string, int>> widths;
  long long total = 0;
  for (const auto& c : columns) total += std::max(0, c.source);
  if (total <= 0 || target <= 0 || columns.empty()) return widths;
  std::vector<int> minimums;
  long long sum = 0;
  for (const auto& c : columns) {
    if (c.source <= 0) continue;
    // The product is formed in 64 bits to avoid overflow, and the division rounds down: 500 px
    // over three equal columns gives 166 each, leaving 2 px to hand out.
    const int w = std::max(c.minimum, static_cast<int>(static_cast<long long>(target) * c.source / total));
    widths.emplace_back(c.name, w);
    minimums.push_back(c.minimum);
    sum += w;
  }
  auto index_of = [&](const std::string& name) -> int {
    for (std::size_t i = 0; i < widths.size(); ++i)
      if (widths[i].first == name) return static_cast<int>(i);
    return -1;
  };
  if (sum < target) {
    const int path = index_of("path");
    // Without a path column the remainder goes to the last one. The list can't be empty here,
    // because a positive total means at least one positive source.
    widths[path >= 0 ? path : widths.size() - 1].second += static_cast<int>(target - sum);
  } else if (sum > target) {
    long long excess = sum - target;
    for (const char* name : {"path", "component", "status", "availability", "selected", "#0"}) {
      const int i = index_of(name);
      if (i < 0) continue;
      // A column gives up no more than it has above its minimum. For target 200 with component at
      // 150 (minimum 120) and path at 100 (minimum 100), path gives nothing and component gives
      // 30. The result is 220, so the sum can stay above the target when the minimums don't fit.
      const long long give = std::min<long long>(excess, widths[i].second - minimums[i]);
      if (give <= 0) continue;
      widths[i].second -= static_cast<int>(give);
      excess -= give;
      if (excess == 0) break;
    }
  }
  return widths;
}

}  // namespace qvt
