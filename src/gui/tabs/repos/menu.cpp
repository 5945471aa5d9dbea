#include "gui/tabs/repos/menu.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "gui/application.h"
#include "gui/tabs/repos/actions.h"
#include "gui/tabs/repos/dialogs.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

void close_menu(Application& app) {
  if (app._current_context_menu.empty()) return;
  tcl_call({app._current_context_menu, "unpost"});
  app._current_context_menu.clear();
}

// A menu entry whose action first takes the menu down.
void add_command(Application& app, ReposTab& tab, const std::string& menu, const std::string& label,
                 std::function<void()> action) {
  int id = 0;
  const std::string script = repos_command(
      tab, [&app, action = std::move(action)](const std::vector<std::string>&) {
        _close_context_menu_and_run(app, action);
      },
      &id);
  tab.menu_commands.push_back(id);
  tk_checked({menu, "add", "command", "-label", label, "-command", script});
}

void add_arrangements(Application& app, ReposTab& tab, const std::string& menu) {
  const std::string sub = menu + ".arrange";
  tk_checked({"menu", sub, "-tearoff", "0"});
  const std::pair<const char*, const char*> modes[] = {
      {"⚡ Оптимальный порядок (с проверкой доступности)", "optimal"},
      {"Локальные репозитории первыми", "local_first"},
  };
  for (const auto& [label, mode] : modes)
    add_command(app, tab, sub, label, [&app, mode = std::string(mode)] {
      if (app.repos_tab && app.repos_tab->arrange_repositories) app.repos_tab->arrange_repositories(app, mode);
    });
  tk_checked({menu, "add", "cascade", "-label", "Авторасстановка", "-menu", sub});
}

}  // namespace

std::vector<std::string> repo_menu_rows(Application& app, const TkEvent& event) {
  const std::vector<std::string> selection = repos_selection(app);
  TclResult under = tcl_call({app.repos_tree, "identify", "row", std::to_string(event.x), std::to_string(event.y)});
  if (under.ok && !under.value.empty() &&
      std::find(selection.begin(), selection.end(), under.value) == selection.end())
    return {under.value};
  return selection;
}

void show_repo_context_menu(Application& app, const TkEvent& event) {
  const std::shared_ptr<ReposTab> tab = app.repos_tab;
  if (!tab || app.repos_tree.empty()) return;
  close_menu(app);
  const std::string menu = app.repos_tree + ".context_menu";
  tcl_call({"destroy", menu});
  drop_repos_commands(*tab, tab->menu_commands);
  tab->menu_commands.clear();

  const std::vector<std::string> rows = repo_menu_rows(app, event);
  tk_checked({"menu", menu, "-tearoff", "0"});
  auto add = [&](const std::string& label, std::function<void()> action) {
    add_command(app, *tab, menu, label, std::move(action));
  };
  if (rows.empty()) {
    add("Добавить репозиторий", [&app] { show_add_repo_dialog(app); });
    tk_checked({menu, "add", "separator"});
  } else {
    const std::string first = rows.front();
    add("Показать детали", [&app, first] { show_repo_details_from_menu(app, first); });
    add("Сделать копию", [&app, first] { make_repo_copy(app, first); });
    add("Добавить репозиторий", [&app] { show_add_repo_dialog(app); });
    tk_checked({menu, "add", "separator"});
    add("Переместить выше ↑", [&app, rows] { move_repositories(app, rows, "up"); });
    add("Переместить ниже ↓", [&app, rows] { move_repositories(app, rows, "down"); });
    tk_checked({menu, "add", "separator"});
    if (rows.size() > 1) {
      const std::string n = std::to_string(rows.size());
      add("Включить выбранные (" + n + ")", [&app, rows] { toggle_repositories(app, rows, true); });
      add("Отключить выбранные (" + n + ")", [&app, rows] { toggle_repositories(app, rows, false); });
    } else if (repo_row_values(app, first)[0] == "Активен") {
      add("Отключить репозиторий", [&app, rows] { toggle_repositories(app, rows, false); });
    } else {
      add("Включить репозиторий", [&app, rows] { toggle_repositories(app, rows, true); });
    }
    tk_checked({menu, "add", "separator"});
    add(rows.size() > 1 ? "Удалить выбранные" : "Удалить репозиторий",
        [&app, rows] { delete_repositories(app, rows); });
    add("Копировать URI", [&app, first] { copy_repo_uri(app, first); });
    tk_checked({menu, "add", "separator"});
  }
  add_arrangements(app, *tab, menu);

  tk_checked({"tk_popup", menu, std::to_string(event.x_root), std::to_string(event.y_root)});
  app._current_context_menu = menu;
  // The menu must not hold the pointer: the window stays usable behind it.
  tcl_call({"grab", "release", menu});
}

void show_repo_details(Application& app, const TkEvent&) {
  const std::vector<std::string> selection = repos_selection(app);
  if (selection.empty()) return;
  show_repo_details_impl(app, selection.front(), repo_row_values(app, selection.front()));
}

void show_repo_details_from_menu(Application& app, const std::string& row) {
  show_repo_details_impl(app, row, repo_row_values(app, row));
}

void _close_context_menu_and_run(Application& app, const std::function<void()>& action) {
  close_menu(app);
  action();
}

}  // namespace qvt
