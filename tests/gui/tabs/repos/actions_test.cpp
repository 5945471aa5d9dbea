// What the repositories tab does to its rows, on a real window over test list
// files: enable, disable and delete through the list model, moves and the
// order they save, and the restore of the first-run snapshot.
#include "gui/tabs/repos/actions.h"

#include <gtest/gtest.h>

#include "gui/application/application.h"
#include "gui/tabs/repos/menu.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/repos_window.h"
#include "support/files/temp_dir.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TestLists;
using test::tk_value;

// Both status helpers ask the live Tk label for its options, so the checks see what the window
// shows and not a value kept on the C++ side.
std::string status_of(Application& app) { return tk_value({app.repos_tab->repos_status_label, "cget", "-text"}); }
std::string status_colour(Application& app) {
  return tk_value({app.repos_tab->repos_status_label, "cget", "-foreground"});
}

// The menu of one row, opened by its right click.
std::string menu_of(Application& app, const std::string& row) {
  // "selection set" replaces any earlier selection, so the menu is opened with this one row
  // selected. The same x and y fill both coordinate pairs of the event.
  tcl_call({app.repos_tab->tree, "selection", "set", row});
  const auto [x, y] = test::row_point(app, row);
  show_repo_context_menu(*app.repos_tab, TkEvent{app.repos_tab->tree, x, y, x, y});
  return app._current_context_menu;
}

// Disabling from the menu rewrites the file (enabled entries first, then
// "# deb" lines, comments last) and reloads the table. Two identical lines
// are toggled and deleted together. Deleting asks with the number of rows.
TEST(ReposActions, ToggleAndDeleteRewriteTheFiles) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // Checks inside the lambda go through ChildChecks, not gtest macros. They reach the test only as
  // the exit code compared after the window is done, with the collected output as the failure
  // text.
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    TestLists lists(dir.path() / "machine");
    test::write_fixture_lists(lists);
    Application app(test::repos_window_options(dir.path(), lists));
    checks.expect(test::show_repos_tab(app), "shown");
    test::RecordedBoxes boxes;
    boxes.install(app);
    load_repositories(*app.repos_tab);

    // Row 0 is the enabled "deb" line of the mirror. The entry is found by its Russian label, so
    // renaming the menu text breaks this step.
    checks.expect(test::invoke_menu_entry(menu_of(app, test::repo_rows(app)[0]), "Отключить репозиторий"), "menu");
    // deb-src is now the only enabled entry, so it moves to the top. The line just disabled stays
    // ahead of the old.example one, which shows that disabled entries keep their relative order.
    checks.expect(TestLists::read(lists.main()) ==
                      "deb-src http://mirror.example/astra 1.8_x86-64 main\n"
                      "# deb http://mirror.example/astra 1.8_x86-64 main contrib\n"
                      "# deb http://old.example/astra 1.7_x86-64 main\n"
                      "# Основной репозиторий\n"
                      "# Исходники\n",
                  "rewritten: " + TestLists::read(lists.main()));
    checks.expect(TestLists::read(lists.dropin("a.list")) == test::FIXTURE_A_LIST, "a.list untouched");
    checks.expect(status_of(app) == "Репозиторий отключен" && status_colour(app) == "green", "status");
    // Row ids are fetched again after each action that reloads the table. Here index 0 has become
    // deb-src and index 1 the disabled mirror line, the reverse of the order before the toggle.
    auto rows = test::repo_rows(app);
    checks.expect(test::repo_cell(app, rows[0], "type") == "deb-src" && test::repo_cell(app, rows[1], "status") == "Отключен",
                  "reloaded in the file's new order");
    // The tab reports into the log widget of the OS update tab. "end-1c" leaves out the newline
    // that a Tk text widget keeps at its end.
    checks.expect(
        tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}).find("[REPOS] Репозиторий отключен") !=
            std::string::npos,
        "small log");

    // Three rows of two files: the question counts them; "no" changes nothing.
    const std::string main_before = TestLists::read(lists.main());
    // Rows 0 and 1 come from sources.list and row 3 from a.list, so only row 2, the disabled
    // old.example entry, is left out. Tcl's own "list" joins the ids into the single argument that
    // "selection set" takes.
    tcl_call({app.repos_tab->tree, "selection", "set", tk_value({"list", rows[0], rows[1], rows[3]})});
    // One "no" is queued for the next question. The second delete below queues nothing and is
    // expected to go through, so a further "no" would have to be set again.
    boxes.answers = {"no"};
    delete_repositories(*app.repos_tab, test::tcl_list(tk_value({app.repos_tab->tree, "selection"})));
    checks.expect(boxes.last() ==
                      "Подтверждение: Удалить 3 записей репозиториев из файлов APT?\n\nЭто действие нельзя отменить.",
                  "asked: " + boxes.last());
    checks.expect(TestLists::read(lists.main()) == main_before && test::repo_rows(app).size() == 4, "kept");
    // The same selection is read a second time, which works only because a refused delete leaves
    // both the table and its selection as they were.
    delete_repositories(*app.repos_tab, test::tcl_list(tk_value({app.repos_tab->tree, "selection"})));
    checks.expect(status_of(app) == "Удалено репозиториев: 3", "deleted: " + status_of(app));
    // Comment lines are not entries, so they outlive the deletion of the rows around them.
    checks.expect(TestLists::read(lists.main()) ==
                      "# deb http://old.example/astra 1.7_x86-64 main\n# Основной репозиторий\n# Исходники\n",
                  "sources.list: " + TestLists::read(lists.main()));
    checks.expect(TestLists::read(lists.dropin("a.list")).empty(), "a.list emptied");

    // Two identical lines act together.
    TestLists::write(lists.main(),
                     "deb http://dup.example/ x main\ndeb http://dup.example/ x main\ndeb http://other.example/ y main\n");
    load_repositories(*app.repos_tab);
    rows = test::repo_rows(app);
    // A single row id is passed, yet the status must say 2, because the entry is matched by its
    // content and both dup lines fit. The file then starts with other.example, the only entry
    // still enabled.
    toggle_repositories(*app.repos_tab, {rows[0]}, false);
    checks.expect(status_of(app) == "Репозиториев отключены: 2", "both toggled: " + status_of(app));
    checks.expect(TestLists::read(lists.main()) == "deb http://other.example/ y main\n# deb http://dup.example/ x main\n"
                                                    "# deb http://dup.example/ x main\n",
                  "both disabled");
    rows = test::repo_rows(app);
    // After the reload the rows are other, dup, dup, so index 1 is the first dup. The single-row
    // call has to reach its twin as well and use the plural status.
    toggle_repository(*app.repos_tab, rows[1], true);
    checks.expect(status_of(app) == "Репозиториев включены: 2", "both enabled: " + status_of(app));
    rows = test::repo_rows(app);  // other, dup, dup
    delete_repositories(*app.repos_tab, {rows[2]});
    // The two counts differ on purpose: the question counts the rows handed in (1), while the
    // final status counts the lines taken out of the file (2).
    checks.expect(boxes.last().starts_with("Подтверждение: Удалить 1 записей"), "one key asked");
    checks.expect(TestLists::read(lists.main()) == "deb http://other.example/ y main\n", "both deleted");
    checks.expect(status_of(app) == "Удалено репозиториев: 2", "two removed");

    // A row whose entry is gone from its file.
    TestLists::write(lists.main(), "");
    // The file was emptied without a reload, so the table still shows the other.example row and
    // its id is valid, but no line matches it.
    toggle_repositories(*app.repos_tab, {test::repo_rows(app)[0]}, false);
    checks.expect(status_of(app) == "Репозитории не найдены" && status_colour(app) == "red", "none found");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// One move on a freshly loaded table. An empty a_list means that the file does not exist, and an
// empty reloaded skips the last reload and its check.
struct MoveCase {
  const char* name;
  std::string main_list, a_list;
  std::string appended_to_main;  // written outside the program after the load
  std::string a_list_replaced;   // a.list's bytes after the load, when not empty
  // Zero-based positions in the loaded table. They are turned into row ids inside the loop, since
  // the ids exist only after the load.
  std::vector<int> rows;
  const char* direction;
  std::vector<std::string> uris;      // the table afterwards
  std::string main_after;             // empty: as it was (with the appended line)
  std::string status, colour;
  std::vector<std::string> reloaded;  // the table after a fresh load
};

const std::string FIX_MAIN = test::FIXTURE_MAIN_LIST;
const std::string FIX_A = test::FIXTURE_A_LIST;
// Each of these is a whole line with its newline, so a sum such as TWO + THREE + ONE is a complete
// file and its order reads straight from the expression.
const std::string ONE = "deb http://one.example/ s main\n";
const std::string TWO = "deb http://two.example/ s main\n";
const std::string THREE = "deb http://three.example/ s main\n";
const std::string LATE = "deb http://late.example/ s main\n";
// The fixture's deb and deb-src entries share this address, so it stands twice in the expected
// tables, and a swap of those two rows would not show there.
const std::string MIRROR = "http://mirror.example/astra";
const std::string OLD = "http://old.example/astra";
const std::string A = "http://a.example/repo";

// Moves: a block of one file moves one place and is saved (a line added
// outside the program meanwhile stays); rows of two files do not move; a
// disabled entry moved above an enabled one changes the table only (the file
// keeps enabled entries first); a.list's row moved past sources.list's last
// changes no file; a file that stopped being UTF-8 is never rewritten.
TEST(ReposActions, MovesSaveTheTableOrder) {
  QVT_XVFB_OR_SKIP(display);
  // In "block up", rows 1 and 2 pass row 0, so one, two, three becomes two, three, one. LATE has
  // no row yet, so it stays last in the file and shows up only after the reload. In "first row up"
  // nothing can move, so the status is still the one left by the load.
  const std::vector<MoveCase> cases = {
      {"block up", ONE + TWO + THREE, "", LATE, "", {1, 2}, "up",
       {"http://two.example/", "http://three.example/", "http://one.example/"}, TWO + THREE + ONE + LATE,
       "Перемещено 2 репозиториев выше", "green",
       {"http://two.example/", "http://three.example/", "http://one.example/", "http://late.example/"}},
      {"block down", ONE + TWO + THREE, "", "", "", {0, 1}, "down",
       {"http://three.example/", "http://one.example/", "http://two.example/"}, THREE + ONE + TWO,
       "Перемещено 2 репозиториев ниже", "green",
       {"http://three.example/", "http://one.example/", "http://two.example/"}},
      {"two files", FIX_MAIN, FIX_A, "", "", {2, 3}, "down", {MIRROR, MIRROR, OLD, A}, "",
       "Перемещение: выберите строки из одного файла", "orange", {MIRROR, MIRROR, OLD, A}},
      {"disabled above enabled", ONE + "# deb http://off.example/ s main\n", "", "", "", {1}, "up",
       {"http://off.example/", "http://one.example/"}, "", "Репозиторий перемещён выше", "green",
       {"http://one.example/", "http://off.example/"}},
      {"past the main list", FIX_MAIN, FIX_A, "", "", {3}, "up", {MIRROR, MIRROR, A, OLD}, "",
       "Репозиторий перемещён выше", "green", {MIRROR, MIRROR, OLD, A}},
      {"not UTF-8 any more", ONE, "deb http://a1.example/ s main\ndeb http://a2.example/ s main\n", "",
       "deb http://a1.example/ s main\ndeb http://a2.example/ s main\n# \xff\xfe\n", {2}, "up",
       {"http://one.example/", "http://a2.example/", "http://a1.example/"}, "", "Репозиторий перемещён выше", "green",
       {}},
      {"first row up", ONE + TWO, "", "", "", {0}, "up", {"http://one.example/", "http://two.example/"}, "",
       "Загружено: 2 (активных: 2, отключенных: 0), файлов: 1", "green",
       {"http://one.example/", "http://two.example/"}},
  };
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    TestLists lists(dir.path() / "machine");
    Application app(test::repos_window_options(dir.path(), lists));
    // All cases share one window, so each must write its own lists and load them first. Otherwise
    // the rows and status of the case before would leak into its checks.
    for (const auto& c : cases) {
      TestLists::write(lists.main(), c.main_list);
      // Clears the a.list of the case before; fs::remove just returns false when there is no such
      // file.
      fs::remove(lists.dropin("a.list"));
      if (!c.a_list.empty()) TestLists::write(lists.dropin("a.list"), c.a_list);
      load_repositories(*app.repos_tab);
      // The outside edits must come after the load and before the move, so that the save meets a
      // file that differs from what the table was built from.
      if (!c.appended_to_main.empty()) TestLists::write(lists.main(), c.main_list + c.appended_to_main);
      if (!c.a_list_replaced.empty()) TestLists::write(lists.dropin("a.list"), c.a_list_replaced);
      // Taken after the outside edits, so "unchanged" includes the appended line and the bytes
      // that are not UTF-8.
      const std::string main_before = TestLists::read(lists.main());
      const std::string a_before = TestLists::read(lists.dropin("a.list"));
      const auto rows = test::repo_rows(app);
      std::vector<std::string> moved;
      for (int i : c.rows) moved.push_back(rows[i]);
      move_repositories(*app.repos_tab, moved, c.direction);

      const std::string name = std::string(c.name) + ": ";
      checks.expect(test::repo_uris(app) == c.uris, name + "table");
      const std::string main_after = TestLists::read(lists.main());
      checks.expect(main_after == (c.main_after.empty() ? main_before : c.main_after), name + "sources.list " + main_after);
      // No case expects a.list to change, not even the one that moves its own row a2 above a1 in
      // the table.
      checks.expect(TestLists::read(lists.dropin("a.list")) == a_before, name + "a.list byte for byte");
      // This has to come before the reload below, which puts its own "Загружено" text in the
      // label.
      checks.expect(status_of(app) == c.status && status_colour(app) == c.colour, name + "status " + status_of(app));
      if (!c.reloaded.empty()) {
        // A fresh load shows what was really saved. In "past the main list" the table had A above
        // OLD, but the order between files is not stored, so OLD comes first again.
        load_repositories(*app.repos_tab);
        checks.expect(test::repo_uris(app) == c.reloaded, name + "reloaded");
      }
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Restore: without the snapshot an error box and nothing changes; with it
// (taken by the first load as root), sources.list and every *.list of the
// drop-in folder are put back and the table reloads.
TEST(ReposActions, RestorePutsBackTheFirstRunSnapshot) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    TestLists lists(dir.path() / "machine", true);
    test::write_fixture_lists(lists);
    ApplicationOptions options = test::repos_window_options(dir.path(), lists);
    options.hooks.auto_load_repositories = nullptr;  // the snapshot is the test's first load's
    Application app(std::move(options));
    test::RecordedBoxes boxes;
    boxes.install(app);
    // Despite its name, this button starts the restore, as the expected error about the missing
    // copy shows. Pressing it also tests how the button is wired, unlike the direct calls further
    // down.
    tcl_call({app.repos_tab->load_repos_button, "invoke"});
    // Exactly one box means that the missing snapshot is noticed before any confirmation is asked.
    checks.expect(boxes.seen.size() == 1 &&
                      boxes.last() == "Ошибка: Резервная копия не найдена:\n" + lists.main().string() +
                                          ".orig\n\nСнимок создаётся автоматически при первом запуске программы от root.",
                  "no snapshot: " + boxes.last());
    // The table is empty because nothing has been loaded so far, and a failed restore must not
    // load it either.
    checks.expect(TestLists::read(lists.main()) == test::FIXTURE_MAIN_LIST && test::repo_rows(app).empty(),
                  "nothing changed");
    load_repositories(*app.repos_tab);  // takes the snapshot
    checks.expect(fs::exists(lists.main().string() + ".orig"), "snapshot taken");
    // All three files now differ from the snapshot: two are overwritten, and b.list is new and has
    // no copy in it.
    TestLists::write(lists.main(), ONE);
    TestLists::write(lists.dropin("a.list"), TWO);
    TestLists::write(lists.dropin("b.list"), THREE);
    // This load runs with the snapshot already there and must leave it alone. Were it taken again
    // here, the restore below would bring back ONE and TWO in place of the fixture text.
    load_repositories(*app.repos_tab);
    boxes.answers = {"no"};
    restore_system_repos_from_backup(*app.repos_tab);
    checks.expect(boxes.seen.back().title == "Восстановление репозиториев" &&
                      boxes.seen.back().text == "Восстановить репозитории из первого снимка?\n\n• " + lists.main().string() +
                                                    ".orig → " + lists.main().string() +
                                                    "\n• при наличии снимка — все *.list в sources.list.d будут "
                                                    "заменены копиями из sources.list.d.orig\n\nТекущие правки в "
                                                    "этих файлах будут перезаписаны.",
                  "asked: " + boxes.last());
    // Three rows, one from each edited file, show that the refusal left the table alone too.
    checks.expect(TestLists::read(lists.main()) == ONE && test::repo_rows(app).size() == 3, "no: nothing");
    restore_system_repos_from_backup(*app.repos_tab);
    // b.list has to disappear: the restore makes the *.list files of the folder match the
    // snapshot, and does not merely copy the saved ones over them.
    checks.expect(TestLists::read(lists.main()) == test::FIXTURE_MAIN_LIST &&
                      TestLists::read(lists.dropin("a.list")) == test::FIXTURE_A_LIST &&
                      !fs::exists(lists.dropin("b.list")),
                  "files back");
    // The restore reloads the table by itself; the test makes no load call after it.
    checks.expect(test::repo_uris(app) == std::vector<std::string>{MIRROR, MIRROR, OLD, A}, "reloaded");
    const std::string log = tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"});
    checks.expect(log.find("[REPOS] Восстановление системных репозиториев") != std::string::npos &&
                      log.find("[OK] Репозитории восстановлены из первого снимка") != std::string::npos,
                  "banner and outcome: " + log);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
