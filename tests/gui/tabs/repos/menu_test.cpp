// The repositories table's right-click menu on a real window: which rows it
// acts on, its entries by what was clicked, and the double click.
#include "gui/tabs/repos/menu.h"

#include <gtest/gtest.h>

#include "gui/application/application.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/repos_window.h"
#include "support/files/temp_dir.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

// A right click on a row outside the selection acts on that row alone and
// keeps the selection; its "Копировать URI" copies that row's URI. On a
// selected row, or on empty space, the menu takes the selection.
TEST(ReposMenu, RowsAndEntriesFollowTheClick) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    test::TestLists lists(dir.path() / "machine");
    test::write_fixture_lists(lists);
    Application app(test::repos_window_options(dir.path(), lists));
    load_repositories(*app.repos_tab);
    checks.expect(test::show_repos_tab(app), "shown");
    const auto rows = test::repo_rows(app);
    tcl_call({app.repos_tab->tree, "selection", "set", tk_value({"list", rows[0], rows[1]})});

    // On the disabled row, outside the selection.
    auto [x, y] = test::row_point(app, rows[2]);
    checks.expect(test::fire_binding(app.repos_tab->tree, "<Button-3>", x, y), "bound");
    const std::string menu = app._current_context_menu;
    const std::vector<std::string> one_row = {
        "Показать детали", "Сделать копию", "Добавить репозиторий", "-", "Переместить выше ↑",
        "Переместить ниже ↓", "-", "Включить репозиторий", "-", "Удалить репозиторий", "Копировать URI", "-",
        "Авторасстановка"};
    checks.expect(test::menu_labels(menu) == one_row, "one disabled row's menu");
    checks.expect(
        repo_menu_rows(*app.repos_tab, TkEvent{app.repos_tab->tree, x, y, x, y}) == std::vector<std::string>{rows[2]},
        "that row alone");
    checks.expect(test::menu_labels(menu + ".arrange") ==
                      std::vector<std::string>{"⚡ Оптимальный порядок (с проверкой доступности)",
                                               "Локальные репозитории первыми"},
                  "arrangements");
    checks.expect(test::invoke_menu_entry(menu, "Копировать URI"), "copy invoked");
    checks.expect(tk_value({"clipboard", "get"}) == "http://old.example/astra", "its URI copied");
    checks.expect(tk_value({app.repos_tab->repos_status_label, "cget", "-text"}) == "URI скопирован в буфер обмена",
                  "status");
    checks.expect(app._current_context_menu.empty() && tk_value({"winfo", "ismapped", menu}) == "0", "menu down");
    checks.expect(
        test::tcl_list(tk_value({app.repos_tab->tree, "selection"})) == std::vector<std::string>{rows[0], rows[1]},
        "selection kept");

    // On a selected row: the selection, with counts.
    std::tie(x, y) = test::row_point(app, rows[1]);
    test::fire_binding(app.repos_tab->tree, "<Button-3>", x, y);
    const auto two_rows = test::menu_labels(app._current_context_menu);
    checks.expect(two_rows.size() == 14 && two_rows[7] == "Включить выбранные (2)" &&
                      two_rows[8] == "Отключить выбранные (2)" && two_rows[10] == "Удалить выбранные",
                  "the selection's menu");
    // One active row offers the disable.
    tcl_call({app.repos_tab->tree, "selection", "set", rows[0]});
    std::tie(x, y) = test::row_point(app, rows[0]);
    test::fire_binding(app.repos_tab->tree, "<Button-3>", x, y);
    checks.expect(test::menu_labels(app._current_context_menu)[7] == "Отключить репозиторий", "active row");

    // Empty space with nothing selected.
    tcl_call({app.repos_tab->tree, "selection", "set", ""});
    test::fire_binding(app.repos_tab->tree, "<Button-3>", 5,
                       std::stoi(tk_value({"winfo", "height", app.repos_tab->tree})) - 5);
    checks.expect(test::menu_labels(app._current_context_menu) ==
                      std::vector<std::string>{"Добавить репозиторий", "-", "Авторасстановка"},
                  "no rows: add and arrangements");
    checks.expect(test::invoke_menu_entry(app._current_context_menu, "Добавить репозиторий") &&
                      !test::find_toplevel("Добавить репозиторий").empty(),
                  "empty add dialog");

    // The double click edits the selected row.
    tcl_call({app.repos_tab->tree, "selection", "set", rows[3]});
    std::tie(x, y) = test::row_point(app, rows[3]);
    test::fire_binding(app.repos_tab->tree, "<Double-1>", x, y);
    const std::string edit = test::find_toplevel("Редактирование репозитория");
    checks.expect(!edit.empty() && tk_value({edit + ".form.uri", "get"}) == "http://a.example/repo", "edit of a.list");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
