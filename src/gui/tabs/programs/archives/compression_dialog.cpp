/*
 * Asks for a compression level in a modal Tk window and returns the answer once that window is
 * gone. The entry function keeps the dialog's state on its own stack, build() creates the widgets
 * and binds their callbacks to that state, and two nested event loops wait for the window to
 * appear and then to disappear. The level lives in a Tcl variable: the scale writes it, the move
 * callback rounds it, and close() copies it into the result. The state object must outlive the
 * window, because the callbacks hold a plain pointer to it.
 */
#include "gui/tabs/programs/archives/compression_dialog.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/log/print.h"
#include "gui/window.h"
#include "gui/tk/tab_tcl.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/ui_defaults.h"
#include "gui/widgets/size_manager.h"
#include "gui/tk/window_class.h"

namespace qvt {

namespace {

// The number goes into both the window path and the Tcl variable name, so a second dialog cannot
// collide with the first.
std::atomic<int> next_dialog{1};

// The dialog's widgets and Tcl commands; the commands end with it.
struct CompressionDialog {
  std::string top, scale, level_label, level_var;
  CompressionDialogResult result;
  std::vector<std::string> commands;

  // By now the window has been destroyed, so no button can still call a command that is being
  // unregistered. An empty level_var means build() failed before choosing a name; -nocomplain
  // covers a failure between choosing the name and setting the variable.
  ~CompressionDialog() {
    for (const auto& name : commands) tcl_unregister_callback(name);
    if (!level_var.empty()) tcl_call({"unset", "-nocomplain", level_var});
  }
  // Remembers the registered name for the destructor and returns it for use as a widget's -command
  // value.
  std::string command(std::function<void(const std::vector<std::string>&)> fn) {
    commands.push_back(tcl_register_callback(std::move(fn)));
    return commands.back();
  }
  int level() const {
    const TclResult r = tcl_call({"set", level_var});
    // A ttk scale holds a real number; round it to the nearest whole level.
    double value = 0;
    try {
      value = r.ok ? std::stod(r.value) : 0.0;
    } catch (...) {
    }
    // Adding a half before the cast cuts off the fraction does the rounding: 6.4 becomes 6.9 and
    // then 6, while 6.5 becomes 7.0 and then 7. A failed read or a text that is no number leaves
    // 0.
    return std::clamp(static_cast<int>(value + 0.5), 0, 9);
  }
  // Only a confirmed close touches the result, so otherwise the caller's default stays in it.
  // Destroying the window is also what ends the wait in the entry function.
  void close(bool confirmed) {
    if (confirmed) {
      result.confirmed = true;
      result.compression_level = level();
    }
    tcl_call({"grab", "release", top});
    tcl_call({"destroy", top});
  }
};

void build(Window& window, CompressionDialog& d, int default_level) {
  const std::string root = window.main_window().empty() ? "." : window.main_window();
  const std::string number = std::to_string(next_dialog.fetch_add(1));
  // A child of "." is written ".name", so the lone dot is dropped; under a root ".main" the first
  // dialog becomes ".main.archive_compression1".
  d.top = (root == "." ? std::string() : root) + ".archive_compression" + number;
  d.level_var = "::qvt_compression_level_" + number;
  // The dialog window.
  tk_checked(toplevel_words(d.top));
  // Hidden while it is being filled; the caller shows it when build() has returned.
  tk_checked({"wm", "withdraw", d.top});
  tk_checked({"wm", "title", d.top, "Параметры архива компонента"});
  tk_checked({"wm", "transient", d.top, root});
  // Its size and place.
  if (window.sizes())
    window.sizes()->setup_window(d.top, COMPRESSION_DIALOG_KEY, std::nullopt, false, true, true, "position");
  else
    tk_checked({"wm", "geometry", d.top, get_window_geometry_string(COMPRESSION_DIALOG_KEY).value_or("620x320")});
  // The contents.
  const std::string body = d.top + ".body";
  tk_checked({"ttk::frame", body, "-padding", "16"});
  tk_checked({"pack", body, "-fill", "both", "-expand", "1"});
  tk_checked({"ttk::label", body + ".heading", "-text", "Настройки создания архива", "-font",
              tab_tcl::list({"TkDefaultFont", "14", "bold"})});
  tk_checked({"pack", body + ".heading", "-anchor", "w", "-pady", tab_tcl::list({"0", "12"})});
  const std::string frame = body + ".compression";
  const std::string frame_label = body + ".compression_label";
  tk_checked({"ttk::label", frame_label, "-text", "Сжатие", "-font", tab_tcl::list({"TkDefaultFont", "10", "bold"})});
  tk_checked({"ttk::labelframe", frame, "-labelwidget", frame_label, "-padding", "10"});
  tk_checked({"pack", frame, "-fill", "x"});
  const std::string row = frame + ".row";
  tk_checked({"ttk::frame", row});
  tk_checked({"pack", row, "-fill", "x"});
  tk_checked({"ttk::label", row + ".min", "-text", "Без сжатия"});
  // Set before the scale is linked to it and before level() is first read for the label. A default
  // outside the scale is pulled in, so 12 starts at 9.
  tk_checked({"set", d.level_var, std::to_string(std::clamp(default_level, 0, 9))});
  d.scale = row + ".scale";
  CompressionDialog* dp = &d;
  // Writing the rounded number back moves the slider, which is linked to the same variable: a drag
  // to 3.7 stores 4. The label's path is read through dp at call time, so it may be assigned
  // further down.
  const std::string on_move = d.command([dp](const std::vector<std::string>&) {
    // Whole levels only: the scale snaps to the nearest one as it moves.
    const int level = dp->level();
    tcl_call({"set", dp->level_var, std::to_string(level)});
    tcl_call({dp->level_label, "configure", "-text", compression_level_text(level)});
  });
  tk_checked({"ttk::scale", d.scale, "-from", "0", "-to", "9", "-orient", "horizontal", "-length", "340", "-variable",
              d.level_var, "-command", on_move});
  tk_checked({"ttk::label", row + ".max", "-text", "Максимум"});
  tk_checked({"pack", row + ".min", "-side", "left"});
  tk_checked({"pack", d.scale, "-side", "left", "-padx", "8"});
  tk_checked({"pack", row + ".max", "-side", "left"});
  d.level_label = body + ".level";
  tk_checked({"ttk::label", d.level_label, "-text", compression_level_text(d.level())});
  tk_checked({"pack", d.level_label, "-anchor", "w", "-pady", tab_tcl::list({"10", "0"})});
  const std::string buttons = body + ".buttons";
  tk_checked({"ttk::frame", buttons});
  tk_checked({"pack", buttons, "-side", "bottom", "-fill", "x", "-pady", tab_tcl::list({"12", "0"})});
  const std::string on_ok = d.command([dp](const std::vector<std::string>&) { dp->close(true); });
  const std::string on_cancel = d.command([dp](const std::vector<std::string>&) { dp->close(false); });
  const std::string font = tab_tcl::list({"TkDefaultFont", "11", "bold"});
  tk_checked({"button", buttons + ".create", "-text", "Создать", "-width", "10", "-font", font, "-bg", "#4CAF50", "-fg",
              "white", "-activebackground", "#4CAF50", "-activeforeground", "white", "-command", on_ok});
  tk_checked({"button", buttons + ".cancel", "-text", "Отмена", "-width", "10", "-font", font, "-bg", "#666666", "-fg",
              "white", "-activebackground", "#666666", "-activeforeground", "white", "-command", on_cancel});
  // Packing from the right gives the first button the outer edge, so "Создать" ends up to the left
  // of "Отмена".
  tk_checked({"pack", buttons + ".cancel", "-side", "right"});
  tk_checked({"pack", buttons + ".create", "-side", "right", "-padx", tab_tcl::list({"0", "8"})});
  // The window's close button does what "Отмена" does.
  tk_checked({"wm", "protocol", d.top, "WM_DELETE_WINDOW", on_cancel});
}

}  // namespace

std::string compression_level_text(int level) {
  return level == 0 ? std::string("Уровень: Без сжатия") : "Уровень: " + std::to_string(level);
}

CompressionDialogResult _show_component_archive_compression_dialog(Window& window, int default_level) {
  CompressionDialog d;
  d.result.compression_level = default_level;
  try {
    build(window, d, default_level);
    tk_checked({"wm", "deiconify", d.top});
    // A grab needs a viewable window.
    ui_run_until([&] { return !widget_exists(d.top) || tcl_call({"winfo", "viewable", d.top}).value == "1"; });
    tcl_call({"grab", "set", d.top});
    // The first wait also ends if the window was closed before it became viewable; this one then
    // has nothing left to wait for.
    ui_run_until([&] { return !widget_exists(d.top); });
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка окна параметров архива: ") + e.what());
    // Removes a partly built window while d still exists, since its buttons point into d.
    if (!d.top.empty()) tcl_call({"destroy", d.top});
    // A new answer instead of d.result, which may already be marked confirmed if the exception
    // came out of the event loop.
    return {false, default_level};
  }
  return d.result;
}

}  // namespace qvt
