// The repositories tab on a real window over test list files: the rows and
// statistics a load gives, the start-up load, the buttons and table while an
// operation runs, and the layout at 1024x768.
#include "gui/tabs/repos/tab.h"

#include <gtest/gtest.h>

#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/repos/dialogs.h"
#include "gui/tabs/repos/menu.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/layout_judge.h"
#include "support/window/repos_window.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::colour_of;
using test::text_of;
using test::tk_value;

// Without list files every number is 0; the fixture gives its four entries in
// file order, files in name order, with their status, tags and records.
TEST(ReposTab, LoadShowsEveryEntryInFileOrder) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // The checks run inside with_window and report to ChildChecks instead of gtest; the test itself
  // judges only the exit code at the end and prints result.all() when that is not 0.
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    test::TestLists lists(dir.path() / "machine");
    Application app(test::repos_window_options(dir.path(), lists));
    auto tab = app.repos_tab;
    // The rest of the lambda dereferences the tab, so a null one ends the checks here.
    if (!checks.expect(tab != nullptr, "tab built")) return;
    checks.expect(test::repo_rows(app).empty(), "empty until loaded");
    // The text asks the user to press "Load repositories" to begin; it must stand until a load has
    // run.
    checks.expect(text_of(tab->repos_status_label) == "Нажмите 'Загрузить репозитории' для начала", "first status");

    // Loading with no list files yet is a normal load: the prompt gives way to a status of zeros,
    // which tells "nothing found" from "not loaded".
    load_repositories(*app.repos_tab);
    checks.expect(test::repo_rows(app).empty(), "no files, no rows");
    checks.expect(text_of(tab->repos_status_label) == "Загружено: 0 (активных: 0, отключенных: 0), файлов: 0",
                  "zeros: " + text_of(tab->repos_status_label));
    // The colour of this label follows the count: green at 0 here, red once the fixture brings one
    // disabled entry.
    checks.expect(colour_of(tab->repos_disabled_label) == "green", "no disabled: green");

    // The files appear only after the first load, so the second load on the same tab has to read
    // the disk again and replace the zeros.
    test::write_fixture_lists(lists);
    load_repositories(*app.repos_tab);
    const auto rows = test::repo_rows(app);
    struct Row {
      const char* status;
      const char* type;
      const char* uri;
      const char* distribution;
      const char* components;
      const char* file;
      const char* tag;
    };
    // The three sources.list entries come before a.list although "a.list" sorts first by name. The
    // deb and deb-src lines of one address stay separate rows, and several components share one
    // cell, parted by a space.
    const Row expected[] = {
        {"Активен", "deb", "http://mirror.example/astra", "1.8_x86-64", "main contrib", "sources.list", "active"},
        {"Активен", "deb-src", "http://mirror.example/astra", "1.8_x86-64", "main", "sources.list", "active"},
        {"Отключен", "deb", "http://old.example/astra", "1.7_x86-64", "main", "sources.list", "disabled"},
        {"Активен", "deb", "http://a.example/repo", "stable", "main", "a.list", "active"},
    };
    // The loop and the metadata checks below index rows 0 to 3, so any other number of rows has to
    // stop here.
    if (!checks.expect(rows.size() == 4, "four rows: " + std::to_string(rows.size()))) return;
    for (std::size_t i = 0; i < 4; ++i) {
      const Row& e = expected[i];
      // The whole value list serves only the failure message; the cells are compared one by one
      // through their column names.
      const std::string shown = tk_value({app.repos_tab->tree, "item", rows[i], "-values"});
      checks.expect(test::repo_cell(app, rows[i], "status") == e.status && test::repo_cell(app, rows[i], "type") == e.type &&
                        test::repo_cell(app, rows[i], "uri") == e.uri &&
                        test::repo_cell(app, rows[i], "distribution") == e.distribution &&
                        test::repo_cell(app, rows[i], "components") == e.components &&
                        test::repo_cell(app, rows[i], "file") == e.file,
                    "row " + std::to_string(i) + ": " + shown);
      // The full tag list is compared, so a row carrying a second tag fails too.
      checks.expect(tk_value({app.repos_tab->tree, "item", rows[i], "-tags"}) == e.tag,
                    "tag of row " + std::to_string(i));
    }
    // Rows carry only a tag name and the colour belongs to the tag, so both checks together prove
    // what colour a row is drawn in.
    checks.expect(tk_value({app.repos_tab->tree, "tag", "configure", "active", "-foreground"}) == "green" &&
                      tk_value({app.repos_tab->tree, "tag", "configure", "disabled", "-foreground"}) == "red",
                  "green and red");
    // Metadata is keyed by the table's item id. The raw line keeps its leading "# ", while the
    // cells of the same row show the entry parsed without it.
    checks.expect(tab->_repo_metadata.at(rows[2]).original_line == "# deb http://old.example/astra 1.7_x86-64 main",
                  "disabled line: " + tab->_repo_metadata.at(rows[2]).original_line);
    checks.expect(tab->_repo_metadata.at(rows[3]).source_path == lists.dropin("a.list").string(), "source path");
    // Four entries split into 3 active and 1 disabled; files are counted once each, so
    // sources.list with three entries and a.list with one give 2.
    checks.expect(text_of(tab->repos_status_label) == "Загружено: 4 (активных: 3, отключенных: 1), файлов: 2" &&
                      colour_of(tab->repos_status_label) == "green",
                  "status: " + text_of(tab->repos_status_label));
    checks.expect(text_of(tab->repos_total_label) == "4" && text_of(tab->repos_active_label) == "3" &&
                      text_of(tab->repos_disabled_label) == "1" && colour_of(tab->repos_disabled_label) == "red",
                  "counts");
    checks.expect(tk_value({app.repos_tab->load_repos_button, "cget", "-state"}) == "normal", "button back");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The table fills by itself once the window has been shown.
TEST(ReposTab, StartUpLoadFillsTheTableAfterTheShow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    test::TestLists lists(dir.path() / "machine");
    test::write_fixture_lists(lists);
    Application app(test::repos_window_options(dir.path(), lists));
    // Building the window must not load anything yet; the rows may come only while events are
    // being processed.
    checks.expect(test::repo_rows(app).empty(), "empty before the show");
    // No load is called here: pumping events has to bring the four rows by itself.
    checks.expect(test::pump_until([&] { return test::repo_rows(app).size() == 4; }), "loaded after the show");
    checks.expect(tk_value({"winfo", "ismapped", "."}) == "1", "the window was shown first");
    // A second start-up load finds rows and leaves them.
    const auto rows = test::repo_rows(app);
    // The comparison is on item ids, not on cell texts, so a table that was emptied and refilled
    // with the same entries under new ids would fail.
    _auto_load_repositories(*app.repos_tab);
    checks.expect(test::repo_rows(app) == rows, "rows kept");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// While an install runs, the four buttons are grey and the table's right and
// double click do nothing; at idle all works again. The SMB tools' hold
// reaches the same four buttons.
TEST(ReposTab, BusyStateHoldsTheButtonsAndTheTable) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    test::TestLists lists(dir.path() / "machine");
    test::write_fixture_lists(lists);
    Application app(test::repos_window_options(dir.path(), lists));
    test::RecordedBoxes boxes;
    boxes.install(app);
    load_repositories(*app.repos_tab);
    // A Tk table gives coordinates only for rows in view, so the tab has to be showing before
    // row_point is asked for the click position.
    checks.expect(test::show_repos_tab(app), "shown");
    const auto rows = test::repo_rows(app);
    tcl_call({app.repos_tab->tree, "selection", "set", rows[0]});
    const auto [x, y] = test::row_point(app, rows[0]);
    const std::string buttons[] = {app.repos_tab->load_repos_button, app.repos_tab->check_repos_button2,
                                   app.repos_tab->auto_check_repos_button, app.repos_tab->update_repos_button};
    // States are read afresh at each call, and each one is followed by a space, which is why the
    // expected strings end in one.
    auto states = [&] {
      std::string out;
      for (const auto& b : buttons) out += tk_value({b, "cget", "-state"}) + " ";
      return out;
    };
    // The tab frame must be exactly two levels above each button; adding or removing a container
    // between them breaks this check.
    for (const auto& b : buttons)
      checks.expect(tk_value({"winfo", "parent", tk_value({"winfo", "parent", b})}) == app.frame_of(TAB_REPOS),
                    "a button of the tab: " + b);

    set_process_state(ProcessState::installing);
    checks.expect(states() == "disabled disabled disabled disabled ", "grey: " + states());
    test::fire_binding(app.repos_tab->tree, "<Button-3>", x, y);
    test::fire_binding(app.repos_tab->tree, "<Double-1>", x, y);
    checks.expect(app._current_context_menu.empty(), "no menu");
    checks.expect(test::find_toplevel("Редактирование репозитория").empty(), "no dialog");

    // The same events at the same point must now open both the menu and the dialog, which shows
    // that the earlier silence came from the busy state and not from a missed click.
    set_process_state(ProcessState::idle);
    checks.expect(states() == "normal normal normal normal ", "back: " + states());
    checks.expect(test::fire_binding(app.repos_tab->tree, "<Button-3>", x, y) && !app._current_context_menu.empty(),
                  "menu at idle");
    // A posted menu can hold the input grab, so it is taken down before the double click.
    tcl_call({app._current_context_menu, "unpost"});
    checks.expect(test::fire_binding(app.repos_tab->tree, "<Double-1>", x, y) &&
                      !test::find_toplevel("Редактирование репозитория").empty(),
                  "dialog at idle");

    // The process state is still idle here, so this grey comes from the hold alone.
    app._set_repos_controls_state(false);
    checks.expect(states() == "disabled disabled disabled disabled ", "held: " + states());
    // A load meanwhile keeps the hold.
    load_repositories(*app.repos_tab);
    // A finished load leaves its own button enabled when nothing holds it; under a hold it must
    // not do so.
    checks.expect(states() == "disabled disabled disabled disabled ", "still held: " + states());
    app._set_repos_controls_state(true);
    checks.expect(states() == "normal normal normal normal ", "released: " + states());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// At 1024x768 the tab and both dialogs show every text whole.
TEST(ReposTab, LayoutAt1024x768) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    test::TestLists lists(dir.path() / "machine");
    test::write_fixture_lists(lists);
    Application app(test::repos_window_options(dir.path(), lists));
    // Loading first puts real entries and counts on the tab, so the layout is judged with data and
    // not with the start prompt.
    load_repositories(*app.repos_tab);
    // The window takes up the whole test screen. Tk works out sizes while handling events, hence
    // the update before anything is measured.
    tcl_call({"wm", "geometry", ".", "1024x768+0+0"});
    checks.expect(test::show_repos_tab(app), "shown");
    tcl_call({"update"});
    // Each problem is recorded as its own failed check, so one run lists them all.
    for (const auto& problem : test::judge_layout(".")) checks.expect(false, "tab: " + problem);

    const auto rows = test::repo_rows(app);
    show_repo_details_from_menu(*app.repos_tab, rows[0]);
    const std::string edit = test::find_toplevel("Редактирование репозитория");
    show_add_repo_dialog(*app.repos_tab);
    const std::string add = test::find_toplevel("Добавить репозиторий");
    for (const auto& dialog : {edit, add}) {
      // An empty path means no window with that title was found; the queries below need a real
      // one, so this dialog is skipped and the other is still judged.
      if (!checks.expect(!dialog.empty(), "dialog open")) continue;
      checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", dialog}) == "1"; }), "viewable");
      tcl_call({"update"});
      // The user cannot enlarge a fixed dialog to uncover cut-off text, so its own size has to fit
      // everything.
      checks.expect(tk_value({"wm", "resizable", dialog}) == "0 0", "fixed size");
      for (const auto& problem : test::judge_layout(dialog)) checks.expect(false, dialog + ": " + problem);
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
