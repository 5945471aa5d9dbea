/*
 * Turns a marker and a message into one tagged line and sends it through the print channel with
 * the GUI log requested, keeping exceptions from the caller.
 */
#include "core/log/task_marker.h"

#include <exception>

#include "core/log/print.h"
#include "core/text/strings.h"

namespace qvt {

std::string task_marker_line(std::string_view marker, std::string_view message) {
  // Trimmed before the empty test, so a marker of blanks alone also becomes STAGE.
  std::string name = to_upper_ascii(trim(marker));
  if (name.empty()) name = "STAGE";
  return "[TASK][" + name + "] " + trim(message);
}

void print_task_marker(std::string_view marker, std::string_view message, const std::optional<std::string>& level) {
  try {
    PrintOptions options;
    options.gui_log = true;
    if (level && !level->empty()) options.level = to_upper_ascii(*level);
    universal_print(task_marker_line(marker, message), options);
  } catch (const std::exception& e) {
    // Building the warning text allocates and can throw in its turn, hence the inner try.
    try {
      log_warning(std::string("[GUI_LOG] Не удалось вывести маркер задачи: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void print_error_marker(std::string_view message) { print_task_marker("ERROR", message, std::string("ERROR")); }

}  // namespace qvt
