/*
 * Builds a fresh context menu for each right click and routes its entries to the repository
 * actions. The affected rows are worked out once, before any entry is added, and copied into the
 * entries' callbacks, so a later selection change does not alter what an open menu acts on. An
 * entry's click passes through one wrapper that closes the menu and then runs the action. The Tcl
 * commands behind the entries are collected in tab.menu_commands and released when the next menu
 * is built. Double click skips the menu and goes straight to the edit dialog.
 */
#include "gui/tabs/repos/menu.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "gui/tabs/repos/actions.h"
#include "gui/tabs/repos/dialogs.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

void close_menu(ReposTab& tab) { tab.window.close_context_menu(); }

// A menu entry whose action first takes the menu down.
void add_command(ReposTab& tab, const std::string& menu, const std::string& label, std::function<void()> action) {
  // repos_command fills in the id while it returns the script text; the id is what lets the next
  // menu opening release this command.
  int id = 0;
  const std::string script = repos_command(
      tab,
      [&tab, action = std::move(action)](const std::vector<std::string>&) { _close_context_menu_and_run(tab, action); },
      &id);
  tab.menu_commands.push_back(id);
  tk_checked({menu, "add", "command", "-label", label, "-command", script});
}

void add_arrangements(ReposTab& tab, const std::string& menu) {
  // The submenu's path lies under the menu's own path, so destroying the menu takes it along.
  const std::string sub = menu + ".arrange";
  tk_checked({"menu", sub, "-tearoff", "0"});
  const std::pair<const char*, const char*> modes[] = {
      {"⚡ Оптимальный порядок (с проверкой доступности)", "optimal"},
      {"Локальные репозитории первыми", "local_first"},
  };
  for (const auto& [label, mode] : modes)
    add_command(tab, sub, label, [&tab, mode = std::string(mode)] {
      // The arranging function is an optional hook on the tab; while it is unset the entry just
      // closes the menu.
      if (tab.arrange_repositories) tab.arrange_repositories(tab, mode);
    });
  tk_checked({menu, "add", "cascade", "-label", "Авторасстановка", "-menu", sub});
}

}  // namespace

// With rows a and b selected, a click on c gives {c}, while a click on b or on the blank area
// gives {a, b}. The result is empty when nothing is selected and no row was hit.
std::vector<std::string> repo_menu_rows(ReposTab& tab, const TkEvent& event) {
  const std::vector<std::string> selection = repos_selection(tab);
  TclResult under = tcl_call({tab.tree, "identify", "row", std::to_string(event.x), std::to_string(event.y)});
  if (under.ok && !under.value.empty() &&
      std::find(selection.begin(), selection.end(), under.value) == selection.end())
    return {under.value};
  return selection;
}

void show_repo_context_menu(ReposTab& tab, const TkEvent& event) {
  if (tab.tree.empty()) return;
  close_menu(tab);
  const std::string menu = tab.tree + ".context_menu";
  // Tk accepts destroying a window that does not exist, so the first opening needs no special
  // case. The old menu must go before its path is created again below.
  tcl_call({"destroy", menu});
  // Released after the widget is gone, so no entry is left pointing at a deleted command.
  drop_repos_commands(tab, tab.menu_commands);
  tab.menu_commands.clear();

  const std::vector<std::string> rows = repo_menu_rows(tab, event);
  tk_checked({"menu", menu, "-tearoff", "0"});
  auto add = [&](const std::string& label, std::function<void()> action) {
    add_command(tab, menu, label, std::move(action));
  };
  if (rows.empty()) {
    add("Добавить репозиторий", [&tab] { show_add_repo_dialog(tab); });
    tk_checked({menu, "add", "separator"});
  } else {
    // Details, copy and URI work on one row, the first of the list; moving, switching and deleting
    // take the whole list.
    const std::string first = rows.front();
    add("Показать детали", [&tab, first] { show_repo_details_from_menu(tab, first); });
    add("Сделать копию", [&tab, first] { make_repo_copy(tab, first); });
    add("Добавить репозиторий", [&tab] { show_add_repo_dialog(tab); });
    tk_checked({menu, "add", "separator"});
    add("Переместить выше ↑", [&tab, rows] { move_repositories(tab, rows, "up"); });
    add("Переместить ниже ↓", [&tab, rows] { move_repositories(tab, rows, "down"); });
    tk_checked({menu, "add", "separator"});
    // Several rows may differ in status, so both switches are offered with the count. A single row
    // gets just the switch that changes it, chosen from its status cell.
    if (rows.size() > 1) {
      const std::string n = std::to_string(rows.size());
      add("Включить выбранные (" + n + ")", [&tab, rows] { toggle_repositories(tab, rows, true); });
      add("Отключить выбранные (" + n + ")", [&tab, rows] { toggle_repositories(tab, rows, false); });
    } else if (repo_row_values(tab, first)[0] == "Активен") {
      add("Отключить репозиторий", [&tab, rows] { toggle_repositories(tab, rows, false); });
    } else {
      add("Включить репозиторий", [&tab, rows] { toggle_repositories(tab, rows, true); });
    }
    tk_checked({menu, "add", "separator"});
    add(rows.size() > 1 ? "Удалить выбранные" : "Удалить репозиторий",
        [&tab, rows] { delete_repositories(tab, rows); });
    add("Копировать URI", [&tab, first] { copy_repo_uri(tab, first); });
    tk_checked({menu, "add", "separator"});
  }
  add_arrangements(tab, menu);

  tk_checked({"tk_popup", menu, std::to_string(event.x_root), std::to_string(event.y_root)});
  // Registered with the window so that close_menu can find this menu later.
  tab.window.set_context_menu(menu);
  // The menu must not hold the pointer: the window stays usable behind it.
  tcl_call({"grab", "release", menu});
}

void show_repo_details(ReposTab& tab, const TkEvent&) {
  const std::vector<std::string> selection = repos_selection(tab);
  if (selection.empty()) return;
  show_repo_details_impl(tab, selection.front(), repo_row_values(tab, selection.front()));
}

// Takes the row explicitly, since the clicked row may lie outside the selection that
// show_repo_details reads.
void show_repo_details_from_menu(ReposTab& tab, const std::string& row) {
  show_repo_details_impl(tab, row, repo_row_values(tab, row));
}

void _close_context_menu_and_run(ReposTab& tab, const std::function<void()>& action) {
  // Closing comes first because the action may open a dialog, which would otherwise appear with
  // the menu still up.
  close_menu(tab);
  action();
}

}  // namespace qvt
