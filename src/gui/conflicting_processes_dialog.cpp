/*
 * Builds a modal Tk window that lists processes and waits for a yes or no, together with a "don't
 * ask again" tick. The buttons and the window's close all lead to one closure, which stores the
 * first answer in a shared state and destroys the window. Meanwhile the calling function runs the
 * UI loop until that state is answered or the window is gone. The Tcl commands and the variable
 * made for the dialog are removed on both the normal and the failing way out.
 */
#include "gui/conflicting_processes_dialog.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/size_manager.h"
#include "gui/tk/window_class.h"

namespace qvt {

namespace {

// Numbers the dialogs so that each has its own widget path and tick variable, even if one opens
// while another is still up.
std::atomic<int> NEXT_DIALOG{1};

}  // namespace

// A process with pid 1234, name "apt-get" and empty info reads "- PID 1234 | apt-get | нет
// деталей".
std::string conflicting_process_line(const InstallationProcessInfo& process) {
  return "- PID " + (process.pid ? std::to_string(*process.pid) : std::string("?")) + " | " +
         (process.name.empty() ? std::string("?") : process.name) + " | " +
         (process.info.empty() ? std::string("нет деталей") : process.info);
}

ConflictDialogAnswer show_conflicting_processes_dialog(const std::vector<InstallationProcessInfo>& processes,
                                                       SizeManager* size_manager, const std::string& parent) {
  const int number = NEXT_DIALOG.fetch_add(1);
  // The root's path is a lone dot, so it is dropped to avoid a double one: "." gives
  // ".conflicting_processes_1", while ".main" gives ".main.conflicting_processes_1".
  const std::string top = (parent == "." ? std::string() : parent) + ".conflicting_processes_" + std::to_string(number);
  const std::string body = top + ".body";
  // The leading colons put the variable in Tcl's global namespace, where the checkbutton looks for
  // it.
  const std::string dont_ask_var = "::qvt_conflicting_dont_ask_" + std::to_string(number);

  struct State {
    bool answered = false;
    ConflictDialogAnswer answer;
  };
  // Shared because the registered callbacks hold copies of the closure that writes to it.
  auto state = std::make_shared<State>();
  // Only the first answer counts; later calls return at once. The tick is read whichever button
  // was pressed, so declining with the box ticked is reported too. An unreadable variable counts
  // as not ticked.
  auto answer_with = [state, top, dont_ask_var](bool confirmed) {
    if (state->answered) return;
    TclResult ticked = tcl_call({"set", dont_ask_var});
    state->answer = {confirmed, ticked.ok && ticked.value == "1"};
    state->answered = true;
    tcl_call({"grab", "release", top});
    tcl_call({"destroy", top});
  };
  const std::string on_confirm = tcl_register_callback([answer_with](const std::vector<std::string>&) { answer_with(true); });
  const std::string on_cancel = tcl_register_callback([answer_with](const std::vector<std::string>&) { answer_with(false); });
  // Must run once on each way out, and after the window is destroyed, so that no widget still
  // refers to the removed commands.
  auto cleanup = [&] {
    tcl_unregister_callback(on_confirm);
    tcl_unregister_callback(on_cancel);
    tcl_call({"unset", "-nocomplain", dont_ask_var});
  };

  try {
    tk_checked(toplevel_words(top));
    // Hidden while it is built, so the user does not see it half laid out or jumping to its final
    // size.
    tk_checked({"wm", "withdraw", top});
    tk_checked({"wm", "title", top, "Обнаружены конфликтующие процессы"});
    tk_checked({"wm", "transient", top, parent});
    if (size_manager) {
      size_manager->setup_window(top, "dialog_conflicting_processes", std::string("760x420"), true, true, true, "full");
    } else {
      tk_checked({"wm", "resizable", top, "1", "1"});
      tk_checked({"wm", "geometry", top, "760x420"});
      tk_checked({"wm", "minsize", top, "680", "360"});
    }
    tk_checked({"frame", body});
    tk_checked({"pack", body, "-fill", "both", "-expand", "1", "-padx", "12", "-pady", "10"});
    tk_checked({"label", body + ".message", "-justify", "left", "-anchor", "w", "-text",
                "Перед установкой найдены сторонние процессы apt/dpkg, которые могут сорвать установку.\n"
                "Разрешить принудительно завершить их (TERM -> KILL) и продолжить?"});
    tk_checked({"pack", body + ".message", "-side", "top", "-fill", "x", "-pady", "10"});

    // Packed last among the fillers so the list takes the remaining space.
    tk_checked({"text", body + ".processes", "-height", "10", "-wrap", "none"});
    for (const auto& process : processes)
      tk_checked({body + ".processes", "insert", "end", conflicting_process_line(process) + "\n"});
    // Disabled only after the lines are in, because a disabled text widget ignores inserts.
    tk_checked({body + ".processes", "configure", "-state", "disabled"});

    // Gives the tick a known value, so a dialog answered without touching the box reports it as
    // off.
    tk_checked({"set", dont_ask_var, "0"});
    tk_checked({"checkbutton", body + ".dont_ask", "-text", "Не переспрашивать в текущей сессии", "-variable",
                dont_ask_var, "-onvalue", "1", "-offvalue", "0"});
    tk_checked({"frame", body + ".buttons"});
    tk_checked({"button", body + ".buttons.confirm", "-text", "Завершить процессы и продолжить", "-bg", "#d32f2f",
                "-fg", "white", "-command", on_confirm});
    tk_checked({"button", body + ".buttons.cancel", "-text", "Отмена", "-command", on_cancel});
    tk_checked({"pack", body + ".buttons.confirm", "-side", "left"});
    tk_checked({"pack", body + ".buttons.cancel", "-side", "right"});
    // Of the widgets packed to the bottom, the first one takes the lowest place, so the buttons
    // end up below the checkbox.
    tk_checked({"pack", body + ".buttons", "-side", "bottom", "-fill", "x", "-pady", "10"});
    tk_checked({"pack", body + ".dont_ask", "-side", "bottom", "-anchor", "w", "-pady", "10"});
    tk_checked({"pack", body + ".processes", "-side", "top", "-fill", "both", "-expand", "1", "-pady", "10"});
    // Closing the window takes the same path as the cancel button.
    tk_checked({"wm", "protocol", top, "WM_DELETE_WINDOW", on_cancel});

    tk_checked({"wm", "deiconify", top});
    // Lets Tk map the window first, since a grab on a window that is not viewable fails.
    tcl_call({"update", "idletasks"});
    tk_checked({"grab", "set", top});
    tcl_call({"focus", top});
  } catch (...) {
    // A step that failed leaves a partly built window; it is destroyed before its commands are
    // unregistered, and the caller gets the original exception.
    tcl_call({"destroy", top});
    cleanup();
    throw;
  }
  // A window destroyed from elsewhere declines.
  ui_run_until([&] {
    // Tested first, because answer_with destroys the window itself and its stored answer must not
    // be replaced by the empty one below.
    if (state->answered) return true;
    TclResult exists = tcl_call({"winfo", "exists", top});
    // Only a clear "0" counts as gone; a failed query keeps the dialog waiting.
    if (exists.ok && exists.value == "0") {
      state->answered = true;
      state->answer = {};
    }
    return state->answered;
  });
  cleanup();
  return state->answer;
}

}  // namespace qvt
