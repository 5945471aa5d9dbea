#include "gui/tabs/os_update/reset.h"

#include <exception>
#include <stdexcept>

#include "core/base/error_text.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "gui/application.h"
#include "gui/controller_facades.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {

void _reset_system_update_ui_func(Application& app) {
  try {
    // What RAW holds is already on its way to the file; only the buffer the
    // parser and the terminal read is emptied.
    if (auto logger = get_global_dual_logger()) logger->clear_raw_buffer(false);
    progress_controller::reset_detailed_bars(app);
    if (widget_exists(app.packages_tree)) {
      const std::string rows = tk_checked({app.packages_tree, "children", ""});
      if (!rows.empty()) tk_checked({app.packages_tree, "delete", rows});
    }
    app._packages_table_items.clear();
    app._packages_table_order.clear();
    if (app._packages_table_cache) app._packages_table_cache->clear();
    if (SystemUpdater* updater = app.system_updater()) updater->system_update_parser().reset_parser_state();
    get_global_progress_manager()->update_progress("reset", "Подготовка...", 0, 0, "");
  } catch (...) {
    log_error("Ошибка сброса UI обновления системы: " + error_text(std::current_exception()));
  }
}

}  // namespace qvt
