/*
 * Feeds the window's execution log and its stage line. Single lines go straight to the window's
 * sink, while the task banner goes through universal_print with the GUI mark, after the pane has
 * been emptied if asked. Stage changes go through the global progress manager.
 */
#include "gui/gui_log.h"

#include <exception>

#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "gui/execution_log.h"  // GuiLogSink: the window's, still defined beside the tab's pane
#include "gui/tk/tk_bridge.h"
#include "gui/window.h"
#include "core/text/strings.h"

namespace qvt {

void add_gui_log_output(Window& window, std::string_view message) { window.gui_log_sink().add(message); }

std::string task_banner_title(const std::string& title, const std::optional<std::string>& prefix) {
  const std::string shown = title.empty() ? std::string("Выполнение задачи") : title;
  // A prefix of spaces counts as none. Prefix " WINE " with title "X" gives "[WINE] X".
  if (prefix && !trim(*prefix).empty()) return "[" + trim(*prefix) + "] " + shown;
  return shown;
}

void prepare_gui_task_log(Window* window, const std::string& title, const std::optional<std::string>& prefix,
                          bool clear, std::optional<int> width) {
  if (window == nullptr) return;
  // A missing, zero or negative width falls back to the default, so the std::size_t cast below
  // gets a positive number.
  const int rule_width = width && *width > 0 ? *width : TASK_BANNER_WIDTH;
  const std::string log_text = clear ? window->execution_log_view() : std::string();
  if (!log_text.empty()) {
    window->gui_log_sink().flush();  // lines already sent belong before the clearing
    TclResult state = tcl_call({log_text, "cget", "-state"});
    // A disabled Tk text widget ignores `delete`, so the pane is made editable first and then
    // given back the state read above.
    TclResult r = tcl_call({log_text, "configure", "-state", "normal"});
    if (r.ok) r = tcl_call({log_text, "delete", "1.0", "end"});
    if (state.ok) tcl_call({log_text, "configure", "-state", state.value});
    if (!r.ok)
      universal_print("[GUI_LOG] Не удалось очистить маленький лог: " + r.value, {"analysis", "WARNING", true});
  }
  try {
    const std::string rule(static_cast<std::size_t>(rule_width), '=');
    universal_print(rule, {"analysis", "INFO", true});
    universal_print(task_banner_title(title, prefix), {"analysis", "INFO", true});
    universal_print(rule, {"analysis", "INFO", true});
  } catch (const std::exception& e) {
    universal_print(std::string("[GUI_LOG] Не удалось вывести шапку задачи: ") + e.what(), {"analysis", "WARNING", true});
  }
}

void update_status(Window* window, const std::string& status, const std::string& detail) {
  (void)window;
  try {
    if (auto manager = get_global_progress_manager()) {
      const double current = manager->global_progress();
      manager->update_progress("component_install", trim(status), current, current, trim(detail));
    }
    // `update idletasks` redraws without handling input events, so no click is processed in the
    // middle of the caller's work.
    if (on_ui_thread() && tk_loaded()) tcl_call({"update", "idletasks"});
  } catch (...) {
  }
}

}  // namespace qvt
