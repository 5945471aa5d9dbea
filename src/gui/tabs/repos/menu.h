// The repositories table's right-click menu and double click. The menu acts
// on the row under the pointer when that row is not selected (the selection
// stays), else on the selection. Tk thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/tk/tk_event.h"

namespace qvt {

class Application;

void show_repo_context_menu(Application& app, const TkEvent& event);
// The edit dialog of the first selected row.
void show_repo_details(Application& app, const TkEvent& event);
void show_repo_details_from_menu(Application& app, const std::string& row);
// Takes the open menu down, then runs `action`.
void _close_context_menu_and_run(Application& app, const std::function<void()>& action);

// The rows a right click at `event` acts on.
std::vector<std::string> repo_menu_rows(Application& app, const TkEvent& event);

}  // namespace qvt
