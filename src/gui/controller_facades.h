// Entry points into tab code for code outside the tabs: the progress
// controller (the OS-update tab's bars), the repository controller (the
// repositories tab). Each takes the window first.
#pragma once

#include "gui/tk_event.h"

namespace qvt {

class Application;

namespace progress_controller {
// The three detail bars of the OS-update tab to 0 and their labels to
// "0 / 0 (0%)"; the widgets the window lacks are skipped. Tk thread.
void reset_detailed_bars(Application& app);
}  // namespace progress_controller

namespace repository_controller {
// The repositories tree's right click and double click; the tab's handlers.
void show_repo_context_menu(Application& app, const TkEvent& event);
void show_repo_details(Application& app, const TkEvent& event);
}  // namespace repository_controller

}  // namespace qvt
