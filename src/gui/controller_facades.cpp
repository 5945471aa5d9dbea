/*
 * Resets the detail bars through widget paths held by the window itself, and passes the repository
 * tree's clicks to the window's hooks, doing nothing where a hook is unset.
 */
#include "gui/controller_facades.h"

#include "gui/application.h"
#include "gui/tk_bridge.h"
#include "utils/base/text_format.h"

namespace qvt {

namespace progress_controller {

// Results of the Tcl calls are not examined, so one failing widget does not stop the others from
// being reset.
void reset_detailed_bars(Application& app) {
  for (const std::string* bar : {&app.download_progress, &app.unpack_progress, &app.config_progress})
    if (!bar->empty()) tcl_call({*bar, "configure", "-value", "0"});
  // Built with the shared formatter, so the reset text follows its number format.
  const std::string zero = format_count_pair(0LL, 0LL) + " (0%)";
  for (const std::string* label : {&app.download_label, &app.unpack_label, &app.config_label})
    if (!label->empty()) tcl_call({*label, "configure", "-text", zero});
}

}  // namespace progress_controller

namespace repository_controller {

void show_repo_context_menu(Application& app, const TkEvent& event) {
  if (app.hooks().show_repo_context_menu) app.hooks().show_repo_context_menu(app, event);
}

void show_repo_details(Application& app, const TkEvent& event) {
  if (app.hooks().show_repo_details) app.hooks().show_repo_details(app, event);
}

}  // namespace repository_controller

}  // namespace qvt
