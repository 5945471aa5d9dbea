/*
 * Mirrors the update parser's package list in a Tk table. A refresh sorts pointers to the entries,
 * compares them with the copies cached at earlier refreshes and sends only the differences, in
 * batched Tcl calls; a forced or first refresh rebuilds the rows instead. Both ways stop at a row
 * limit and post another refresh for the remainder. The cached copies, the row ids by name and the
 * row order on the page describe the same rows and have to change together. Heading clicks set the
 * sort and force a rebuild.
 */
#include "gui/tabs/packages/update_table.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "core/base/error_text.h"
#include "core/log/print.h"
#include "core/base/variants.h"
#include "gui/managers/tab_update_manager.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/post_later.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/size_manager.h"
#include "managers/system_updater.h"
#include "core/text/strings.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

// Paired by index with PACKAGES_TREE_COLUMNS, and in the order package_row_cells returns its
// cells; the Tcl procedures below also count on six of them.
constexpr const char* HEADINGS[] = {"Пакет", "Размер", "Статус", "Скачан", "Распакован", "Настроен"};

// The cells as one Tcl list, each value a word of its own.
std::string row_values(const PackageEntry& pkg) {
  // Tcl's own "list" does the quoting, so a value with blanks or braces stays one cell.
  std::vector<std::string> words = {"list"};
  for (auto& cell : package_row_cells(pkg)) words.push_back(std::move(cell));
  return tk_checked(words);
}

// Defines the Tcl procedure `name` (arguments "tree args") once per interpreter.
void define_rows_proc(const char* name, const char* body) {
  // "info procs" answers with the matching name, so the comparison holds only for a fully
  // qualified name without pattern characters.
  if (tk_checked({"info", "procs", name}) != name) tk_checked({"proc", name, "tree args", body});
}

// Appends one row per run of six cells and returns the new rows' ids, in
// order; the cells are passed as values, never as script.
constexpr const char* APPEND_ROWS_PROC = "::qvt_update_table_append_rows";
// The end index of lrange is inclusive: 12 cells give the ranges 0 to 5 and 6 to 11, hence two
// rows.
const char* const APPEND_ROWS_BODY =
    "set ids {}\n"
    "for {set i 0} {$i < [llength $args]} {incr i 6} {\n"
    "  lappend ids [$tree insert {} end -values [lrange $args $i [expr {$i + 5}]]]\n"
    "}\n"
    "return $ids";

// Sets the cells of rows given as an id and six cells each.
constexpr const char* SET_ROWS_PROC = "::qvt_update_table_set_rows";
// Here a run is seven words: the id at 0 and its cells at 1 to 6, the next id at 7.
const char* const SET_ROWS_BODY =
    "for {set i 0} {$i < [llength $args]} {incr i 7} {\n"
    "  $tree item [lindex $args $i] -values [lrange $args [expr {$i + 1}] [expr {$i + 6}]]\n"
    "}";

// New cells for the rows of `changed` (each has a row), with one Tcl call.
void rewrite_rows(PackagesTab& page, const std::vector<const PackageEntry*>& changed) {
  if (changed.empty()) return;
  define_rows_proc(SET_ROWS_PROC, SET_ROWS_BODY);
  std::vector<std::string> words = {SET_ROWS_PROC, page.packages_tree};
  // The procedure and the tree take two words and a row takes seven, so three rows make 2 + 3 * 7
  // = 23.
  words.reserve(2 + changed.size() * (1 + std::size(PACKAGES_TREE_COLUMNS)));
  for (const PackageEntry* pkg : changed) {
    // Throws for a name without a row; update_packages_table puts such entries among the added
    // ones instead.
    words.push_back(page._packages_table_items.at(pkg->package_name));
    std::vector<std::string> cells = package_row_cells(*pkg);
    words.insert(words.end(), std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
  }
  tk_checked(words);
}

// Rows for `list` at the end of the table, in order, with one Tcl call.
void append_rows(PackagesTab& page, const std::vector<const PackageEntry*>& list) {
  if (list.empty()) return;
  define_rows_proc(APPEND_ROWS_PROC, APPEND_ROWS_BODY);
  std::vector<std::string> words = {APPEND_ROWS_PROC, page.packages_tree};
  words.reserve(2 + list.size() * std::size(PACKAGES_TREE_COLUMNS));
  for (const PackageEntry* pkg : list) {
    std::vector<std::string> cells = package_row_cells(*pkg);
    words.insert(words.end(), std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
  }
  // Tk's own item ids ("I001"...) hold no blanks.
  const std::vector<std::string> ids = split_words(tk_checked(words));
  // Ids are matched to names by position alone, so a differing count is refused before the maps
  // are touched.
  if (ids.size() != list.size()) throw std::runtime_error("таблица пакетов: строки не добавлены");
  for (std::size_t i = 0; i < list.size(); ++i) {
    page._packages_table_items[list[i]->package_name] = ids[i];
    page._packages_table_order.push_back(list[i]->package_name);
  }
}

// Limits the statistics only; entries with another status still get a row.
bool is_counted(const PackageEntry& pkg) { return pkg.status == "INSTALL" || pkg.status == "UPDATE"; }

// Tests the furthest stage first, as an entry may carry several flags: downloaded and unpacked
// together give 1. Ascending order thus starts with the configured packages.
int stage_rank(const PackageEntry& pkg) {
  if (pkg.flags.configured) return 0;
  if (pkg.flags.unpacked) return 1;
  if (pkg.flags.downloaded) return 2;
  return 3;
}

void delete_all_rows(PackagesTab& page) {
  // Asks the tree and not the id map, so rows the map doesn't know are deleted too.
  const std::string rows = tk_checked({page.packages_tree, "children", ""});
  if (!rows.empty()) tk_checked({page.packages_tree, "delete", rows});
  page._packages_table_items.clear();
  page._packages_table_order.clear();
  // Clearing keeps the optional engaged, and update_packages_table relies on that: it holds a
  // reference to this cache across the call.
  if (page._packages_table_cache) page._packages_table_cache->clear();
}

// Needs an engaged cache. `name` must not refer into the containers changed here, since it is
// still read after the first erase. An entry that has no row only leaves the cache.
void remove_row(PackagesTab& page, const std::string& name) {
  auto item = page._packages_table_items.find(name);
  if (item != page._packages_table_items.end()) {
    tk_checked({page.packages_tree, "delete", item->second});
    page._packages_table_items.erase(item);
    std::erase(page._packages_table_order, name);
  }
  page._packages_table_cache->erase(name);
}

// Moves the rows into `wanted` order with one call, only when they are not in it.
void put_rows_in_order(PackagesTab& page, const std::vector<const PackageEntry*>& wanted) {
  bool same = wanted.size() == page._packages_table_order.size();
  for (std::size_t i = 0; same && i < wanted.size(); ++i)
    same = wanted[i]->package_name == page._packages_table_order[i];
  if (same) return;
  std::vector<std::string> ids = {"list"};
  std::vector<std::string> order;
  ids.reserve(wanted.size() + 1);
  order.reserve(wanted.size());
  for (const PackageEntry* pkg : wanted) {
    auto item = page._packages_table_items.find(pkg->package_name);
    // Entries held back by the row limit have no id yet and are left out; they find their place in
    // a later refresh.
    if (item == page._packages_table_items.end()) continue;
    ids.push_back(item->second);
    order.push_back(pkg->package_name);
  }
  // Setting the children detaches every row missing from the new list, so rows of vanished
  // packages have to be deleted before this call.
  tk_checked({page.packages_tree, "children", "", tk_checked(ids)});
  page._packages_table_order = std::move(order);
}

void show_statistics(PackagesTab& page, const std::vector<PackageEntry>& packages) {
  if (page.packages_stats_label.empty()) return;
  const std::string text = packages_stats_text(packages);
  // Reads the label first, so an unchanged text causes no redraw.
  if (tk_checked({page.packages_stats_label, "cget", "-text"}) != text)
    tk_checked({page.packages_stats_label, "configure", "-text", text});
}

void hand_over_pending_detail(PackagesTab& page, SystemUpdateParser& parser) {
  const auto& pending = parser._pending_detail_text();
  if (!pending || pending->empty()) return;
  // Dropped only once the window reports it took the text; otherwise it stays pending for the next
  // refresh.
  if (page.window.show_update_detail_while_hidden(*pending)) parser.clear_pending_detail_text();
}

}  // namespace

// The status cell names the furthest stage while the marks show each flag by itself: downloaded
// and unpacked give "-> Распакован" with "[OK]", "[OK]" and an empty last cell. A size of
// "unknown" in any letter case is shown as blank.
std::vector<std::string> package_row_cells(const PackageEntry& pkg) {
  std::string size = pkg.size.value_or("");
  if (to_lower_ascii(trim(size)) == "unknown") size.clear();
  const char* status = pkg.flags.configured ? "[OK] Настроен"
                       : pkg.flags.unpacked ? "-> Распакован"
                       : pkg.flags.downloaded ? "v Скачан"
                                              : "Скачивание";
  auto mark = [](bool set) { return std::string(set ? "[OK]" : ""); };
  return {pkg.package_name, size, status, mark(pkg.flags.downloaded), mark(pkg.flags.unpacked),
          mark(pkg.flags.configured)};
}

std::string packages_stats_text(const std::vector<PackageEntry>& packages) {
  int total = 0, downloaded = 0, unpacked = 0, configured = 0;
  for (const auto& pkg : packages) {
    if (!is_counted(pkg)) continue;
    ++total;
    // Flags add as 0 or 1 and independently, so one entry can raise all three counters.
    downloaded += pkg.flags.downloaded;
    unpacked += pkg.flags.unpacked;
    configured += pkg.flags.configured;
  }
  return "Информация: Всего пакетов: " + std::to_string(total) + " | Скачано: " + std::to_string(downloaded) +
         " | Распаковано: " + std::to_string(unpacked) + " | Настроено: " + std::to_string(configured);
}

// Compares just what a row displays. A new status alone is no change here; the refresh copies it
// into the cache without touching the row.
bool _package_changed(const PackageEntry& old_pkg, const PackageEntry& new_pkg) {
  return old_pkg.flags.downloaded != new_pkg.flags.downloaded || old_pkg.flags.unpacked != new_pkg.flags.unpacked ||
         old_pkg.flags.configured != new_pkg.flags.configured || old_pkg.size != new_pkg.size;
}

// Records the id and the position but not the cached copy, which stays with the caller. The name
// must have no row yet, or it would stand in the order twice.
void _add_package_to_table(PackagesTab& page, const PackageEntry& pkg) {
  const std::string item = tk_checked({page.packages_tree, "insert", "", "end", "-values", row_values(pkg)});
  page._packages_table_items[pkg.package_name] = item;
  page._packages_table_order.push_back(pkg.package_name);
}

void _update_package_in_table(PackagesTab& page, const std::string& package_name, const PackageEntry& pkg) {
  auto item = page._packages_table_items.find(package_name);
  if (item == page._packages_table_items.end()) {
    _add_package_to_table(page, pkg);
    return;
  }
  tk_checked({page.packages_tree, "item", item->second, "-values", row_values(pkg)});
}

// The result points into `packages` and is valid only while that vector stays unchanged.
std::vector<const PackageEntry*> _apply_packages_sort(const PackagesTab& page,
                                                      const std::vector<PackageEntry>& packages) {
  std::vector<const PackageEntry*> list;
  list.reserve(packages.size());
  for (const auto& pkg : packages) list.push_back(&pkg);
  if (!page.packages_sort_column) return list;
  const std::string& column = *page.packages_sort_column;
  const bool reverse = page.packages_sort_reverse;
  auto sort_by = [&](auto key) {
    std::stable_sort(list.begin(), list.end(), [&](const PackageEntry* a, const PackageEntry* b) {
      // Reverse swaps the operands instead of turning the list round, so equal keys keep the
      // parser's order both ways: sizes 5, 5, 9 become 9, then the first 5, then the second.
      return reverse ? key(*b) < key(*a) : key(*a) < key(*b);
    });
  };
  if (column == "name") {
    // Lower-cased once per entry, not once per comparison.
    std::unordered_map<const PackageEntry*, std::string> lowered;
    for (const PackageEntry* pkg : list) lowered.emplace(pkg, to_lower_ascii(pkg->package_name));
    // The explicit reference return type matters: a deduced one would copy the string twice per
    // comparison.
    sort_by([&](const PackageEntry& pkg) -> const std::string& { return lowered.at(&pkg); });
  } else if (column == "size") {
    // Compares size_bytes, not the size text, under which "10 MB" would come before "9 kB".
    sort_by([](const PackageEntry& pkg) { return pkg.size_bytes; });
  } else if (column == "status") {
    sort_by(stage_rank);
  } else if (column == "downloaded") {
    // Set flags rank 0, so ascending order puts the finished ones on top.
    sort_by([](const PackageEntry& pkg) { return pkg.flags.downloaded ? 0 : 1; });
  } else if (column == "unpacked") {
    sort_by([](const PackageEntry& pkg) { return pkg.flags.unpacked ? 0 : 1; });
  } else if (column == "configured") {
    sort_by([](const PackageEntry& pkg) { return pkg.flags.configured ? 0 : 1; });
  }
  // A column key that matches no branch leaves the parser's order.
  return list;
}

void update_packages_table(PackagesTab& page, bool force_full_update) {
  try {
    SystemUpdater* updater = page.window.system_updater();
    if (!updater || page.packages_tree.empty()) return;
    SystemUpdateParser& parser = updater->system_update_parser();
    const std::vector<PackageEntry>& packages = parser.packages_table();
    // An empty parser list leaves the rows as they are; emptying the table is clear_update_table's
    // job.
    if (packages.empty()) return;

    // Sorted before the row limit applies, so a rebuild starts with the entries that belong at the
    // top.
    const std::vector<const PackageEntry*> list = _apply_packages_sort(page, packages);
    bool full = force_full_update;
    if (!page._packages_table_cache) {
      page._packages_table_cache.emplace();
      page._packages_table_items.clear();
      page._packages_table_order.clear();
      full = true;
    } else if (page._packages_table_cache->empty() && list.size() > PACKAGES_FULL_REFRESH_THRESHOLD) {
      full = true;
    }
    auto& cache = *page._packages_table_cache;
    bool capped = false;

    if (full) {
      delete_all_rows(page);
      // The rest have no cached copy yet: the next refreshes add them.
      const std::vector<const PackageEntry*> first(list.begin(),
                                                   list.begin() + std::min(list.size(), PACKAGES_ROWS_PER_REFRESH));
      append_rows(page, first);
      for (const PackageEntry* pkg : first) cache[pkg->package_name] = *pkg;
      // Were the limit 100, a list of 250 would get 100 rows here, then 100 and 50 from the two
      // refreshes that follow, which find the cache filled and only add.
      capped = first.size() < list.size();
    } else {
      std::size_t known = 0;
      // Taken before the loop adds names. With 5 names cached and a list holding 4 of them plus 3
      // new ones, `known` ends at 4, not 5, so one package is gone.
      const std::size_t cached_before = cache.size();
      // Collected, then written with one Tcl call each: a pass over a long
      // upgrade may add or change thousands of rows.
      std::vector<const PackageEntry*> added, changed;
      for (const PackageEntry* pkg : list) {
        auto cached = cache.find(pkg->package_name);
        // Past the limit an entry keeps its old cached copy (or none), so a
        // later refresh still sees it as new or changed.
        const bool room = added.size() + changed.size() < PACKAGES_ROWS_PER_REFRESH;
        if (cached == cache.end()) {
          if (!room) {
            capped = true;
            continue;
          }
          added.push_back(pkg);
          cache.emplace(pkg->package_name, *pkg);
          continue;
        }
        // Counted before the limit is tested, or an entry that is merely postponed would look like
        // a vanished one.
        ++known;
        if (_package_changed(cached->second, *pkg)) {
          if (!room) {
            capped = true;
            continue;
          }
          // A cached name can lack a row; it is appended then, as rewrite_rows needs an id.
          if (page._packages_table_items.count(pkg->package_name))
            changed.push_back(pkg);
          else
            added.push_back(pkg);
          cached->second = *pkg;
        } else if (cached->second.status != pkg->status) {
          cached->second.status = pkg->status;  // the row shows no status of its own
        }
      }
      rewrite_rows(page, changed);
      append_rows(page, added);
      // Names are unique in both, so every cached name was seen unless fewer matched.
      if (known != cached_before) {
        // The keys are views of names owned by the parser's entries, which outlive this block.
        std::unordered_map<std::string_view, bool> listed;
        listed.reserve(list.size());
        for (const PackageEntry* pkg : list) listed.emplace(pkg->package_name, true);
        // Names are copied out first because remove_row erases from the very map being walked.
        std::vector<std::string> gone;
        for (const auto& [name, entry] : cache)
          if (!listed.count(name)) gone.push_back(name);
        for (const auto& name : gone) remove_row(page, name);
      }
      // Appended rows land at the bottom and a changed flag or size can move a row, so a chosen
      // sort is restored last. Without one, new rows simply stay at the end.
      if (page.packages_sort_column) put_rows_in_order(page, list);
    }
    // Counts the whole list, so the totals are right even while rows are still held back.
    show_statistics(page, packages);
    hand_over_pending_detail(page, parser);
    // What did not fit follows at once rather than a task period later (5 s
    // once the run has ended); the window's events run in between.
    if (capped) post_later(page.window, 1, [&page] { update_packages_table(page); });
  } catch (...) {
    // The next run of the task starts over.
  }
}

// A first click on "size" sorts ascending, a second descending, and a click on "name" then starts
// ascending again. The forced refresh rebuilds from the top in the new order.
void _sort_packages_table(PackagesTab& page, const std::string& column) {
  if (page.packages_sort_column == column) {
    page.packages_sort_reverse = !page.packages_sort_reverse;
  } else {
    page.packages_sort_column = column;
    page.packages_sort_reverse = false;
  }
  update_packages_table(page, true);
}

void create_update_process_subtab(PackagesTab& page) {
  const std::string frame = page.update_process_frame;
  page.packages_tree = frame + ".packages_tree";
  std::vector<std::string> columns = {"list"};
  for (const char* key : PACKAGES_TREE_COLUMNS) columns.emplace_back(key);
  tk_checked({"ttk::treeview", page.packages_tree, "-columns", tk_checked(columns), "-show", "headings"});
  for (std::size_t i = 0; i < std::size(PACKAGES_TREE_COLUMNS); ++i) {
    // An owned copy, captured by value, because the callback runs long after this loop; `page` is
    // captured by reference and must outlive the widgets.
    const std::string key = PACKAGES_TREE_COLUMNS[i];
    const std::string sort =
        page.window.add_callback([&page, key](const std::vector<std::string>&) { _sort_packages_table(page, key); });
    tk_checked({page.packages_tree, "heading", key, "-text", HEADINGS[i], "-command", sort});
  }
  const std::string vertical = frame + ".packages_vscroll";
  const std::string horizontal = frame + ".packages_hscroll";
  tk_checked({"ttk::scrollbar", vertical, "-orient", "vertical", "-command", page.packages_tree + " yview"});
  tk_checked({"ttk::scrollbar", horizontal, "-orient", "horizontal", "-command", page.packages_tree + " xview"});
  // The other half of the link: the scrollbars move the view, and the tree reports its position
  // back to them.
  tk_checked(
      {page.packages_tree, "configure", "-yscrollcommand", vertical + " set", "-xscrollcommand", horizontal + " set"});
  tk_checked({"grid", page.packages_tree, "-row", "0", "-column", "0", "-sticky", "nsew"});
  tk_checked({"grid", vertical, "-row", "0", "-column", "1", "-sticky", "ns"});
  tk_checked({"grid", horizontal, "-row", "1", "-column", "0", "-sticky", "ew"});
  // Only the tree's cell has weight, so it takes the extra space when the window grows.
  tk_checked({"grid", "rowconfigure", frame, "0", "-weight", "1"});
  tk_checked({"grid", "columnconfigure", frame, "0", "-weight", "1"});
  if (SizeManager* sizes = page.window.sizes())
    sizes->setup_tree(page.packages_tree, "packages_tree", true, false, true);

  page.packages_sort_column.reset();
  page.packages_sort_reverse = false;
  page.packages_stats_frame = frame + ".packages_stats_frame";
  tk_checked({"ttk::frame", page.packages_stats_frame});
  tk_checked({"grid", page.packages_stats_frame, "-row", "2", "-column", "0", "-columnspan", "2", "-sticky", "ew",
              "-padx", "5", "-pady", "5"});
  page.packages_stats_label = page.packages_stats_frame + ".packages_stats_label";
  tk_checked({"ttk::label", page.packages_stats_label, "-text", packages_stats_text({}), "-anchor", "w"});
  tk_checked({"pack", page.packages_stats_label, "-side", "left"});

  // A failed registration is logged and swallowed, since an exception leaving build() would stop
  // the whole window. Without an updater or a tab index the table gets no periodic refresh.
  try {
    TabUpdateManager* updates = page.window.tab_updates();
    const std::optional<int> index = page.window.tab_index_of(TAB_PACKAGES);
    if (updates && index)
      updates->register_update(
          "packages_table", [&page] { update_packages_table(page); }, 100, 2000, index, true);
  } catch (...) {
    universal_print("[WARNING] Не удалось зарегистрировать обновление таблицы пакетов: " +
                        error_text(std::current_exception()),
                    {"analysis", "WARNING", false});
  }
}

}  // namespace qvt
