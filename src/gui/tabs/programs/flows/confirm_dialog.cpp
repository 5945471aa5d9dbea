/*
 * Builds a modal Tk dialog showing the branches of the Programs tree an operation will touch, and
 * waits in a nested event loop for the answer. build() creates the widgets, reads the main tree,
 * inserts the filtered copy and wires the buttons; after that, Tcl callbacks on one ConfirmDialog
 * object keep columns and scrollbar in step with the window. Those callbacks hold a raw pointer to
 * the object, so it must stay in place in _ask_confirm_tree's frame until the window is gone.
 * Height is settled before the columns, because a visible scrollbar takes width from them.
 */
#include "gui/tabs/programs/flows/confirm_dialog.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/log/print.h"
#include "gui/tk/tab_tcl.h"
#include "gui/tabs/programs/flows/confirm_layout.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/ui_defaults.h"
#include "gui/widgets/size_manager.h"
#include "gui/tk/window_class.h"

namespace qvt {

namespace {

using tab_tcl::to_int;

// After the first attempt, the initial column fit is retried up to 20 times, 50 ms apart, so it
// waits about a second for the tree to get a real width.
constexpr int FIT_RETRY_MS = 50;
constexpr int FIT_RETRIES = 20;
constexpr int FIT_FALLBACK_MS = 100;
constexpr int RESIZE_DEBOUNCE_MS = 100;
// Subtracted only when the width has to be estimated from the content frame while the scrollbar is
// shown.
constexpr int SCROLLBAR_ALLOWANCE_PX = 22;
constexpr int HEADING_PADDING_PX = 8;  // the heading element's own padding, both sides

// Numbers the toplevel's path name, so a new dialog never asks Tk for a name that an earlier one
// used.
std::atomic<int> next_dialog{1};

void gui_warning_line(const std::string& text) { universal_print(text, {"analysis", "WARNING", true}); }

// One dialog's widgets and adjustment state; its Tcl commands and timers end with it.
struct ConfirmDialog {
  // Tk path names. An empty top means that build() failed before it chose a name, and there is no
  // window to destroy.
  std::string top, content, tree, scrollbar, summary, ok, cancel;
  bool answer = false;
  // The rows in the dialog's tree plus one spare; build() sets it, and both the visible height and
  // the need for a scrollbar are worked out from it.
  int rows_plus_one = 1;
  bool scroll_shown = false;
  // The target width of the last painted fit; the resize handler compares against it to skip tiny
  // changes.
  int last_fitted = 0;
  std::vector<ConfirmColumn> columns;
  // Names of the Tcl commands registered for this dialog, kept so that the destructor can
  // unregister each of them.
  std::vector<std::string> commands;
  std::set<std::string> timers;  // pending Tcl `after` ids
  // The pending debounce timer, empty when there is none. Its id is in timers too, so the
  // destructor also cancels it.
  std::string resize_timer;

  // Timers are cancelled before their commands are unregistered, so no pending timer is left to
  // call a name that no longer exists or to reach this object after its end.
  ~ConfirmDialog() {
    for (const auto& id : timers) tcl_call({"after", "cancel", id});
    for (const auto& name : commands) tcl_unregister_callback(name);
  }

  // Registers a callback for the life of the dialog and returns the Tcl command name to put in a
  // widget option, binding or timer.
  std::string command(std::function<void(const std::vector<std::string>&)> fn) {
    commands.push_back(tcl_register_callback(std::move(fn)));
    return commands.back();
  }

  // A Tcl `after` (delay or "idle") that forgets its id once it has run.
  std::string after(const std::string& when, std::function<void()> fn) {
    // Tk gives out the id only after the command name exists, so the callback shares a string that
    // is filled in afterwards. It can't run before that, since timers fire from the event loop.
    auto id = std::make_shared<std::string>();
    const std::string name = command([this, id, fn = std::move(fn)](const std::vector<std::string>&) {
      timers.erase(*id);
      fn();
    });
    *id = tk_checked({"after", when, name});
    timers.insert(*id);
    return *id;
  }

  // The answer is stored before the window is destroyed, because the disappearance of the window
  // is what ends the wait in _ask_confirm_tree.
  void close(bool confirmed) {
    answer = confirmed;
    tcl_call({"grab", "release", top});
    tcl_call({"destroy", top});
  }

  // Falls back to one row when the option can't be read, which makes the scrollbar more likely to
  // appear rather than hiding rows out of reach.
  int shown_rows() const {
    const TclResult r = tcl_call({tree, "cget", "-height"});
    return r.ok && !r.value.empty() ? to_int(r.value) : 1;
  }

  // True when the scrollbar was shown or hidden.
  bool sync_scrollbar() {
    try {
      // With 9 rows, rows_plus_one is 10: a tree 10 rows high needs no scrollbar, one 9 rows high
      // gets it.
      const bool needed = rows_plus_one > shown_rows();
      if (needed == scroll_shown) return false;
      if (needed) {
        tk_checked({"grid", scrollbar, "-row", "0", "-column", "1", "-sticky", "ns"});
        tk_checked({scrollbar, "configure", "-command", tab_tcl::list({tree, "yview"})});
        tk_checked({tree, "configure", "-yscrollcommand", tab_tcl::list({scrollbar, "set"})});
      } else {
        // "grid remove" takes the scrollbar out of the layout but keeps the widget, so it can be
        // gridded again later. The tree is also disconnected from it.
        tk_checked({"grid", "remove", scrollbar});
        tk_checked({tree, "configure", "-yscrollcommand", ""});
      }
      // Updated only after the Tk calls went through, so a failure part way leaves the old state
      // and the next call tries again.
      scroll_shown = needed;
      return true;
    } catch (const std::exception& e) {
      gui_warning_line(std::string("Синхронизация скролла dialog_wine_confirm: ") + e.what());
      return false;
    }
  }

  // The width the columns may share. A tree width of 10 or less means that it isn't laid out yet,
  // and the content frame is used instead: 760 px with the scrollbar shown gives 738.
  int target_width() {
    int target = to_int(tk_checked({"winfo", "width", tree}));
    if (target <= 10)
      target = to_int(tk_checked({"winfo", "width", content})) - (scroll_shown ? SCROLLBAR_ALLOWANCE_PX : 0);
    return target;
  }

  // Applies the computed widths. Stretching is turned off for the painted columns so that ttk
  // doesn't redistribute space and undo the fit; component_id is squeezed to zero because it
  // carries data, not something to read.
  void paint(const std::vector<std::pair<std::string, int>>& widths) {
    tk_checked({tree, "heading", "#0", "-text", ""});
    tk_checked({tree, "column", "#0", "-stretch", "0"});
    tk_checked({tree, "column", "availability", "-anchor", "center"});
    tk_checked({tree, "column", "component_id", "-width", "0", "-minwidth", "0", "-stretch", "0"});
    for (const auto& [name, width] : widths) {
      int minimum = 18;
      for (const auto& c : columns)
        if (c.name == name) minimum = c.minimum;
      // The minimum is capped at the width being set, since ttk would otherwise widen the column
      // to its minwidth.
      const int min_width = width == 0 ? minimum : std::min(minimum, width);
      tk_checked({tree, "column", name, "-width", std::to_string(width), "-minwidth", std::to_string(min_width),
                  "-stretch", "0"});
      if (name == "selected" || name == "status" || name == "availability")
        tk_checked({tree, "column", name, "-anchor", "center"});
      else if (name == "component" || name == "path")
        tk_checked({tree, "column", name, "-anchor", "w"});
    }
  }

  // One pass of the column fit: settle the layout, measure, share the width, paint, then check the
  // scrollbar. attempt counts the retries of the initial fit; from_resize marks a pass that must
  // not start retries.
  void fit_columns(int attempt, bool from_resize) {
    try {
      // A queued timer may still run after the window was destroyed but before this object ends.
      if (!widget_exists(tree)) return;
      // Lets pending geometry work finish first, otherwise the measured width could be a stale
      // one.
      tk_checked({"update", "idletasks"});
      if (columns.empty()) return;
      const int target = target_width();
      if (target <= 10) {
        if (!from_resize && attempt < FIT_RETRIES)
          after(std::to_string(FIT_RETRY_MS), [this, attempt] { fit_columns(attempt + 1, false); });
        return;
      }
      const auto widths = distribute_confirm_widths(target, columns);
      if (widths.empty()) return;
      paint(widths);
      last_fitted = target;
      // Showing or hiding the scrollbar changes the tree's width, so the columns are fitted once
      // more when Tk is idle. This settles, because sync_scrollbar() returns true only when the
      // state really changed.
      if (sync_scrollbar()) after("idle", [this] { fit_columns(0, true); });
    } catch (const std::exception& e) {
      gui_warning_line(std::string("Ошибка колонок диалога подтверждения: ") + e.what());
    }
  }

  // Debounces resizing: each event restarts a 100 ms timer, so a drag causes one refit after it
  // pauses instead of one per event.
  void on_content_configure(const std::string& widget) {
    if (widget != content) return;
    if (!resize_timer.empty()) {
      tcl_call({"after", "cancel", resize_timer});
      timers.erase(resize_timer);
    }
    resize_timer = after(std::to_string(RESIZE_DEBOUNCE_MS), [this] {
      // Cleared first, so that the next resize event doesn't try to cancel an id that has already
      // run.
      resize_timer.clear();
      try {
        const int target = target_width();
        // Changes under 3 px are ignored: after a fit at 760, a width of 762 does nothing and 763
        // refits.
        if (target > 10 && std::abs(target - last_fitted) >= 3) fit_columns(0, true);
      } catch (const std::exception& e) {
        gui_warning_line(std::string("Ошибка колонок диалога подтверждения: ") + e.what());
      }
    });
  }

  // Sizes the dialog to its rows within the screen. The tree's row count is set first and the
  // layout flushed, because only then does the window's requested height reflect that count.
  void adjust_height() {
    try {
      const std::string reported = tcl_call({"ttk::style", "lookup", "Treeview", "-rowheight"}).value;
      const int row_height = confirm_row_height(reported.empty() ? std::nullopt : std::optional<int>(to_int(reported)));
      const ConfirmScreen screen = confirm_screen(to_int(tk_checked({"winfo", "screenheight", top})));
      const int visible = confirm_visible_rows(rows_plus_one, row_height, screen);
      tk_checked({tree, "configure", "-height", std::to_string(visible)});
      tk_checked({"update", "idletasks"});
      const int height =
          confirm_dialog_height(to_int(tk_checked({"winfo", "reqheight", top})), visible, row_height, screen);
      const auto current = parse_window_geometry(tk_checked({"wm", "geometry", top}));
      // Without a readable geometry the window keeps its size; the later column fit still brings
      // the scrollbar up to date.
      if (!current) return;
      tk_checked({"wm", "geometry", top, format_window_geometry(place_confirm_dialog(*current, height, screen))});
      sync_scrollbar();
    } catch (const std::exception& e) {
      gui_warning_line(std::string("Динамическая высота dialog_wine_confirm: ") + e.what());
    }
  }
};

// The main tree's rows as they stand, with their cell ids.
std::vector<ConfirmSourceNode> read_branch(WineTab& tab, const std::string& parent) {
  // Called with the empty parent, the Treeview's root, this reads the whole tree depth first and
  // keeps the display order of siblings.
  std::vector<ConfirmSourceNode> nodes;
  const auto& cells = tab.wine_tree_item_id_to_component_id;
  for (const auto& item : tab_tcl::items(tk_checked({tab.tree, "children", parent}))) {
    ConfirmSourceNode node;
    node.item = item;
    // A row without a mapping keeps an empty cell id; it can't be selected, but can still appear
    // as the ancestor of a selected row.
    auto cell = cells.find(item);
    if (cell != cells.end()) node.cell_id = cell->second;
    node.text = tk_checked({tab.tree, "item", item, "-text"});
    node.values = tab_tcl::items(tk_checked({tab.tree, "item", item, "-values"}));
    node.children = read_branch(tab, item);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Current widths of the main tree's columns. A column that can't be read is left out, and a
// missing tree gives an empty list, which makes confirm_columns() use the table defaults.
std::vector<std::pair<std::string, int>> main_tree_widths(WineTab& tab) {
  std::vector<std::pair<std::string, int>> widths;
  if (!widget_exists(tab.tree)) return widths;
  for (const auto& column : confirm_column_order()) {
    const TclResult r = tcl_call({tab.tree, "column", column, "-width"});
    if (r.ok) widths.emplace_back(column, to_int(r.value));
  }
  return widths;
}

// Inserts the copy; a row that fails is logged and its branch left out.
int insert_copy(ConfirmDialog& d, const ConfirmCopy& copy) {
  // Items left out so far. The copy lists parents before children, so a single pass is enough to
  // drop a whole branch below a failed row.
  std::set<std::string> failed;
  int count = 0;
  for (const auto& row : copy.rows) {
    if (!row.parent.empty() && failed.count(row.parent)) {
      failed.insert(row.item);
      continue;
    }
    try {
      tk_checked({d.tree, "insert", row.parent, "end", "-id", row.item, "-text", row.text, "-values",
                  tab_tcl::list(row.values), "-tags", tab_tcl::list({row.tag}), "-open", "1"});
      // Counts affected rows that were really inserted, so the summary matches what the dialog
      // shows even when some insert failed.
      if (row.affected) ++count;
    } catch (const std::exception& e) {
      log_error(std::string("Ошибка построения дерева подтверждения: ") + e.what());
      failed.insert(row.item);
    }
  }
  return count;
}

void build(WineTab& tab, ConfirmDialog& d, const std::string& title, const std::set<std::string>& selected,
           const std::string& ok_text) {
  const std::string root = tab.window.main_window().empty() ? "." : tab.window.main_window();
  // Under the root "." the path becomes ".wine_confirm1"; under a main window ".main" it becomes
  // ".main.wine_confirm1".
  d.top = (root == "." ? std::string() : root) + ".wine_confirm" + std::to_string(next_dialog.fetch_add(1));
  // The dialog window.
  tk_checked(toplevel_words(d.top));
  // Hidden while it is being built; _ask_confirm_tree shows it once everything is in place.
  tk_checked({"wm", "withdraw", d.top});
  tk_checked({"wm", "title", d.top, title});
  tk_checked({"wm", "transient", d.top, root});
  tk_checked({"grid", "rowconfigure", d.top, "0", "-weight", "1"});
  tk_checked({"grid", "rowconfigure", d.top, "1", "-weight", "0"});
  tk_checked({"grid", "columnconfigure", d.top, "0", "-weight", "1"});
  // Its size and place, within the dialog's limits.
  if (tab.window.sizes())
    tab.window.sizes()->setup_window(d.top, WINE_CONFIRM_DIALOG_KEY, std::nullopt, true, true, true, "size_position");
  else
    tk_checked({"wm", "geometry", d.top, get_window_geometry_string(WINE_CONFIRM_DIALOG_KEY).value_or("900x420")});
  const auto [min_w, min_h] = get_dialog_wine_confirm_minsize();
  const auto [max_w, max_h] = get_dialog_wine_confirm_maxsize();
  // The size limits go through tcl_call with the result ignored, so a refusal here doesn't abort
  // the dialog.
  tcl_call({"wm", "minsize", d.top, std::to_string(min_w), std::to_string(min_h)});
  tcl_call({"wm", "maxsize", d.top, std::to_string(max_w), std::to_string(max_h)});
  // The table and its headings.
  d.content = d.top + ".content";
  tk_checked({"ttk::frame", d.content});
  tk_checked({"grid", d.content, "-row", "0", "-column", "0", "-sticky", "nsew", "-padx", "10", "-pady", "10"});
  tk_checked({"grid", "rowconfigure", d.content, "0", "-weight", "1"});
  tk_checked({"grid", "columnconfigure", d.content, "0", "-weight", "1"});
  d.tree = d.content + ".tree";
  tk_checked({"ttk::treeview", d.tree, "-columns",
              tab_tcl::list({"selected", "component", "status", "availability", "path", "component_id"}), "-show",
              tab_tcl::list({"tree", "headings"}), "-style", "Wine.Treeview"});
  d.scrollbar = d.content + ".scroll";
  tk_checked({"ttk::scrollbar", d.scrollbar, "-orient", "vertical"});
  tk_checked({"grid", d.tree, "-row", "0", "-column", "0", "-sticky", "nsew"});
  tk_checked({d.tree, "heading", "selected", "-text", MARK_CHECKED});
  tk_checked({d.tree, "heading", "component", "-text", "Компонент"});
  tk_checked({d.tree, "heading", "status", "-text", "Статус"});
  tk_checked({d.tree, "heading", "availability", "-text", "Доступность"});
  tk_checked({d.tree, "heading", "path", "-text", "Действие"});
  tk_checked({d.tree, "heading", "component_id", "-text", ""});
  for (const auto& [tag, colour] : confirm_tag_colours())
    tk_checked({d.tree, "tag", "configure", tag, "-foreground", colour});
  // A column never narrower than its heading: the table's minimum of
  // "Доступность" (36 px) would cut its own heading.
  d.columns = confirm_columns(main_tree_widths(tab));
  // A heading measured at 70 px raises a column's minimum to at least 78. Columns with an empty
  // heading, such as the tree column, keep their configured minimum.
  for (auto& column : d.columns) {
    const std::string heading = tk_checked({d.tree, "heading", column.name, "-text"});
    if (heading.empty()) continue;
    column.minimum = std::max(column.minimum,
                              to_int(tk_checked({"font", "measure", "TkHeadingFont", heading})) + HEADING_PADDING_PX);
  }
  // The rows: a copy of the Programs tab's tree as far as the selection needs.
  const std::string caption = confirm_action_caption(ok_text);
  std::vector<ConfirmSourceNode> nodes;
  if (widget_exists(tab.tree)) nodes = read_branch(tab, "");
  const ConfirmCopy copy = build_confirm_copy(nodes, selected, caption);
  const int count = insert_copy(d, copy);
  {
    // Counts the rows the widget actually holds, at all depths, with an explicit stack. Rows that
    // failed to insert therefore don't add to the height.
    int all = 0;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
      const std::string item = pending.back();
      pending.pop_back();
      for (const auto& child : tab_tcl::items(tk_checked({d.tree, "children", item}))) {
        ++all;
        pending.push_back(child);
      }
    }
    // Seven rows give 8 and an empty tree gives 1.
    d.rows_plus_one = std::max(1, all + 1);
  }
  // The count and the buttons.
  const std::string buttons = d.top + ".buttons";
  tk_checked({"ttk::frame", buttons});
  tk_checked({"grid", buttons, "-row", "1", "-column", "0", "-sticky", "ew", "-padx", "10", "-pady",
              tab_tcl::list({"0", "10"})});
  d.summary = buttons + ".summary";
  tk_checked({"ttk::label", d.summary, "-text", confirm_action_kind(caption).summary + std::to_string(count)});
  tk_checked({"pack", d.summary, "-side", "left"});
  // The callbacks run after build() has returned, so they use a pointer to the caller's object and
  // never a local of this function.
  ConfirmDialog* dp = &d;
  d.ok = buttons + ".ok";
  d.cancel = buttons + ".cancel";
  const std::string on_ok = d.command([dp](const std::vector<std::string>&) { dp->close(true); });
  const std::string on_cancel = d.command([dp](const std::vector<std::string>&) { dp->close(false); });
  tk_checked({"ttk::button", d.cancel, "-text", "Отмена", "-command", on_cancel});
  tk_checked({"ttk::button", d.ok, "-text", ok_text, "-command", on_ok});
  // Packed from the right in this order, the cancel button takes the outer edge and the OK button
  // sits to its left.
  tk_checked({"pack", d.cancel, "-side", "right"});
  tk_checked({"pack", d.ok, "-side", "right", "-padx", tab_tcl::list({"0", "6"})});
  // The keys invoke the buttons themselves, so keyboard and mouse end in the same close() call.
  tk_checked({"bind", d.top, "<Return>", tab_tcl::list({d.ok, "invoke"})});
  tk_checked({"bind", d.top, "<Escape>", tab_tcl::list({d.cancel, "invoke"})});
  // Closing by the window manager leaves the answer false.
  tk_checked({"wm", "protocol", d.top, "WM_DELETE_WINDOW", on_cancel});
  const std::string on_configure =
      d.command([dp](const std::vector<std::string>& args) { dp->on_content_configure(args.empty() ? "" : args[0]); });
  // Tk replaces %W with the path of the widget that got the event, which on_content_configure()
  // compares with the content frame.
  tk_checked({"bind", d.content, "<Configure>", on_configure + " %W"});
  // The height for the rows, then the columns fitted once the window is laid out.
  try {
    tk_checked({"update", "idletasks"});
  } catch (const std::exception& e) {
    gui_warning_line(std::string("Высота окна подтверждения: ") + e.what());
  }
  d.adjust_height();
  // The first fit waits for idle time; if that can't be scheduled it tries a 100 ms timer, and as
  // a last resort fits at once.
  try {
    d.after("idle", [dp] { dp->fit_columns(0, false); });
  } catch (const std::exception&) {
    try {
      d.after(std::to_string(FIT_FALLBACK_MS), [dp] { dp->fit_columns(0, false); });
    } catch (const std::exception&) {
      d.fit_columns(0, false);
    }
  }
}

}  // namespace

bool _ask_confirm_tree(WineTab& tab, const std::string& title, const std::vector<std::string>& selected_component_ids,
                       const std::vector<std::string>& selected_archive_ids, const std::string& ok_text) {
  // Declared outside the try block, so it outlives the error handling and its destructor clears
  // timers and commands on every return.
  ConfirmDialog d;
  try {
    build(tab, d, title, confirm_selected_set(selected_component_ids, selected_archive_ids), ok_text);
    // Shown modal, with the answer button in focus.
    tcl_call({"focus", d.ok});
    tk_checked({"wm", "deiconify", d.top});
    // A grab needs a viewable window.
    ui_run_until([&] { return !widget_exists(d.top) || tcl_call({"winfo", "viewable", d.top}).value == "1"; });
    // The preceding wait also ends if the dialog has already been closed. The grab's result is
    // ignored, so without a grab the dialog still works, just not modally.
    tcl_call({"grab", "set", d.top});
    // The nested event loop runs until a button, a key or the window manager destroys the window.
    ui_run_until([&] { return !widget_exists(d.top); });
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка окна подтверждения (дерево): ") + e.what());
    // Removes a half-built window. The result is ignored, since the window may already be gone.
    if (!d.top.empty()) tcl_call({"destroy", d.top});
    return false;
  }
  return d.answer;
}

}  // namespace qvt
