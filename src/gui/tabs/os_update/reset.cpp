#include "gui/tabs/os_update/reset.h"

#include <exception>
#include <stdexcept>

#include "core/base/error_text.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "gui/tabs/os_update/tab.h"
#include "managers/system_updater.h"

namespace qvt {

void _reset_system_update_ui_func(OsUpdateTab& tab) {
  try {
    // What RAW holds is already on its way to the file; only the buffer the
    // parser and the terminal read is emptied.
    if (auto logger = get_global_dual_logger()) logger->clear_raw_buffer(false);
    tab.reset_detailed_bars();
    tab.window.clear_update_table();
    if (SystemUpdater* updater = tab.window.system_updater()) updater->system_update_parser().reset_parser_state();
    get_global_progress_manager()->update_progress("reset", "Подготовка...", 0, 0, "");
  } catch (...) {
    log_error("Ошибка сброса UI обновления системы: " + error_text(std::current_exception()));
  }
}

}  // namespace qvt
