/*
 * Checks the table that follows a package update, from the cell texts up to the live widget. One
 * test calls the text functions directly; the others open the application in a window, change the
 * parser's table, call update_packages_table by hand and read the rows back from Tk. Between
 * refreshes the tab keeps a cache of entries and a map from package name to row id, and much of
 * the checking is about these two staying in step with the rows. Checks inside the window are
 * gathered in ChildChecks and reach the test as an exit code.
 */
#include "gui/tabs/packages/update_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tk/tk_bridge.h"
#include "managers/system_updater.h"
#include "support/window/app_window.h"
#include "support/apt/apt_scenarios.h"
#include "support/window/layout_judge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

// The byte count defaults to 0 because the cells are made from the size text; a test that needs
// the count sets it itself.
PackageEntry entry(std::string name, std::string status, std::optional<std::string> size, PackageFlags flags,
                   long long bytes = 0) {
  return PackageEntry{std::move(name), std::move(status), std::move(size), bytes, flags};
}

TEST(PackagesUpdateTable, CellTextsAndStatistics) {
  struct Case {
    PackageEntry pkg;
    std::vector<std::string> cells;
  };
  // The first three flags stand for downloaded, unpacked and configured and fill the last three
  // cells. The stage text follows the furthest of them, so bash with two set reads as unpacked.
  // The fourth flag, set for old, changes no cell, and its stage stays at Скачивание. A missing
  // size, an empty one and UnKnown in mixed case all leave the size cell blank.
  const Case cases[] = {
      {entry("libc6", "UPDATE", "1329 KB", {true, true, true, false}), {"libc6", "1329 KB", "[OK] Настроен", "[OK]", "[OK]", "[OK]"}},
      {entry("bash", "UPDATE", std::nullopt, {true, true, false, false}), {"bash", "", "-> Распакован", "[OK]", "[OK]", ""}},
      {entry("zsh", "INSTALL", "UnKnown", {true, false, false, false}), {"zsh", "", "v Скачан", "[OK]", "", ""}},
      {entry("vim", "INSTALL", "", {}), {"vim", "", "Скачивание", "", "", ""}},
      {entry("old", "REMOVE", "5 MB", {false, false, false, true}), {"old", "5 MB", "Скачивание", "", "", ""}},
  };
  std::vector<PackageEntry> all;
  for (const auto& c : cases) {
    EXPECT_EQ(package_row_cells(c.pkg), c.cells) << c.pkg.package_name;
    all.push_back(c.pkg);
  }
  all.push_back(entry("gone", "AUTOREMOVE", std::nullopt, {true, true, true, false}));
  // Six entries are passed but four are counted, because REMOVE and AUTOREMOVE stay out of the
  // statistics. The entry gone has its first three flags set, so counting it by mistake would
  // raise all four numbers.
  EXPECT_EQ(packages_stats_text(all), "Информация: Всего пакетов: 4 | Скачано: 3 | Распаковано: 2 | Настроено: 1");
  EXPECT_EQ(packages_stats_text({}), "Информация: Всего пакетов: 0 | Скачано: 0 | Распаковано: 0 | Настроено: 0");

  PackageEntry a = entry("p", "UPDATE", "1 KB", {});
  PackageEntry b = a;
  b.status = "INSTALL";
  b.size_bytes = 99;
  // Neither value appears in a cell, so a difference in them gives no reason to rewrite the row.
  // The size text and the flags do appear.
  EXPECT_FALSE(_package_changed(a, b)) << "status and byte count alone";
  b.flags.unpacked = true;
  EXPECT_TRUE(_package_changed(a, b));
  // Starts again from a, so that the size text is the only difference and the flag set above
  // cannot hide a failure.
  b = a;
  b.size = "2 KB";
  EXPECT_TRUE(_package_changed(a, b));
}

// What the window's table shows while the parser's table changes.
struct UpdateTableView {
  Application& app;
  // Tk returns the children in display order, so the result also tells the order of the rows.
  // Splitting at whitespace relies on row ids that hold no blanks.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    std::istringstream in(tk_value({app.packages_tab->packages_tree, "children", ""}));
    for (std::string id; in >> id;) out.push_back(id);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& id : ids()) out.push_back(tk_value({app.packages_tab->packages_tree, "set", id, "name"}));
    return out;
  }
  // The row is found through the tab's own map of ids, so a stale map shows up here as well. A
  // package without an entry in the map makes at throw std::out_of_range; call this only for
  // packages that have a row.
  std::string cell(const std::string& name, const char* column) const {
    return tk_value({app.packages_tab->packages_tree, "set", app.packages_tab->_packages_table_items.at(name), column});
  }
  std::string stats() const { return tk_value({app.packages_tab->packages_stats_label, "cget", "-text"}); }
};

// Incremental refresh: the first refresh builds the rows, a flag change
// rewrites the one row under its id, a status change alone only moves the
// statistics, vanished packages lose their rows, an empty parser table leaves
// the rows; after the view reset 50 and 51 waiting entries end alike.
TEST(PackagesUpdateTable, RefreshFollowsTheParser) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    UpdateTableView view{app};
    // This is a reference to the updater's own parser, so what is added here is what the next
    // refresh reads.
    SystemUpdateParser& parser = app.system_updater()->system_update_parser();
    checks.expect(view.stats() == "Информация: Всего пакетов: 0 | Скачано: 0 | Распаковано: 0 | Настроено: 0",
                  "start statistics");
    checks.expect(app.tab_update_manager->has_task("packages_table"), "task registered");
    // Tk counts notebook tabs from 0, so index 2 is the third one.
    checks.expect(
        tk_value({app.packages_tab->packages_notebook, "tabs"}).find("update_process_frame") != std::string::npos &&
            tk_value({app.packages_tab->packages_notebook, "tab", "2", "-text"}) == "Процесс обновления",
        "third sub-tab");

    update_packages_table(*app.packages_tab);
    // The cache is still unset here, not just empty. After a view reset further down it exists and
    // is empty, so the two states must not be mixed up.
    checks.expect(!app.packages_tab->_packages_table_cache, "an empty parser table changes nothing");
    parser.add_package_to_table("libc6", "UPDATE", std::string("1329 KB"));
    update_packages_table(*app.packages_tab);
    checks.expect(
        view.names() == std::vector<std::string>{"libc6"} && app.packages_tab->_packages_table_cache->size() == 1,
        "first refresh with one entry");
    parser.add_package_to_table("bash", "UPDATE");
    parser.add_package_to_table("old", "REMOVE");
    update_packages_table(*app.packages_tab);
    // Taken once all three rows exist. Equal ids after later refreshes show that the rows were
    // rewritten in place and not deleted and built anew, which would give them new ids.
    const auto ids = view.ids();
    checks.expect(view.names() == std::vector<std::string>({"libc6", "bash", "old"}), "new rows at the end");
    checks.expect(view.stats() == "Информация: Всего пакетов: 2 | Скачано: 0 | Распаковано: 0 | Настроено: 0",
                  "REMOVE shown, not counted: " + view.stats());

    parser.update_package_flag("bash", PackageFlag::downloaded, true);
    parser.update_package_flag("bash", PackageFlag::unpacked, true);
    update_packages_table(*app.packages_tab);
    checks.expect(view.ids() == ids, "rows keep their ids");
    checks.expect(view.cell("bash", "status") == "-> Распакован" && view.cell("bash", "unpacked") == "[OK]",
                  "bash rewritten");
    // Adding a known name again changes its status without making a second row. Of the three
    // packages libc6 and old are now REMOVE, so bash alone is counted. The blank after the 1 in
    // the searched text keeps totals such as 10 from matching.
    parser.add_package_to_table("libc6", "REMOVE");
    update_packages_table(*app.packages_tab);
    checks.expect(view.ids() == ids && view.stats().find("Всего пакетов: 1 ") != std::string::npos,
                  "status change: statistics only: " + view.stats());

    parser.reset_parser_state();
    update_packages_table(*app.packages_tab);
    checks.expect(view.ids() == ids, "rows stay while the parser's table is empty");
    // As soon as the parser has an entry again, the rows are matched against it: bash stays, while
    // libc6 and old, left standing until now, have to go from the widget and from the cache.
    parser.add_package_to_table("bash", "UPDATE");
    update_packages_table(*app.packages_tab);
    checks.expect(
        view.names() == std::vector<std::string>{"bash"} && app.packages_tab->_packages_table_cache->size() == 1,
        "vanished rows removed");

    for (std::size_t count : {50u, 51u}) {
      // The expected names below hold this pass's entries only, so the reset must empty the
      // parser's table too. Otherwise bash in the first pass, or pkg50 in the second, would come
      // before the new rows.
      app._reset_system_update_ui();
      checks.expect(view.ids().empty() && app.packages_tab->_packages_table_cache->empty() &&
                        app.packages_tab->_packages_table_items.empty(),
                    "reset empties the table and caches");
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < count; ++i) {
        // The names count down, from pkg50 to pkg1 in the first pass, so rows sorted by name would
        // not pass for rows in the parser's order.
        expected.push_back("pkg" + std::to_string(count - i));
        parser.add_package_to_table(expected.back(), "INSTALL");
      }
      update_packages_table(*app.packages_tab);
      checks.expect(view.names() == expected, std::to_string(count) + " rows in the parser's order");
      checks.expect(app.packages_tab->_packages_table_cache->size() == count &&
                        app.packages_tab->_packages_table_items.size() == count,
                    std::to_string(count) + " cached");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Sorting by the headings (lower-cased names, size in bytes, stage rank),
// and a sorted table that has not changed is left alone: same rows, same
// selection, same scroll position; a change moves only what must move.
TEST(PackagesUpdateTable, SortingAndUnchangedSortedRefresh) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    UpdateTableView view{app};
    SystemUpdateParser& parser = app.system_updater()->system_update_parser();
    // The packages are added in an order that differs from all the sorted orders expected below,
    // so a click that does nothing cannot pass.
    parser.add_package_to_table("beta", "UPDATE", std::string("Unknown"));
    parser.add_package_to_table("Alpha", "UPDATE", std::string("2 KB"));
    parser.add_package_to_table("gamma", "INSTALL", std::string("1 KB"));
    parser.add_package_to_table("delta", "INSTALL", std::string("3 KB"));
    // Three packages get one flag each and beta gets none, which puts every package at a stage of
    // its own. For delta only the configured flag is set, and that alone must rank it first,
    // without the two earlier flags.
    parser.update_package_flag("gamma", PackageFlag::downloaded, true);
    parser.update_package_flag("delta", PackageFlag::configured, true);
    parser.update_package_flag("Alpha", PackageFlag::unpacked, true);
    update_packages_table(*app.packages_tab);
    // Reads the command bound to the heading and runs it, which has the effect of a click without
    // moving a pointer. The command is passed as a single word, so it has to be a plain command
    // name without arguments.
    auto click = [&](const char* column) {
      tcl_call({tk_value({app.packages_tab->packages_tree, "heading", column, "-command"})});
    };
    using Names = std::vector<std::string>;
    click("name");
    checks.expect(view.names() == Names({"Alpha", "beta", "delta", "gamma"}), "name ascending, case folded");
    click("name");
    checks.expect(view.names() == Names({"gamma", "delta", "beta", "Alpha"}) && app.packages_tab->packages_sort_reverse,
                  "second click descending");
    // The previous click left the order reversed. Choosing another column must start again in its
    // forward direction, which is why the reverse flag is checked along with the names.
    click("status");
    checks.expect(
        view.names() == Names({"delta", "Alpha", "gamma", "beta"}) && !app.packages_tab->packages_sort_reverse,
        "status: configured, unpacked, downloaded, waiting");
    // By bytes the order is 0 for beta, then 1 KB, 2 KB and 3 KB. The Unknown size takes part in
    // sorting as 0 although its cell is blank.
    click("size");
    checks.expect(view.names() == Names({"beta", "gamma", "Alpha", "delta"}), "size by bytes, Unknown as 0");
    checks.expect(view.cell("beta", "size").empty(), "Unknown shown empty");

    // Enough rows to scroll; select one, scroll, refresh without change.
    for (int i = 0; i < 200; ++i) parser.add_package_to_table("pkg" + std::to_string(1000 + i), "UPDATE", std::string("9 KB"));
    click("name");
    update_packages_table(*app.packages_tab);
    // Lets Tk lay out the new rows first; before that, the scroll position has no settled range to
    // refer to.
    tcl_call({"update"});
    const auto ids = view.ids();
    // A row from the middle of the 200 added ones is selected, and its id is kept to compare with
    // the selection after the refreshes.
    const std::string selected = app.packages_tab->_packages_table_items.at("pkg1150");
    tcl_call({app.packages_tab->packages_tree, "selection", "set", selected});
    tcl_call({app.packages_tab->packages_tree, "yview", "moveto", "0.5"});
    tcl_call({"update"});
    // Read back after the update because Tk reports the visible range as two fractions, which need
    // not begin at exactly 0.5. The later comparison is between two such texts.
    const std::string scrolled = tk_value({app.packages_tab->packages_tree, "yview"});
    // Nothing changes in the parser between these passes. Moving or rebuilding rows would disturb
    // the ids, the selection or the scroll position, which are compared next.
    for (int pass = 0; pass < 3; ++pass) update_packages_table(*app.packages_tab);
    tcl_call({"update"});
    checks.expect(view.ids() == ids, "same rows in the same order");
    checks.expect(tk_value({app.packages_tab->packages_tree, "selection"}) == selected, "selection kept");
    checks.expect(tk_value({app.packages_tab->packages_tree, "yview"}) == scrolled,
                  "scroll kept: " + tk_value({app.packages_tab->packages_tree, "yview"}));

    click("status");
    // Remembered before the change, to show that the row is moved under its old id and not removed
    // and inserted again.
    const std::string row = app.packages_tab->_packages_table_items.at("pkg1150");
    parser.update_package_flag("pkg1150", PackageFlag::configured, true);
    update_packages_table(*app.packages_tab);
    // Both packages are now configured, so the rank ties. The parser's order decides, and delta
    // was added before pkg1150.
    checks.expect(view.names().front() == "delta" && view.names()[1] == "pkg1150", "the configured row moved up");
    checks.expect(app.packages_tab->_packages_table_items.at("pkg1150") == row, "under its id");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A long upgrade reaches the table in slices of PACKAGES_ROWS_PER_REFRESH
// rows: every entry gets its row in the parser's (or the sorted) order, and a
// change past the limit is written by a later refresh, never lost.
TEST(PackagesUpdateTable, LongTablesFollowInSlices) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    UpdateTableView view{app};
    SystemUpdateParser& parser = app.system_updater()->system_update_parser();
    const std::size_t limit = PACKAGES_ROWS_PER_REFRESH;
    // One and a half slices, so the first refresh cannot finish and the second one must. If the
    // limit were 100, there would be 150 rows: 100 after the first refresh and the other 50 after
    // the second.
    const std::size_t total = limit + limit / 2;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < total; ++i) {
      char name[16];
      // Padding to five digits keeps the names equally long, so their alphabetical order is also
      // the order in which they are added.
      std::snprintf(name, sizeof name, "p%05zu", i);
      names.push_back(name);
      parser.add_package_to_table(name, "UPDATE");
    }
    update_packages_table(*app.packages_tab);
    checks.expect(view.ids().size() == limit, "first slice: " + std::to_string(view.ids().size()));
    update_packages_table(*app.packages_tab);
    checks.expect(view.names() == names && app.packages_tab->_packages_table_cache->size() == total,
                  "all rows, in order");

    // Goes through the map of row ids by way of cell, so it may be called only once every name has
    // its row.
    auto downloaded_rows = [&] {
      std::size_t n = 0;
      for (const auto& name : names) n += view.cell(name, "downloaded") == "[OK]";
      return n;
    };
    // All rows change at once, more than one refresh may write. An entry whose row was not reached
    // must still count as changed on the next refresh, so it must not be taken as up to date
    // before its row is written.
    for (const auto& name : names) parser.update_package_flag(name, PackageFlag::downloaded, true);
    update_packages_table(*app.packages_tab);
    checks.expect(downloaded_rows() == limit, "one slice rewritten: " + std::to_string(downloaded_rows()));
    update_packages_table(*app.packages_tab);
    checks.expect(downloaded_rows() == total, "the rest on the next refresh");

    // Sorted by stage: the configured second half first, each half in the parser's order.
    for (std::size_t i = total / 2; i < total; ++i) parser.update_package_flag(names[i], PackageFlag::configured, true);
    // Ties within a stage keep the parser's order. With 150 rows, numbers 75 to 149 come first and
    // 0 to 74 follow. The rows whose flag changed make up about three quarters of the limit, so
    // they fit into one slice.
    std::vector<std::string> sorted(names.begin() + static_cast<long>(total / 2), names.end());
    sorted.insert(sorted.end(), names.begin(), names.begin() + static_cast<long>(total / 2));
    // Called directly instead of through the heading. It comes after the flags were set, and the
    // refresh that follows has to deliver both the new order and the new cell texts.
    _sort_packages_table(*app.packages_tab, "status");
    update_packages_table(*app.packages_tab);
    checks.expect(view.names() == sorted, "sorted, every row");
    checks.expect(view.cell(names.back(), "status") == "[OK] Настроен", "the last row configured");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The parser's pending detail reaches the OS-update tab's detail line only
// while that tab is hidden; the sub-tab is not clipped at 1024x768.
TEST(PackagesUpdateTable, PendingDetailHandedOverOnlyWhileHidden) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  // Read ahead of the window part, which only replays the text line by line into the parser.
  const std::string recording = test::read_apt_recording("dist_upgrade.txt");
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    SystemUpdateParser& parser = app.system_updater()->system_update_parser();
    // The update lets Tk finish switching tabs, so the hidden or shown state is settled before a
    // refresh looks at it.
    auto select = [&](const std::string& tab) {
      tcl_call({app.notebook, "select", app.frame_of(tab)});
      tcl_call({"update"});
    };
    auto detail = [&] { return tk_value({app.os_update_tab->detail_label, "cget", "-text"}); };
    select(TAB_PACKAGES);
    // Also opens the sub-tab with the table, which is the one whose layout is judged at the end.
    tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->update_process_frame});
    std::istringstream in(recording);
    for (std::string line; std::getline(in, line);) parser.parse_line(line);
    checks.expect(parser._pending_detail_text().has_value(), "a detail is pending");
    // The fallback to an empty text keeps the test running when nothing is pending; the check
    // above has then already recorded the failure.
    const std::string pending = parser._pending_detail_text().value_or("");

    // The shown case has to be tested first, because a handover clears the pending text and would
    // leave nothing to compare. Here the refresh must neither write the label nor drop the detail.
    select(TAB_MAIN);
    update_packages_table(*app.packages_tab);
    checks.expect(parser._pending_detail_text() == pending && detail() != pending, "kept while the tab is shown");
    select(TAB_PACKAGES);
    update_packages_table(*app.packages_tab);
    // Both halves matter: the label has the text and the parser no longer holds it, so the same
    // detail is not handed over again by the next refresh.
    checks.expect(detail() == pending && !parser._pending_detail_text(), "moved while hidden: " + detail());

    // The window is made a little smaller than the 1024x768 screen and placed at its corner, so
    // that all of it is visible.
    tcl_call({"wm", "geometry", ".", "1000x600+0+0"});
    // Mapping a window takes effect some time after the request, so events are pumped until Tk
    // reports it as viewable. Judging the layout earlier could measure widgets that have no final
    // size yet.
    checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "shown");
    tcl_call({"update"});
    // Each problem found becomes a failed check with its own text, so one run reports them all; an
    // empty result adds nothing.
    for (const auto& problem : test::judge_layout(".")) checks.expect(false, problem);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
