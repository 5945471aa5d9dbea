/*
 * Drives the two package tables through real Tk widgets in a child process, first with records
 * handed in directly and then with lists read by the system's package tools. Loads and fills go on
 * over several turns of the event loop, so the steps pump events until the running or loading flag
 * drops before they read a finished table. Search text, group choice and cached records carry over
 * from one step to the next, so the steps depend on their order. Failures are gathered in the
 * child and reach the test through its exit code and output.
 */
#include "gui/tabs/packages/lists_tab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/machine/sandbox.h"
#include "support/machine/sandbox_apt.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::text_of;
using test::tk_value;

// What one of the two tables shows.
struct ListsTableView {
  // Tk path of the table. Nothing is cached here: each call asks the widget again, so one view can
  // be read before and after a redraw.
  std::string tree;
  // The empty item name stands for the root, whose children are the rows on display in their
  // order. Rows detached by a filter are not among them.
  std::vector<std::vector<std::string>> rows() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream ids(tk_value({tree, "children", ""}));
    for (std::string id; ids >> id;) {
      std::vector<std::string> cells;
      // The values come back as a Tcl list, in which a cell with spaces is quoted. Taking it apart
      // with llength and lindex keeps "500 MB" as one cell, where splitting at spaces would give
      // two.
      const std::string values = tk_value({tree, "item", id, "-values"});
      const std::string count = tk_value({"llength", values});
      for (int i = 0; i < std::stoi(count); ++i) cells.push_back(tk_value({"lindex", values, std::to_string(i)}));
      out.push_back(cells);
    }
    return out;
  }
  // The first column holds the name. A row without cells yields an empty string, so the result
  // keeps one entry per row.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& row : rows()) out.push_back(row.empty() ? "" : row[0]);
    return out;
  }
};


// Replaces the whole text of an entry. Inserting by script produces no key events, so the tests
// start the redraw themselves afterwards.
void type_into(const std::string& entry, const std::string& text) {
  tcl_call({entry, "delete", "0", "end"});
  tcl_call({entry, "insert", "end", text});
}

// Takes the group before the description, the reverse of their order in the record, because most
// rows here need a group and no description. Version and size are fixed.
PackageRecord rec(std::string name, std::string group, std::string description = "", std::string status = "") {
  return PackageRecord{std::move(name), "1.0", "1.0 KB", std::move(description), std::move(group), std::move(status)};
}

// Search, group filter and redraws over the caches, without any tool.
TEST(PackageListsTabThreads, FiltersAndRedraws) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    PackageListsTab& tab = *app.packages_tab->package_lists;
    ListsTableView installed{tab.installed_packages_tree}, available{tab.available_packages_tree};
    // Works because the call that begins a fill has set running, or has finished, by the time it
    // returns. If the flag were raised later, this wait could end before the fill began.
    auto filled = [&](TableFill& fill) { return test::pump_until([&] { return !fill.running; }); };

    checks.expect(installed.rows() == std::vector<std::vector<std::string>>{{"libreoffice", "7.x.x", "500 MB",
                                                                             "Офисный пакет", "Офис", "[Удалить]"}},
                  "installed sample row");
    // This table has a status column before the action, so status is cell 5 and action cell 6. In
    // the installed table cell 5 is the action.
    checks.expect(available.rows() == std::vector<std::vector<std::string>>{{"libreoffice", "7.x.x", "500 MB",
                                                                             "Офисный пакет", "Офис", "Не установлен",
                                                                             "[Установить]"}},
                  "available sample row");
    checks.expect(text_of(tab.available_stats_label) == "Всего доступно: 0 пакетов | Загружено: 0", "available stats");

    // Typing before the first load changes nothing.
    type_into(tab.installed_search_entry, "lib");
    on_installed_search(*app.packages_tab);
    checks.expect(installed.names() == std::vector<std::string>{"libreoffice"} &&
                      text_of(tab.installed_stats_label) == "Всего установлено: 0 пакетов",
                  "no cache, no redraw");

    // The field still holds "lib" from the step above, so this first fill is already filtered.
    // libfoo and libbar match by name, bash by "LIBraries" in its description; zsh has no match,
    // and neither does the Cyrillic ЛибОфис.
    _update_installed_packages_gui(*app.packages_tab, {rec("libfoo", "Системные"), rec("libbar", "Утилиты"),
                                                       rec("bash", "Системные", "shell with LIBraries"),
                                                       rec("zsh", "Системные"), rec("ЛибОфис", "Офис")});
    filled(tab.installed_fill);
    checks.expect(installed.names() == std::vector<std::string>({"libfoo", "libbar", "bash"}),
                  "search alone matches name or description");
    // Setting a combobox by script does not raise its selection event, so the next line generates
    // the event that a user's choice would cause.
    tcl_call({tab.installed_group_filter, "set", "Системные"});
    tcl_call({"event", "generate", tab.installed_group_filter, "<<ComboboxSelected>>"});
    filled(tab.installed_fill);
    // libbar matches the search but belongs to Утилиты, so two of the five records remain. The
    // label counts both the whole list and the shown part.
    checks.expect(installed.names() == std::vector<std::string>({"libfoo", "bash"}), "search and group");
    checks.expect(text_of(tab.installed_stats_label) == "Всего установлено: 5 пакетов | Отображается: 2",
                  "shown count: " + text_of(tab.installed_stats_label));
    // Lower-case "либ" has to find "ЛибОфис", which a comparison folding ASCII letters alone would
    // miss. The group goes back to Все without an event, so one handler call applies both changes.
    type_into(tab.installed_search_entry, "либ");
    tcl_call({tab.installed_group_filter, "set", "Все"});
    on_installed_search(*app.packages_tab);
    filled(tab.installed_fill);
    checks.expect(installed.names() == std::vector<std::string>{"ЛибОфис"}, "Cyrillic search ignores case");
    // The button is a sibling of the entry: cutting the path at its last dot turns ".a.b.entry"
    // into ".a.b.search_clear". Invoking it must redraw by itself, as no search handler is called
    // here.
    tcl_call({tab.installed_search_entry.substr(0, tab.installed_search_entry.rfind('.')) + ".search_clear", "invoke"});
    filled(tab.installed_fill);
    checks.expect(installed.rows().size() == 5 && text_of(tab.installed_stats_label) == "Всего установлено: 5 пакетов",
                  "X empties the field and redraws");

    // The available table 3 rows per pass; a redraw during the fill starts it over.
    tab.settings.fill_chunk = 3;
    tab.settings.fill_pass = {};
    std::vector<PackageRecord> offered;
    // The names stop at pkg9, so a search for "pkg1" has one match; a pkg10 would add a second.
    for (int i = 0; i < 10; ++i) offered.push_back(rec("pkg" + std::to_string(i), "Утилиты", "", "Не установлен"));
    offered.push_back(rec("science-x", "Наука", "emoji \xF0\x9F\x98\x80 here", "Установлен"));
    _update_available_packages_gui(*app.packages_tab, offered);
    // No events are pumped between the update and this check, so the first 3 of the 11 rows must
    // be added inside the call itself, with the fill still running for the rest.
    checks.expect(tab.available_fill.running && available.rows().size() == 3, "first batch at once");
    type_into(tab.available_search_entry, "pkg1");
    // Called while the earlier fill is unfinished. If that fill went on or its first batch stayed,
    // pkg0 and pkg2 would remain beside pkg1.
    _filter_available_packages(*app.packages_tab);
    filled(tab.available_fill);
    checks.expect(available.names() == std::vector<std::string>{"pkg1"}, "restarted fill: " + tk_value({"join", tk_value({tab.available_packages_tree, "children", ""})}));
    // A row hidden by a search comes back in its place and unselected.
    tcl_call({tab.available_packages_tree, "selection", "set", tk_value({tab.available_packages_tree, "children", ""})});
    // No filter call follows the emptied field: the redraw is left to the tab change. The handler
    // then runs twice without a wait between, so the second call meets whatever the first one
    // began.
    type_into(tab.available_search_entry, "");
    tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->available_packages_frame});
    on_packages_tab_changed(*app.packages_tab);
    on_packages_tab_changed(*app.packages_tab);
    filled(tab.available_fill);
    // pkg1 was on display before the other rows came back, so it must return between pkg0 and pkg2
    // and not stay in front of them.
    const auto names = available.names();
    checks.expect(names == std::vector<std::string>({"pkg0", "pkg1", "pkg2", "pkg3", "pkg4", "pkg5", "pkg6", "pkg7",
                                                     "pkg8", "pkg9", "science-x"}),
                  "switching twice shows each once, in the list's order");
    checks.expect(tk_value({tab.available_packages_tree, "selection"}).empty(), "nothing selected");
    // Saved while all 11 rows are on display. The group filter below hides science-x, and a list
    // of children taken after that would lack its id.
    const std::string earlier_rows = tk_value({tab.available_packages_tree, "children", ""});
    // The four-byte character is dropped while the spaces on both sides of it stay, hence the two
    // spaces in the expected cell.
    checks.expect(available.rows().back() == std::vector<std::string>{"science-x", "1.0", "1.0 KB", "emoji  here",
                                                                        "Наука", "Установлен", "[Обновить]"},
                  "cells without characters above U+FFFF, action by status");
    checks.expect(text_of(tab.available_stats_label) == "Всего доступно: 11 пакетов | Загружено: 11", "stats");
    tcl_call({tab.available_group_filter, "set", "Утилиты"});
    _filter_available_packages(*app.packages_tab);
    filled(tab.available_fill);
    checks.expect(available.rows().size() == 10, "science shows only under Все");

    // A changed list: its rows are made anew and the earlier ones, shown or
    // hidden (science-x), leave the widget, not only the table's view.
    _update_available_packages_status(*app.packages_tab, {"pkg3", "absent"}, "Установлен");
    filled(tab.available_fill);
    for (const auto& row : available.rows())
      if (row[0] == "pkg3") checks.expect(row[5] == "Установлен" && row[6] == "[Обновить]", "status updated");
    // Old rows wait in stale for their deletion, which can outlast the fill of the new ones, so
    // this is a wait of its own.
    checks.expect(test::pump_until([&] { return tab.available_fill.stale.empty(); }), "earlier rows deleted");
    // The tree's exists command also finds detached items, which children leaves out. The script
    // returns 1 at the first saved id still known to the widget, so 0 means that all 11 are gone.
    checks.expect(tk_value({"apply", "{t ids} {foreach i $ids {if {[$t exists $i]} {return 1}}; return 0}",
                            tab.available_packages_tree, earlier_rows}) == "0",
                  "no earlier row left among the tree's items: " + earlier_rows);
    _switch_to_installed_tab(*app.packages_tab);
    checks.expect(tk_value({app.packages_tab->packages_notebook, "index", "current"}) == "0",
                  "installed sub-tab selected");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The loads through the real dpkg-query and apt-cache in the sandbox; a
// wrapper before dpkg-query holds it while a gate file exists.
TEST(PackageListsTabThreads, LoadsFromTheRealTools) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  test::AptRepoSpec spec;
  // Two packages are offered and one is installed below, so the available list has to show both
  // statuses.
  for (const char* name : {"qvt-one", "qvt-two"}) {
    test::DebSpec deb;
    deb.package = name;
    spec.packages.push_back(deb);
  }
  std::string error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo", spec, &error)) << error;
  const fs::path wrappers = tmp / "bin";
  fs::create_directories(wrappers);
  {
    // The inner scope closes the stream before the script is run, so its text is completely
    // written and no writer holds the file open.
    std::ofstream w(wrappers / "dpkg-query");
    // The call is recorded before the wait, so a held query already counts as started. The
    // absolute path in exec keeps the script from finding itself again through PATH.
    w << "#!/bin/sh\necho call >> " << (tmp / "calls").string() << "\n"
      << "while [ -e " << (tmp / "hold").string() << " ]; do sleep 0.05; done\n"
      << "exec /usr/bin/dpkg-query \"$@\"\n";
  }
  // A file made by a stream has no execute permission, and without it the PATH lookup would pass
  // over the wrapper.
  fs::permissions(wrappers / "dpkg-query", fs::perms(0755));

  test::SandboxOptions options;
  // The directory is shared because the paths written into the wrapper, the repository and the
  // gate file must be the same inside the sandbox as here.
  options.share = {tmp.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "light";
  options.timeout = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        std::string why;
        if (!checks.expect(test::use_only_apt_repository(tmp / "repo", spec, &why), "apt source: " + why))
          return checks.exit_code();
        if (!checks.expect(test::run_subprocess({"apt-get", "install", "-y", "-q", "qvt-one"}).ok(), "qvt-one"))
          return checks.exit_code();
        // The wrapper's directory comes first, so a lookup of dpkg-query finds the script, while
        // other tools such as apt-cache still come from the system directories. It is set after
        // the installation above and before the window exists.
        const std::string path = wrappers.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", path.c_str(), 1);
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        auto logger = test::start_window_logger(tmp.path());
        Application app(test::window_options_in(tmp.path()));
        PackageListsTab& tab = *app.packages_tab->package_lists;
        ListsTableView installed{tab.installed_packages_tree}, available{tab.available_packages_tree};
        // Each start of the wrapper adds one line, so the number of newlines is the number of
        // queries. Before the first call the file does not exist and the count is 0.
        auto calls = [&] {
          std::ifstream in(tmp / "calls");
          return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
        };
        // Takes both flags by reference so that each turn of the loop reads their current values.
        // The rows are complete once the query has ended and the table fill after it has ended
        // too.
        auto loaded = [&](bool& loading, TableFill& fill) {
          return test::pump_until([&] { return !loading && !fill.running; });
        };
        // The wrapper looks only at whether the file exists, so creating it empty is enough.
        auto hold = [&] { std::ofstream(tmp / "hold").flush(); };
        auto release = [&] { fs::remove(tmp / "hold"); };

        // A query that hangs past the limit, then a retry that works.
        tab.settings.lists.installed_query = std::chrono::milliseconds(300);
        // The gate must be closed before the tab is selected, since the change of tab starts the
        // query and an open gate would let it finish within the 300 ms.
        hold();
        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->installed_packages_frame});
        on_packages_tab_changed(*app.packages_tab);
        // The loaded flag is set when the load starts, not when it succeeds, so it stays set
        // through the time-out below. The retry therefore goes through a refresh.
        checks.expect(app.packages_tab->_installed_loaded && tab._installed_packages_loading, "first change loads");
        checks.expect(text_of(tab.installed_stats_label) == "Загрузка списка пакетов..." && installed.rows().empty(),
                      "loading line, sample gone");
        loaded(tab._installed_packages_loading, tab.installed_fill);
        checks.expect(text_of(tab.installed_stats_label) == "Таймаут загрузки", "time-out: " + text_of(tab.installed_stats_label));
        checks.expect(test::pump_until([&] {
                        for (const auto& line : logger->get_analysis_buffer())
                          if (line.find("Таймаут при загрузке списка пакетов") != std::string::npos) return true;
                        return false;
                      }),
                      "time-out logged");
        // The gate is still closed, so the next query hangs as well. The longer limit keeps it
        // alive until release.
        tab.settings.lists.installed_query = std::chrono::seconds(60);

        // A second refresh and a search during the load.
        const int before = calls();
        refresh_installed_packages(*app.packages_tab);
        // Waiting for the recorded call makes sure that the query runs and is held at the gate, so
        // the second refresh and the search really fall within the load.
        checks.expect(test::pump_until([&] { return calls() == before + 1; }), "query started");
        refresh_installed_packages(*app.packages_tab);
        type_into(tab.installed_search_entry, "qvt");
        on_installed_search(*app.packages_tab);
        release();
        loaded(tab._installed_packages_loading, tab.installed_fill);
        // A second query would have made the count before + 2.
        checks.expect(calls() == before + 1, "the second refresh was ignored");
        checks.expect(installed.names() == std::vector<std::string>{"qvt-one"}, "search kept, each once");
        // dpkg's installed packages, without those it only remembers.
        const auto all = test::run_subprocess({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}\\n"});
        std::istringstream states(all.out);
        int count = 0;
        // The expected total is counted from dpkg-query called by its absolute path, which
        // bypasses the wrapper and leaves the call count alone. Packages whose configuration files
        // alone remain are not counted as installed.
        for (std::string state; std::getline(states, state);) count += state != "config-files" && state != "not-installed";
        checks.expect(text_of(tab.installed_stats_label) ==
                          "Всего установлено: " + std::to_string(count) + " пакетов | Отображается: 1",
                      "retry works: " + text_of(tab.installed_stats_label));

        // The available list, typed into while it loads, then shown twice.
        type_into(tab.available_search_entry, "qvt-");
        load_available_packages(*app.packages_tab);
        // Filtering during the load must neither disturb it nor lose the text: the rows that
        // arrive later are still narrowed to "qvt-".
        _filter_available_packages(*app.packages_tab);
        loaded(tab._available_packages_loading, tab.available_fill);
        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->available_packages_frame});
        on_packages_tab_changed(*app.packages_tab);
        on_packages_tab_changed(*app.packages_tab);
        loaded(tab._available_packages_loading, tab.available_fill);
        // Two rows are expected although the list was filtered once and shown twice; a repeated
        // fill that added to the old rows would give more.
        const auto rows = available.rows();
        checks.expect(rows.size() == 2 && rows[0][0] == "qvt-one" && rows[0][5] == "Установлен" &&
                          rows[1][0] == "qvt-two" && rows[1][5] == "Не установлен",
                      "statuses follow dpkg, each once: " + std::to_string(rows.size()));
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
