#include "runtime/toolkit.h"

#include <string>

#include "core/base/slots.h"
#include "core/log/print.h"
#include "gui/message_box.h"
#include "gui/tk/tk_bridge.h"
#include "handlers/operator_question.h"

namespace qvt {

bool init_toolkit() {
  std::string error;
  if (tcl_init(&error)) {
    set_toolkit_loaded(true);
    // Console mode asks its questions in a message box on this thread.
    set_console_questions(&console_message_boxes());
    return true;
  }
  set_toolkit_loaded(false);
  universal_print("[ERROR] Не удалось загрузить Tcl/Tk: " + error, {"analysis", "ERROR", false});
  universal_print("[ERROR] Графическая библиотека Tcl/Tk недоступна, программа завершается",
                  {"analysis", "ERROR", false});
  return false;
}

}  // namespace qvt
