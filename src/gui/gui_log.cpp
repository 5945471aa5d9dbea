#include "gui/gui_log.h"

#include <exception>

#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "gui/application.h"
#include "gui/tk/tk_bridge.h"
#include "core/text/strings.h"

namespace qvt {

void add_gui_log_output(Application& app, std::string_view message) { add_gui_log_output_func(app, message); }

std::string task_banner_title(const std::string& title, const std::optional<std::string>& prefix) {
  const std::string shown = title.empty() ? std::string("Выполнение задачи") : title;
  if (prefix && !trim(*prefix).empty()) return "[" + trim(*prefix) + "] " + shown;
  return shown;
}

void prepare_gui_task_log(Application* app, const std::string& title, const std::optional<std::string>& prefix,
                          bool clear, std::optional<int> width) {
  if (app == nullptr) return;
  const int rule_width = width && *width > 0 ? *width : TASK_BANNER_WIDTH;
  if (clear && !app->log_text.empty()) {
    app->gui_log_sink().flush();  // lines already sent belong before the clearing
    TclResult state = tcl_call({app->log_text, "cget", "-state"});
    TclResult r = tcl_call({app->log_text, "configure", "-state", "normal"});
    if (r.ok) r = tcl_call({app->log_text, "delete", "1.0", "end"});
    if (state.ok) tcl_call({app->log_text, "configure", "-state", state.value});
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

void update_status(Application* app, const std::string& status, const std::string& detail) {
  (void)app;
  try {
    if (auto manager = get_global_progress_manager()) {
      const double current = manager->global_progress();
      manager->update_progress("component_install", trim(status), current, current, trim(detail));
    }
    if (on_ui_thread() && tk_loaded()) tcl_call({"update", "idletasks"});
  } catch (...) {
  }
}

}  // namespace qvt
