// The repositories table's right-click menu and double click. The menu acts
// on the row under the pointer when that row is not selected (the selection
// stays), else on the selection. Tk thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/tk/tk_event.h"

namespace qvt {

struct ReposTab;

void show_repo_context_menu(ReposTab& tab, const TkEvent& event);
// The edit dialog of the first selected row.
void show_repo_details(ReposTab& tab, const TkEvent& event);
void show_repo_details_from_menu(ReposTab& tab, const std::string& row);
// Takes the open menu down, then runs `action`.
void _close_context_menu_and_run(ReposTab& tab, const std::function<void()>& action);

// The rows a right click at `event` acts on.
std::vector<std::string> repo_menu_rows(ReposTab& tab, const TkEvent& event);

}  // namespace qvt
