/*
 * Builds the installed and available package tables and keeps them filled from cached records. A
 * load empties the table, reads the records on a background thread and posts them to the Tk
 * thread, which stores them as the table's cache. Filtering turns the search text and group into
 * indexes into that cache, and timed passes place the matching rows while deleting those of
 * earlier fills. Both tables run the same code, told apart by a flag, on state kept in one
 * PackageListsTab per page. A sub-tab must be created before its load, which returns on an empty
 * widget path.
 */
#include "gui/tabs/packages/lists_tab.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/slots.h"
#include "core/log/print.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/packages/actions.h"
#include "gui/tabs/packages/groups.h"
#include "gui/tabs/post_later.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/copy_paste.h"
#include "gui/widgets/size_manager.h"
#include "gui/widgets/tool_tip.h"
#include "core/text/text_case.h"
#include "core/text/text_format.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

// A failed call gives an empty string, so a caller cannot tell an error from an empty result.
std::string value_of(const std::vector<std::string>& words) {
  TclResult r = tcl_call(words);
  return r.ok ? r.value : std::string();
}

void set_lists_label(const std::string& label, const std::string& text) {
  if (!label.empty()) tcl_call({label, "configure", "-text", text});
}

// Places rows at the end of the table's view: <prefix><first>, <prefix><first + 1>,
// ... each with the next `width` cells. One Tcl call per chunk, the cells
// passed as values (never as script).
constexpr const char* PLACE_ROWS_PROC = "::qvt_packages_place_rows";
// Deletes those of the rows <prefix><from> up to <prefix><to - 1> that exist.
constexpr const char* DELETE_ROWS_PROC = "::qvt_packages_delete_rows";
// Takes every row out of the view, unselected first: a detached row keeps its
// selection, and one shown again must not come back selected.
constexpr const char* DETACH_ROWS_PROC = "::qvt_packages_detach_rows";
// The table's scroll command: moves the scroll bar and, when the view's end
// has come near the last placed row, asks for more rows.
constexpr const char* SCROLL_PROC = "::qvt_packages_scrolled";
// Stale rows deleted per event pass: a few milliseconds of Tk's time.
constexpr std::size_t STALE_CHUNK = 2000;
// Part of the placed rows the view's end may reach before more are placed.
constexpr const char* VIEW_NEAR_END = "0.9";

// Both sub-tabs call this, so each proc is looked up by its full name first and a second call
// defines nothing. It has to run before the first fill, whose Tcl calls name these procs.
void define_table_procs() {
  // With prefix "f3.", first 500, width 6 and twelve cells, the loop inserts f3.500 from cells 0
  // to 5 and f3.501 from cells 6 to 11.
  if (value_of({"info", "procs", PLACE_ROWS_PROC}) != PLACE_ROWS_PROC)
    tk_checked({"proc", PLACE_ROWS_PROC, "tree prefix first width args",
                "set n [llength $args]\n"
                "for {set k 0} {$k < $n} {incr k $width} {\n"
                "  $tree insert {} end -id $prefix$first -values [lrange $args $k [expr {$k + $width - 1}]]\n"
                "  incr first\n"
                "}"});
  // Deleting an unknown id is an error in a treeview and would fail the whole batch, hence the
  // exists check before an id is collected.
  if (value_of({"info", "procs", DELETE_ROWS_PROC}) != DELETE_ROWS_PROC)
    tk_checked({"proc", DELETE_ROWS_PROC, "tree prefix from to",
                "set ids {}\n"
                "for {set i $from} {$i < $to} {incr i} {if {[$tree exists $prefix$i]} {lappend ids $prefix$i}}\n"
                "if {[llength $ids]} {$tree delete $ids}"});
  // Setting the root's children to an empty list hides the rows in one step but leaves them
  // existing, so their ids stay taken until the delete proc gets to them.
  if (value_of({"info", "procs", DETACH_ROWS_PROC}) != DETACH_ROWS_PROC)
    tk_checked({"proc", DETACH_ROWS_PROC, "tree",
                "if {[llength [$tree selection]]} {$tree selection set {}}\n"
                "$tree children {} {}"});
  // Tk appends the visible range as two fractions from 0 to 1. With 1000 rows placed, more are
  // asked for once the view's bottom reaches about row 900.
  if (value_of({"info", "procs", SCROLL_PROC}) != SCROLL_PROC)
    tk_checked({"proc", SCROLL_PROC, "bar more first last",
                std::string("$bar set $first $last\n"
                            "if {$last >= ") +
                    VIEW_NEAR_END + "} {uplevel #0 $more}"});
}

// The dot keeps ids of different generations apart: generation 1 row 23 is "f1.23" and generation
// 12 row 3 is "f12.3", where both would otherwise be "f123".
std::string row_prefix(std::uint64_t generation) { return "f" + std::to_string(generation) + "."; }

// Deletes up to `limit` stale rows.
void delete_stale_rows(const std::string& tree, TableFill& fill, std::size_t limit) {
  // Works from the newest stale range back. With a limit of 2000 and a last range of 0 to 1500,
  // that range goes first and the remaining 500 are taken from the range before it, which then
  // starts 500 further on.
  while (limit > 0 && !fill.stale.empty()) {
    TableFill::Rows& rows = fill.stale.back();
    const std::size_t to = std::min(rows.to, rows.from + limit);
    tcl_call({DELETE_ROWS_PROC, tree, row_prefix(rows.version), std::to_string(rows.from), std::to_string(to)});
    // The limit counts ids in the range, whether or not their rows still exist.
    limit -= to - rows.from;
    rows.from = to;
    // The reference `rows` dangles after the pop, so this has to stay the last use of it in the
    // loop body.
    if (rows.from >= rows.to) fill.stale.pop_back();
  }
}

// One of the two tables as a fill sees it.
struct Table {
  // The references point into the page's PackageListsTab, so a Table is a short-lived view to be
  // fetched anew in each call; changes through `fill` are made to the shared state.
  TableFill& fill;
  const std::string& tree;
  const std::optional<PackageList>& cache;
  std::vector<std::string> (*cells_of)(const PackageList&, std::size_t);
  std::size_t view_rows;  // placed per portion
};

// The one place where the flag is turned into a table's state, cell builder and portion size.
Table table_of(PackageListsTab& tab, bool available) {
  // A portion of zero rows would leave the target at zero and the table empty, hence the minimum
  // of one.
  if (available)
    return {tab.available_fill, tab.available_packages_tree, tab._available_packages_cache, available_row_cells,
            std::max<std::size_t>(1, tab.settings.available_view_rows)};
  // The largest size_t makes the whole installed list a single portion: the target equals the
  // number of shown records from the start, so scrolling adds nothing.
  return {tab.installed_fill, tab.installed_packages_tree, tab._installed_packages_cache, installed_row_cells,
          static_cast<std::size_t>(-1)};
}

void post_fill_pass(PackagesTab& page, bool available);

// One event pass of a table's fill: places chunks of rows while the pass is
// younger than the settings' pass time (a redraw costs as much as a thousand
// new rows, so a pass per small batch would spend most of a fill redrawing),
// deletes a chunk of stale rows, and leaves the rest to a later pass.
void fill_pass(PackagesTab& page, bool available) {
  PackageListsTab& tab = package_lists_of(page);
  Table t = table_of(tab, available);
  TableFill& fill = t.fill;
  // A chunk of zero would place nothing, and passes would be posted again without end.
  const std::size_t chunk = std::max<std::size_t>(1, tab.settings.fill_chunk);
  const auto start = std::chrono::steady_clock::now();
  // Without a cache there is nothing to build cells from. Lowering the target to what is placed
  // skips the loop, which dereferences the cache, and ends the fill.
  if (!t.cache) fill.target = fill.placed;
  const std::string prefix = row_prefix(fill.generation);
  while (fill.placed < fill.target) {
    const std::size_t end = std::min(fill.target, fill.placed + chunk);
    // The fifth word is the row width. The "1" holds its place until the first row's cells are
    // known; three rows of six cells make 5 + 18 words.
    std::vector<std::string> words = {PLACE_ROWS_PROC, t.tree, prefix, std::to_string(fill.placed), "1"};
    for (std::size_t k = fill.placed; k < end; ++k) {
      // Row ids count positions in `shown`, not records: with `shown` holding 4 and 9, row 0
      // displays record 4 and row 1 record 9.
      std::vector<std::string> cells = t.cells_of(*t.cache, fill.shown[k]);
      words[4] = std::to_string(cells.size());
      words.insert(words.end(), std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
    }
    tcl_call(words);
    fill.placed = end;
    // Checked after a chunk, so a pass makes progress even with a pass time of zero, and may
    // overrun that time by up to one chunk.
    if (std::chrono::steady_clock::now() - start >= tab.settings.fill_pass) break;
  }
  // Must be settled before the decision to post below; place_more_rows also reads it to tell
  // whether a portion is still under way.
  fill.running = fill.placed < fill.target;
  delete_stale_rows(t.tree, fill, STALE_CHUNK);
  // Passes go on for the stale rows alone after the last new row is placed, and stop when both
  // jobs are done.
  if (fill.running || !fill.stale.empty()) post_fill_pass(page, available);
}

// The next pass after a short timer rather than a zero-delay post, so the
// window's redraws (idle work) get their turn between two passes.
void post_fill_pass(PackagesTab& page, bool available) {
  TableFill& fill = table_of(package_lists_of(page), available).fill;
  // At most one pass per table is pending. If a new fill starts meanwhile, the pending pass serves
  // it, because a pass reads its target and generation when it runs.
  if (fill.pass_posted) return;
  fill.pass_posted = true;
  post_later(page.window, 1, [&page, available] {
    // Cleared before the pass runs, since the pass may post its successor; with the flag still set
    // that post would be dropped and the fill would stall.
    table_of(package_lists_of(page), available).fill.pass_posted = false;
    fill_pass(page, available);
  });
}

// Shows the records `shown` (indexes into the table's cache, in its order):
// the table's rows leave the view at once and the first portion of the new
// ones is placed, its first pass at once (a short list needs no second one).
void fill_table(PackagesTab& page, bool available, std::vector<std::uint32_t> shown) {
  Table t = table_of(package_lists_of(page), available);
  TableFill& fill = t.fill;
  tcl_call({DETACH_ROWS_PROC, t.tree});
  // Records what the old generation really placed, not its target: with generation 3 stopped at
  // 1200 rows, the range is 0 to 1200 of "f3.". This must come before the generation is raised and
  // the count is reset.
  if (fill.placed > 0) fill.stale.push_back({fill.generation, 0, fill.placed});
  // The detached rows still own their ids, so the new rows need a fresh prefix to be inserted
  // while the old ones await deletion.
  ++fill.generation;
  fill.shown = std::move(shown);
  fill.placed = 0;
  // For 5000 matches and a portion of 1000 the target is 1000; scrolling raises it later. An empty
  // `shown` gives zero, and the pass then just deletes stale rows.
  fill.target = std::min(fill.shown.size(), t.view_rows);
  fill.running = fill.target > 0;
  fill_pass(page, available);
}

// The view of a table has come near its last placed row: one portion more.
void place_more_rows(PackagesTab& page, bool available) {
  Table t = table_of(package_lists_of(page), available);
  TableFill& fill = t.fill;
  // The scroll command also fires while rows are being placed, and without the `running` check
  // such calls would pile on further portions. The second check covers a fully placed list,
  // including an empty one.
  if (fill.running || fill.target >= fill.shown.size()) return;
  // The last portion is cut to fit: 2300 matches in portions of 1000 give targets of 1000, 2000
  // and 2300.
  fill.target = std::min(fill.shown.size(), fill.target + t.view_rows);
  fill.running = true;
  post_fill_pass(page, available);
}

// The lower-cased search text and the group of one sub-tab.
struct FilterInput {
  std::string search;
  std::string group;
};

// An empty widget path means the sub-tab is not built, and its part of the filter stays empty. The
// text is lower-cased once here rather than per record.
FilterInput filter_input(const std::string& entry, const std::string& combo) {
  FilterInput in;
  if (!entry.empty()) in.search = to_lower_utf8(value_of({entry, "get"}));
  if (!combo.empty()) in.group = value_of({combo, "get"});
  return in;
}

void redraw_installed(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  if (!tab._installed_packages_cache || tab.installed_packages_tree.empty()) return;
  auto kept = _filter_installed_packages(page, *tab._installed_packages_cache);
  // The count is read before `kept` is moved into the fill on the next line.
  set_lists_label(tab.installed_stats_label, installed_stats_text(tab._installed_packages_cache->size(), kept.size()));
  fill_table(page, false, std::move(kept));
}

// Registers `fn` with the window and returns the command to put into a Tk option or binding.
// Arguments that Tcl passes are dropped.
std::string make_callback(PackagesTab& page, std::function<void()> fn) {
  return page.window.add_callback([fn = std::move(fn)](const std::vector<std::string>&) { fn(); });
}

// Creates the button without packing it, which is left to the caller. An empty `fn` gives a button
// with no command.
std::string button(PackagesTab& page, const std::string& path, const std::string& text, std::function<void()> fn) {
  std::vector<std::string> words = {"ttk::button", path, "-text", text};
  if (fn) {
    words.push_back("-command");
    words.push_back(make_callback(page, std::move(fn)));
  }
  tk_checked(words);
  return path;
}

// `sample` holds one cell per entry of `columns`, in the same order, because the values are
// assigned to columns by position.
struct SubTabLayout {
  std::string frame;
  std::string tree_key;
  std::vector<std::pair<std::string, std::string>> columns;  // key, heading
  std::vector<std::string> sample;
  std::string stats;
};

// Widget paths as Tk knows them; the caller copies those it needs later into the shared state.
struct SubTabWidgets {
  std::string entry, combo, buttons, tree, stats;
};

// The four rows of a list sub-tab; the buttons are the caller's.
SubTabWidgets build_sub_tab(PackagesTab& page, const SubTabLayout& layout, bool available,
                            std::function<void()> redraw) {
  // Pack order matters below: Tk hands out space in that order, so the expanding table comes last
  // and gets what the filter, buttons and statistics leave.
  SubTabWidgets w;
  const std::string f = layout.frame;
  const std::string filter = f + ".filter";
  tk_checked({"ttk::frame", filter});
  tk_checked({"pack", filter, "-side", "top", "-fill", "x", "-padx", "5", "-pady", "5"});
  tk_checked({"ttk::label", filter + ".search_label", "-text", "Поиск:"});
  tk_checked({"pack", filter + ".search_label", "-side", "left", "-padx", "5"});
  w.entry = filter + ".search";
  tk_checked({"entry", w.entry});
  tk_checked({"pack", w.entry, "-side", "left", "-fill", "x", "-expand", "1", "-padx", "5"});
  // Bound to the release of a key, when the entry already contains the typed character.
  tk_checked({"bind", w.entry, "<KeyRelease>", make_callback(page, redraw)});
  // Comes after the entry is packed, because the clear button is packed relative to it.
  _add_search_entry_features(page, w.entry, filter, redraw);
  w.combo = filter + ".group";
  // Building the values with Tcl's own `list` quotes them, so a group name with a space stays one
  // choice.
  std::vector<std::string> values = {"list"};
  for (const auto& v : package_group_filter_values()) values.push_back(v);
  tk_checked({"ttk::combobox", w.combo, "-state", "readonly", "-width", "20", "-values", tk_checked(values)});
  tk_checked({w.combo, "set", "Все"});
  tk_checked({"pack", w.combo, "-side", "right", "-padx", "5"});
  tk_checked({"ttk::label", filter + ".group_label", "-text", "Группа:"});
  tk_checked({"pack", filter + ".group_label", "-side", "right", "-padx", "5"});
  tk_checked({"bind", w.combo, "<<ComboboxSelected>>", make_callback(page, redraw)});

  w.buttons = f + ".buttons";
  tk_checked({"ttk::frame", w.buttons});
  tk_checked({"pack", w.buttons, "-side", "top", "-fill", "x", "-padx", "5", "-pady", "5"});

  w.stats = f + ".stats";
  tk_checked({"ttk::label", w.stats, "-text", layout.stats, "-anchor", "w"});
  tk_checked({"pack", w.stats, "-side", "bottom", "-fill", "x", "-padx", "5", "-pady", "5"});

  const std::string table = f + ".table";
  tk_checked({"ttk::frame", table});
  tk_checked({"pack", table, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});
  w.tree = table + ".tree";
  std::vector<std::string> keys = {"list"};
  for (const auto& c : layout.columns) keys.push_back(c.first);
  // Showing just the headings hides the tree column, where the rows would otherwise have an empty
  // label cell.
  tk_checked({"ttk::treeview", w.tree, "-columns", tk_checked(keys), "-show", "headings", "-selectmode", "extended"});
  for (const auto& [key, heading] : layout.columns) tk_checked({w.tree, "heading", key, "-text", heading});
  const std::string vsb = table + ".vsb", hsb = table + ".hsb";
  tk_checked({"ttk::scrollbar", vsb, "-orient", "vertical", "-command", w.tree + " yview"});
  tk_checked({"ttk::scrollbar", hsb, "-orient", "horizontal", "-command", w.tree + " xview"});
  const std::string more = make_callback(page, [&page, available] { place_more_rows(page, available); });
  // The command is built as a list so that the bar and the callback stay separate words; Tk then
  // appends the two fractions as the proc's last arguments.
  tk_checked({w.tree, "configure", "-yscrollcommand", tk_checked({"list", SCROLL_PROC, vsb, more}), "-xscrollcommand",
              hsb + " set"});
  tk_checked({"grid", w.tree, "-row", "0", "-column", "0", "-sticky", "nsew"});
  tk_checked({"grid", vsb, "-row", "0", "-column", "1", "-sticky", "ns"});
  tk_checked({"grid", hsb, "-row", "1", "-column", "0", "-sticky", "ew"});
  tk_checked({"grid", "rowconfigure", table, "0", "-weight", "1"});
  tk_checked({"grid", "columnconfigure", table, "0", "-weight", "1"});
  if (SizeManager* sizes = page.window.sizes()) sizes->setup_tree(w.tree, layout.tree_key, true, false, true);
  tk_checked({"bind", w.tree, "<Double-1>", make_callback(page, [&page] { show_package_info(page); })});
  std::vector<std::string> sample = {"list"};
  sample.insert(sample.end(), layout.sample.begin(), layout.sample.end());
  // The sample takes the id "f0.0". It stays visible until the first fill detaches the table's
  // rows.
  tk_checked({w.tree, "insert", "", "end", "-id", row_prefix(0) + "0", "-values", tk_checked(sample)});
  return w;
}

// Starts a load's worker; `work` runs there and hands back what to do on the
// Tk thread. The worker runs ten steps nicer than the program: on a busy
// machine, reading and building tens of thousands of records must not take
// the window's turns on the processor (the tools it starts inherit that).
void start_nice_worker(std::function<void()> work) {
  // The thread is detached, so nothing waits for it, and an exception leaving `work` would end the
  // program. The caller's function has to catch its own.
  std::thread([work = std::move(work)] {
    // -1 is a valid priority as well as the error result, so errno must be zero beforehand to tell
    // the two apart.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    // Niceness stops at 19: a program at 0 gets a worker at 10, one at 12 gets 19 rather than 22.
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::min(19, current + 10));  // this thread only (Linux)
    work();
  }).detach();
}

}  // namespace

// Creates the state on first use and returns the same object afterwards. There is no lock: the
// load worker reaches it just through functions posted to the Tk thread.
PackageListsTab& package_lists_of(PackagesTab& page) {
  if (!page.package_lists) {
    page.package_lists = std::make_shared<PackageListsTab>();
    page.package_lists->dialogs = default_package_dialogs();
  }
  return *page.package_lists;
}

// The shown count appears only when a filter hides something: 1200 of 1200 gives the total alone,
// 30 of 1200 gives both numbers.
std::string installed_stats_text(std::size_t total, std::size_t shown) {
  std::string text = "Всего установлено: " + std::to_string(total) + " пакетов";
  if (shown != total) text += " | Отображается: " + std::to_string(shown);
  return text;
}

std::string available_stats_text(std::size_t total, std::size_t shown) {
  std::string text =
      "Всего доступно: " + std::to_string(total) + " пакетов | Загружено: " + std::to_string(total);
  if (shown != total) text += " | Отображается: " + std::to_string(shown);
  return text;
}

// The order must match the columns in create_installed_packages_subtab, since the treeview assigns
// cells by position.
std::vector<std::string> installed_row_cells(const PackageList& list, std::size_t i) {
  return {std::string(list.package(i)),     std::string(list.version(i)), std::string(list.size_text(i)),
          std::string(list.description(i)), std::string(list.group(i)),   "[Удалить]"};
}

// One cell more than an installed row, the status, and again in column order. The action is chosen
// from the status as stored, before emoji are removed: whatever differs from PACKAGE_NOT_INSTALLED
// is offered as an update.
std::vector<std::string> available_row_cells(const PackageList& list, std::size_t i) {
  return {_remove_emoji(list.package(i)),     _remove_emoji(list.version(i)), _remove_emoji(list.size_text(i)),
          _remove_emoji(list.description(i)), _remove_emoji(list.group(i)),   _remove_emoji(list.status(i)),
          list.status(i) == PACKAGE_NOT_INSTALLED ? "[Установить]" : "[Обновить]"};
}

void create_installed_packages_subtab(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  define_table_procs();
  SubTabLayout layout{page.installed_packages_frame,
                      "installed_packages_tree",
                      {{"package", "Пакет"},
                       {"version", "Версия"},
                       {"size", "Размер"},
                       {"description", "Описание"},
                       {"group", "Группа"},
                       {"actions", "Действия"}},
                      {"libreoffice", "7.x.x", "500 MB", "Офисный пакет", "Офис", "[Удалить]"},
                      "Всего установлено: 0 пакетов"};
  SubTabWidgets w = build_sub_tab(page, layout, false, [&page] { on_installed_search(page); });
  // These paths double as the sign that the sub-tab exists: redraws and loads return while the
  // tree path is empty.
  tab.installed_search_entry = w.entry;
  tab.installed_group_filter = w.combo;
  tab.installed_packages_tree = w.tree;
  tab.installed_stats_label = w.stats;
  button(page, w.buttons + ".refresh", "Обновить список", [&page] { refresh_installed_packages(page); });
  // The path is kept in the page, unlike those of the buttons beside it.
  page.packages_remove_selected_button =
      button(page, w.buttons + ".remove", "Удалить выбранные", [&page] { remove_selected_packages(page); });
  button(page, w.buttons + ".info", "Информация о пакете", [&page] { show_package_info(page); });
  for (const char* b : {".refresh", ".remove", ".info"})
    tk_checked({"pack", w.buttons + b, "-side", "left", "-padx", "5"});
}

void create_available_packages_subtab(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  define_table_procs();
  SubTabLayout layout{page.available_packages_frame,
                      "available_packages_tree",
                      {{"package", "Пакет"},
                       {"version", "Версия"},
                       {"size", "Размер"},
                       {"description", "Описание"},
                       {"group", "Группа"},
                       {"status", "Статус"},
                       {"actions", "Действия"}},
                      {"libreoffice", "7.x.x", "500 MB", "Офисный пакет", "Офис", "Не установлен", "[Установить]"},
                      "Всего доступно: 0 пакетов | Загружено: 0"};
  // Typing, choosing a group and clearing the field share this one redraw, which works on the
  // cache and starts no load.
  SubTabWidgets w = build_sub_tab(page, layout, true, [&page] { _filter_available_packages(page); });
  tab.available_search_entry = w.entry;
  tab.available_group_filter = w.combo;
  tab.available_packages_tree = w.tree;
  tab.available_stats_label = w.stats;
  page.packages_update_lists_button =
      button(page, w.buttons + ".update", "Обновить список (apt update)", [&page] { update_package_lists(page); });
  button(page, w.buttons + ".load", "Загрузить список пакетов", [&page] { load_available_packages(page); });
  page.packages_install_selected_button =
      button(page, w.buttons + ".install", "Установить выбранные", [&page] { install_selected_packages(page); });
  button(page, w.buttons + ".info", "Информация о пакете", [&page] { show_package_info(page); });
  for (const char* b : {".update", ".load", ".install", ".info"})
    tk_checked({"pack", w.buttons + b, "-side", "left", "-padx", "5"});
}

void on_packages_tab_changed(PackagesTab& page) {
  if (page.packages_notebook.empty()) return;
  PackageListsTab& tab = package_lists_of(page);
  // The index is compared as text. If the call fails the value is empty, neither branch matches
  // and nothing is loaded.
  const std::string current = value_of({page.packages_notebook, "index", "current"});
  if (current == "0") {
    if (!page._installed_loaded) {
      refresh_installed_packages(page);
      // Set once the load has been started, not when it succeeds, so coming back to the tab does
      // not repeat a failed load; the refresh button does.
      page._installed_loaded = true;
    }
  } else if (current == "1") {
    // A filled cache is drawn again without a new load. An empty or absent one leads to a load the
    // first time the tab is opened.
    if (tab._available_packages_cache && !tab._available_packages_cache->empty()) {
      _filter_available_packages(page);
      page._available_loaded = true;
    } else if (!page._available_loaded) {
      load_available_packages(page);
      page._available_loaded = true;
    }
  }
}

namespace {

// One list's load: its table, flag and messages.
struct ListLoad {
  // Pointers to members let one start_load work on either list's fields. The initializers in the
  // two load functions follow this member order.
  std::string PackageListsTab::*tree;
  std::string PackageListsTab::*stats;
  bool PackageListsTab::*loading;
  bool available;  // which table
  std::string failed, timed_out, error;  // the log messages
  // Runs on the worker; `progress` shows a text in the statistics line.
  std::function<PackageListLoad(const PackageListLimits&, const std::function<void(const std::string&)>& progress)> read;
  // Runs on the Tk thread after a successful read and has to clear the loading flag itself, as
  // start_load does so just for failures.
  void (*show)(PackagesTab&, PackageList);
};

// A worker's progress line: only the latest text counts, and a new one is
// posted only once the last posted one is shown, so a fast reader never
// floods the Tk thread's queue (timers and redraws wait behind queued posts).
class LatestText : public std::enable_shared_from_this<LatestText> {
 public:
  // Instances must be owned by a shared_ptr, because show() calls shared_from_this().
  LatestText(std::function<bool(std::function<void()>)> post, std::string label)
      : post_(std::move(post)), label_(std::move(label)) {}
  // Any thread.
  void show(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      text_ = text;
      // A text arriving while a post is pending just replaces the stored one: three quick calls
      // can lead to a single post that shows the third.
      if (posted_) return;
      posted_ = true;
    }
    // Posted with the mutex released, as the posted function takes it too. The captured `self`
    // keeps the object alive if the worker ends first.
    post_([self = shared_from_this()] {
      std::string latest;
      {
        std::lock_guard lock(self->mutex_);
        latest = self->text_;
        // Cleared under the same lock that reads the text, so a text stored afterwards is sure to
        // get its own post.
        self->posted_ = false;
      }
      // Outside the lock, so the worker can store its next text while Tk updates the label.
      set_lists_label(self->label_, latest);
    });
  }

 private:
  std::function<bool(std::function<void()>)> post_;
  std::string label_;
  std::mutex mutex_;
  std::string text_;
  bool posted_ = false;
};

void start_load(PackagesTab& page, const ListLoad& load) {
  PackageListsTab& tab = package_lists_of(page);
  // A second request during a load is dropped rather than queued.
  if (tab.*load.loading || (tab.*load.tree).empty()) return;
  // An empty table while loading; the rows stay for the cache they show.
  fill_table(page, load.available, {});
  // The cache stays untouched until the new records arrive, so a filter change during the load, or
  // after a failed one, draws the previous records again.
  set_lists_label(tab.*load.stats, "Загрузка списка пакетов...");
  tab.*load.loading = true;
  auto post = page.window.detached_poster();
  // Limits and label path are copied here on the Tk thread, so the worker does not read the shared
  // state while it may change.
  const PackageListLimits limits = tab.settings.lists;
  const std::string stats = tab.*load.stats;
  auto progress = std::make_shared<LatestText>(post, stats);
  start_nice_worker([&page, post, limits, stats, load, progress] {
    // Ends the load on the Tk thread with `text` in the statistics line.
    auto fail = [&](const std::string& text) {
      // The posted function outlives this scope and takes the text, label and flag pointer by
      // value. Clearing the flag here is what allows another attempt after a failure.
      post([&page, stats, text, loading = load.loading] {
        set_lists_label(stats, text);
        package_lists_of(page).*loading = false;
      });
    };
    auto log = [](const std::string& text) { universal_print(text, {"analysis", "ERROR", true}); };
    // Nothing may escape the thread, and each outcome below posts either the records or a failure;
    // a path without a post would leave the flag set and block later loads.
    try {
      if (!is_linux()) return fail("Недоступно на данной ОС");
      PackageListLoad result = load.read(limits, [&](const std::string& text) { progress->show(text); });
      switch (result.end) {
        case PackageListLoad::End::loaded:
          // The lambda is mutable so that the records can be moved on into `show` instead of
          // copied.
          post([&page, show = load.show, records = std::move(result.records)]() mutable {
            show(page, std::move(records));
          });
          return;
        case PackageListLoad::End::failed:
          log(load.failed + result.detail);
          return fail("Ошибка загрузки");
        case PackageListLoad::End::timed_out:
          log(load.timed_out);
          return fail("Таймаут загрузки");
        case PackageListLoad::End::error:
          log(load.error + result.detail);
          return fail("Ошибка: " + result.detail);
      }
    } catch (const std::exception& e) {
      log(load.error + e.what());
      fail("Ошибка: " + std::string(e.what()));
    } catch (...) {
      // An exception of unknown type carries no text, so nothing is logged and the line shows the
      // general message.
      fail("Ошибка загрузки");
    }
  });
}

}  // namespace

void refresh_installed_packages(PackagesTab& page) {
  // The reader takes no progress function, so the loading text stays in the statistics line until
  // the load ends.
  start_load(page, {&PackageListsTab::installed_packages_tree, &PackageListsTab::installed_stats_label,
                    &PackageListsTab::_installed_packages_loading, false, "Ошибка получения списка пакетов: ",
                    "Таймаут при загрузке списка пакетов", "Ошибка при загрузке установленных пакетов: ",
                    [](const PackageListLimits& limits, const auto&) { return read_installed_packages(limits); },
                    _update_installed_packages_gui});
}

void _update_installed_packages_gui(PackagesTab& page, PackageList records) {
  PackageListsTab& tab = package_lists_of(page);
  // The indexes in the fill's `shown` belong to the old cache. Replacing it and redrawing in one
  // call on the Tk thread leaves no gap in which a pending pass could use them on the new records.
  tab._installed_packages_cache = std::move(records);
  tab._installed_packages_loading = false;
  redraw_installed(page);
}

void _update_installed_packages_gui(PackagesTab& page, const std::vector<PackageRecord>& records) {
  _update_installed_packages_gui(page, PackageList(records));
}

void load_available_packages(PackagesTab& page) {
  start_load(page, {&PackageListsTab::available_packages_tree, &PackageListsTab::available_stats_label,
                    &PackageListsTab::_available_packages_loading, true, "Ошибка получения информации о пакетах: ",
                    "Таймаут при загрузке списка доступных пакетов", "Ошибка при загрузке доступных пакетов: ",
                    [](const PackageListLimits& limits, const std::function<void(const std::string&)>& progress) {
                      return read_available_packages(limits, [&](std::size_t done, std::size_t total) {
                        // Runs on the worker for the counts the reader reports; `progress` passes
                        // the text through LatestText, which may skip some of them.
                        progress("Обработка... " + format_count_pair(done, total) + " пакетов");
                      });
                    },
                    _update_available_packages_gui});
}

void _update_available_packages_gui(PackagesTab& page, PackageList records) {
  PackageListsTab& tab = package_lists_of(page);
  // As for the installed list, the refill must follow in the same call, before a pending pass can
  // apply old indexes to the new cache.
  tab._available_packages_cache = std::move(records);
  tab._available_packages_loading = false;
  _filter_available_packages(page);
}

void _update_available_packages_gui(PackagesTab& page, const std::vector<PackageRecord>& records) {
  _update_available_packages_gui(page, PackageList(records));
}

// Returns positions in `data` instead of copies of records, so the result is valid for that list
// alone.
std::vector<std::uint32_t> _filter_installed_packages(PackagesTab& page, const PackageList& data) {
  PackageListsTab& tab = package_lists_of(page);
  const FilterInput in = filter_input(tab.installed_search_entry, tab.installed_group_filter);
  return data.filter(in.search, in.group);
}

std::vector<std::uint32_t> _filter_available_packages_data(PackagesTab& page, const PackageList& data) {
  PackageListsTab& tab = package_lists_of(page);
  const FilterInput in = filter_input(tab.available_search_entry, tab.available_group_filter);
  return data.filter(in.search, in.group);
}

void on_installed_search(PackagesTab& page) { redraw_installed(page); }

void _filter_available_packages(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  // Without a cache or a table there is nothing to draw, and the statistics line keeps its text.
  if (!tab._available_packages_cache || tab.available_packages_tree.empty()) return;
  auto kept = _filter_available_packages_data(page, *tab._available_packages_cache);
  set_lists_label(tab.available_stats_label, available_stats_text(tab._available_packages_cache->size(), kept.size()));
  fill_table(page, true, std::move(kept));
}

void _update_available_packages_status(PackagesTab& page, const std::vector<std::string>& package_names,
                                       const std::string& new_status) {
  PackageListsTab& tab = package_lists_of(page);
  if (!tab._available_packages_cache) return;
  PackageList& list = *tab._available_packages_cache;
  // Names are compared exactly against each record, so several records of the same name all get
  // the new status. The work grows with records times names.
  for (std::size_t i = 0; i < list.size(); ++i)
    for (const auto& name : package_names)
      if (list.package(i) == name) list.set_status(i, new_status);
  // Placed rows hold copies of their cell texts, so the changed status and action show up only
  // after a refill, which also applies the current filter.
  _filter_available_packages(page);
}

void _switch_to_installed_tab(PackagesTab& page) {
  if (!page.packages_notebook.empty() && !page.installed_packages_frame.empty())
    tcl_call({page.packages_notebook, "select", page.installed_packages_frame});
}

void _add_search_entry_features(PackagesTab& page, const std::string& entry_widget, const std::string& parent_frame,
                                std::function<void()> search_callback) {
  // Wraps an action so that an exception from it, the search callback included, ends here instead
  // of passing into the Tk callback that ran it.
  auto guarded = [](std::function<void()> fn) {
    return [fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
    };
  };
  auto clear = guarded([entry_widget, search_callback] {
    // Deleting by command causes no key release, so the search has to be run explicitly
    // afterwards.
    tcl_call({entry_widget, "delete", "0", "end"});
    search_callback();
  });
  auto copy = guarded([entry_widget] { copy_from_widget(entry_widget); });
  auto paste = guarded([entry_widget, search_callback] {
    TclResult clip = tcl_call({"clipboard", "get"});
    // Reading fails when the clipboard has no text; the field and the table are then left as they
    // are.
    if (!clip.ok || clip.value.empty()) return;
    paste_to_widget(entry_widget);
    search_callback();
  });
  auto select_all = guarded([entry_widget] { select_all_in_widget(entry_widget); });

  // The button is named after the entry's last path part: an entry ending in ".filter.search"
  // gives ".filter.search_clear", a child of the same frame.
  const std::string x = parent_frame + "." + entry_widget.substr(entry_widget.rfind('.') + 1) + "_clear";
  tk_checked({"ttk::button", x, "-text", "X", "-width", "2", "-command", make_callback(page, clear)});
  tk_checked({"pack", x, "-side", "left", "-after", entry_widget});
  // The tool tip is owned by the shared state and so outlives this function.
  package_lists_of(page).tips.push_back(std::make_unique<ToolTip>(x, "Очистить поле поиска"));

  // Each key replaces the field's own handling (the callback's "break").
  auto bind_keys = [&](std::initializer_list<const char*> keys, const std::function<void()>& fn) {
    // One callback serves the whole group of keys. For paste the "break" matters most: Tk's own
    // binding would insert the clipboard a second time.
    const std::string cmd = make_callback(page, fn);
    for (const char* key : keys) tk_checked({"bind", entry_widget, key, cmd + "; break"});
  };
  bind_keys({"<Control-c>", "<Control-C>", "<Command-c>"}, copy);
  bind_keys({"<Control-v>", "<Control-V>", "<Command-v>"}, paste);
  bind_keys({"<Control-a>", "<Control-A>", "<Command-a>"}, select_all);

  // The suffix joins the entry's name without a dot, which makes the menu a sibling of the entry
  // rather than its child.
  const std::string menu = entry_widget + "_menu";
  tk_checked({"menu", menu, "-tearoff", "0"});
  tk_checked({menu, "add", "command", "-label", "Копировать", "-command", make_callback(page, copy)});
  tk_checked({menu, "add", "command", "-label", "Вставить", "-command", make_callback(page, paste)});
  tk_checked({menu, "add", "separator"});
  tk_checked({menu, "add", "command", "-label", "Выделить всё", "-command", make_callback(page, select_all)});
  tk_checked({menu, "add", "separator"});
  tk_checked({menu, "add", "command", "-label", "Очистить", "-command", make_callback(page, clear)});
  // Uses add_callback directly because make_callback would drop the arguments, and the menu needs
  // the pointer position.
  const std::string popup = page.window.add_callback([menu](const std::vector<std::string>& args) {
    if (args.size() >= 2) tcl_call({"tk_popup", menu, args[0], args[1]});
  });
  // Tk replaces %X and %Y with screen coordinates, which is what tk_popup expects; %x and %y would
  // be relative to the entry.
  tk_checked({"bind", entry_widget, "<Button-3>", popup + " %X %Y"});
}

}  // namespace qvt
