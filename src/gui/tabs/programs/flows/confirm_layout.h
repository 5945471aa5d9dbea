// The arithmetic of the confirmation dialog over the Programs tree: which
// rows of the tree it copies and how they look, how tall it opens on a given
// screen, where it is placed, and how the tree's columns share its width.
// Plain values in, plain values out; the dialog itself does the Tk work.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qvt {

// ---- the copied rows ----

// One row of the main tree as read when the dialog opens.
struct ConfirmSourceNode {
  std::string item;                 // the main tree's item id
  std::string cell_id;              // its cell id; empty for rows in no map (archive sections)
  std::string text;                 // the tree column
  std::vector<std::string> values;  // selected, component, status, availability, path, component_id
  std::vector<ConfirmSourceNode> children;
};

// What the action caption selects: the summary's words, the tag of the rows
// it acts on and that tag's colour.
struct ConfirmActionKind {
  std::string summary;  // "Будет установлено: " ...; the count follows
  std::string tag;
  std::string colour;
};
inline constexpr const char* CONFIRM_OTHER_TAG = "action_other";
inline constexpr const char* CONFIRM_OTHER_COLOUR = "gray";

// `ok_text` trimmed, or "Продолжить" when blank.
std::string confirm_action_caption(const std::string& ok_text);
// By the caption, compared without regard to case.
ConfirmActionKind confirm_action_kind(const std::string& caption);
// The five tags the dialog's tree knows, with their colours.
std::vector<std::pair<std::string, std::string>> confirm_tag_colours();

// The component ids plus "archive:<id>" of each archive id; blanks dropped.
std::set<std::string> confirm_selected_set(const std::vector<std::string>& component_ids,
                                           const std::vector<std::string>& archive_ids);

struct ConfirmRow {
  std::string item;    // the copy keeps the main tree's item id
  std::string parent;  // the parent's item id; empty at top level
  std::string text;
  std::vector<std::string> values;
  std::string tag;
  bool affected = false;
};

struct ConfirmCopy {
  std::vector<ConfirmRow> rows;  // parents before their children, in the tree's order
  int affected = 0;
};

// The branch of the tree the operation touches: every affected row with its
// ancestors. Affected rows get the tick, the caption in `path` and the
// action's tag; their ancestors an empty tick and path and `action_other`.
ConfirmCopy build_confirm_copy(const std::vector<ConfirmSourceNode>& top, const std::set<std::string>& selected,
                               const std::string& caption);

// ---- height and placement ----

inline constexpr int CONFIRM_OTHER_PARTS_PX = 118;  // everything but the tree
inline constexpr int CONFIRM_HEADING_PX = 28;

struct ConfirmScreen {
  int work_bottom = 0;    // B: the lowest y a window may reach
  int usable_height = 0;  // M: the tallest the dialog may be
};
ConfirmScreen confirm_screen(int screen_height);
// The base Treeview style's rowheight: at least 18, 22 when it reports none.
int confirm_row_height(std::optional<int> reported);
// How many rows the tree shows: all `rows_plus_one` when they fit, else as many as fit (at least 1).
int confirm_visible_rows(int rows_plus_one, int row_height, const ConfirmScreen& screen);
// The new height from the dialog's requested height (10 or less: unknown).
int confirm_dialog_height(int requested, int visible_rows, int row_height, const ConfirmScreen& screen);

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
};
// "WxH+X+Y" or "WxH" (position 0); nothing when unreadable.
std::optional<WindowGeometry> parse_window_geometry(const std::string& text);
std::string format_window_geometry(const WindowGeometry& g);
// The geometry after the height adjustment: width clamped to 700..1280, the
// new height, and the bottom kept inside the work area (top at least 8).
WindowGeometry place_confirm_dialog(const WindowGeometry& current, int new_height, const ConfirmScreen& screen);

// ---- column widths ----

// The columns in the order their widths are given and read.
const std::vector<std::string>& confirm_column_order();

struct ConfirmColumn {
  std::string name;
  int source = 0;   // width in the main tree (0: absent)
  int minimum = 18;
};

// The source columns: the main tree's widths above 0, or the table defaults
// when none is; with the default minimum widths (18 where there is none).
std::vector<ConfirmColumn> confirm_columns(const std::vector<std::pair<std::string, int>>& main_tree_widths);

// The widths for a target width: each column its share of `target` by its
// source width (at least its minimum); the rest to `path`, or the excess
// taken back from path, component, status, availability, selected and #0 in
// turn down to their minimums. Empty when there is nothing to share.
std::vector<std::pair<std::string, int>> distribute_confirm_widths(int target, const std::vector<ConfirmColumn>& columns);

}  // namespace qvt
