/*
 * Asks for a password in a small Tk window, built from plain Tcl commands, and runs a nested event
 * loop until the window is gone. The button, key and timer callbacks work on local variables of
 * show_sudo_password_dialog, so they must be cancelled and drained before it returns. An interrupt
 * from the keyboard reaches the loop through an atomic flag and discards the answer.
 */
#include "runtime/sudo_password_dialog.h"

#include <signal.h>

#include <atomic>
#include <vector>

#include "core/base/variants.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "core/text/strings.h"
#include "core/base/ui_variant.h"
#include "gui/tk/window_class.h"

namespace qvt {
namespace {

constexpr int DIALOG_WIDTH = 420;
constexpr int DIALOG_HEIGHT = 260;
const char* const WIN = ".qvt_sudo";
const std::string FRAME = std::string(WIN) + ".f";
const std::string ENTRY = FRAME + ".entry";

std::atomic<bool> INTERRUPTED{false};
// Only sets the flag, as Tcl calls are not allowed inside a signal handler; the loop condition
// picks it up.
void on_sigint(int) { INTERRUPTED.store(true); }

// Drops the result, so a failed detail of the layout does not stop the dialog; creation of the
// window itself is checked separately.
void call(const std::vector<std::string>& words) { tcl_call(words); }

// Runs from timers, when the window may be closed already or the entry replaced by the "starting"
// label, so both are tested first.
void raise_and_focus() {
  if (!widget_exists(WIN)) return;
  call({"wm", "attributes", WIN, "-topmost", "1"});
  call({"raise", WIN});
  call({"focus", "-force", WIN});
  if (widget_exists(ENTRY)) call({"focus", ENTRY});
}

int to_int(const std::string& s) {
  try {
    return std::stoi(s);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::optional<std::string> show_sudo_password_dialog(const std::string& app_name, const std::string& app_version) {
  if (!tk_loaded()) return std::nullopt;
  std::string suffix;
  if (auto it = VARIANT_UI_CONFIG.find(get_current_ui_variant()); it != VARIANT_UI_CONFIG.end())
    suffix = it->second.title_suffix;
  const std::string shown = app_name + suffix;

  call({"wm", "withdraw", "."});
  // A window left under this path would make the creation below fail.
  if (widget_exists(WIN)) call({"destroy", WIN});
  if (!tcl_call(toplevel_words(WIN)).ok) return std::nullopt;
  call({"wm", "title", WIN, shown + " — права администратора"});
  call({"wm", "resizable", WIN, "0", "0"});
  int sw = to_int(tcl_call({"winfo", "screenwidth", WIN}).value);
  int sh = to_int(tcl_call({"winfo", "screenheight", WIN}).value);
  // Centres the window: on a 1920x1080 screen x is 750 and y is 410, giving "420x260+750+410". An
  // unreadable size counts as 0, which gives x = -210, and the clamp below puts the window in the
  // corner.
  int x = (sw - DIALOG_WIDTH) / 2, y = (sh - DIALOG_HEIGHT) / 2;
  call({"wm", "geometry", WIN,
        std::to_string(DIALOG_WIDTH) + "x" + std::to_string(DIALOG_HEIGHT) + "+" + std::to_string(std::max(0, x)) +
            "+" + std::to_string(std::max(0, y))});

  call({"frame", FRAME, "-padx", "20", "-pady", "20"});
  call({"pack", FRAME, "-fill", "both", "-expand", "1"});
  call({"label", FRAME + ".name", "-text", shown, "-font", "TkDefaultFont 16 bold"});
  call({"pack", FRAME + ".name", "-pady", "0 4"});
  if (!app_version.empty()) {
    call({"label", FRAME + ".version", "-text", app_version, "-font", "TkDefaultFont 10", "-foreground", "grey"});
    call({"pack", FRAME + ".version", "-pady", "0 16"});
  }
  call({"label", FRAME + ".prompt", "-text", "Для запуска требуются права администратора.\nВведите пароль:", "-font",
        "TkDefaultFont 10", "-justify", "center"});
  call({"pack", FRAME + ".prompt", "-pady", "0 12"});
  call({"entry", ENTRY, "-show", "•", "-width", "36", "-font", "TkDefaultFont 11"});
  call({"pack", ENTRY, "-pady", "0 20", "-ipady", "6", "-ipadx", "8"});
  call({"frame", FRAME + ".buttons"});
  call({"pack", FRAME + ".buttons"});

  std::optional<std::string> result;
  bool closed = false;
  // Makes the first answer final. During the 2.5 s after OK, a second Return or Escape has no
  // effect, though a keyboard interrupt still has.
  bool answered = false;
  std::vector<UiTimerId> timers;
  std::vector<std::string> callbacks;

  // Safe to repeat, as the loop, the cancel callback and the timer can each reach it.
  auto close_now = [&] {
    if (widget_exists(WIN)) call({"destroy", WIN});
    closed = true;
  };
  std::string on_ok = tcl_register_callback([&](const std::vector<std::string>&) {
    if (answered) return;
    answered = true;
    // The text must be read before FRAME is destroyed, because the entry is its child. "  abc "
    // becomes "abc"; an entry of blanks alone leaves the result empty, yet the window still closes
    // as after a normal OK.
    std::string text = trim(tcl_call({ENTRY, "get"}).value);
    if (!text.empty()) result = std::move(text);
    // Show that the start is under way; the window closes 2.5 s later.
    call({"destroy", FRAME});
    call({"label", std::string(WIN) + ".starting", "-text", "Запуск с правами администратора…", "-font",
          "TkDefaultFont 12", "-justify", "center"});
    call({"pack", std::string(WIN) + ".starting", "-expand", "1", "-padx", "40", "-pady", "40"});
    call({"wm", "attributes", WIN, "-topmost", "1"});
    timers.push_back(ui_after(2500, close_now));
  });
  std::string on_cancel = tcl_register_callback([&](const std::vector<std::string>&) {
    if (answered) return;
    answered = true;
    result.reset();
    close_now();
  });
  callbacks = {on_ok, on_cancel};

  call({"button", FRAME + ".buttons.ok", "-text", "ОК", "-width", "12", "-command", on_ok});
  call({"button", FRAME + ".buttons.cancel", "-text", "Отмена", "-width", "12", "-command", on_cancel});
  call({"pack", FRAME + ".buttons.ok", "-side", "left", "-padx", "6"});
  call({"pack", FRAME + ".buttons.cancel", "-side", "left", "-padx", "6"});
  call({"bind", ENTRY, "<Return>", on_ok});
  call({"bind", WIN, "<Escape>", on_cancel});
  call({"wm", "protocol", WIN, "WM_DELETE_WINDOW", on_cancel});

  call({"wm", "attributes", WIN, "-topmost", "1"});
  call({"raise", WIN});
  call({"focus", "-force", ENTRY});
  // A window manager may map the window late or give the focus elsewhere, so focus is requested
  // again at 50 and 100 ms, then together with a raise at 150 and 450 ms.
  for (int ms : {50, 100})
    timers.push_back(ui_after(ms, [] {
      if (widget_exists(ENTRY)) tcl_call({"focus", "-force", ENTRY});
    }));
  for (int ms : {150, 450}) timers.push_back(ui_after(ms, raise_and_focus));
  // The grab needs a mapped window.
  timers.push_back(ui_after(0, [] {
    if (!widget_exists(WIN)) return;
    tcl_call({"update", "idletasks"});
    tcl_call({"grab", "set", WIN});
  }));

  // Cleared before the handler is installed, so an interrupt from an earlier dialog cannot cancel
  // this one.
  INTERRUPTED.store(false);
  struct sigaction sa{}, old{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old);
  ui_run_until([&] {
    if (INTERRUPTED.load() && !closed) {
      result.reset();
      close_now();
    }
    // The second test ends the loop when the window was destroyed by something other than
    // close_now.
    return closed || !widget_exists(WIN);
  });
  ::sigaction(SIGINT, &old, nullptr);

  for (UiTimerId t : timers) ui_after_cancel(t);
  for (const auto& c : callbacks) tcl_unregister_callback(c);
  // Catches an interrupt that came after the loop condition was last evaluated.
  if (INTERRUPTED.load()) result.reset();
  // Process the cancelled timers' posts before the captured state goes away.
  while (ui_do_one_event(false)) {
  }
  return result;
}

// Blocks until the box is dismissed. The root window is hidden first, as it would otherwise show
// up empty behind the box.
bool show_error_box(const std::string& title, const std::string& message) {
  if (!tk_loaded()) return false;
  tcl_call({"wm", "withdraw", "."});
  return tcl_call({"tk_messageBox", "-type", "ok", "-icon", "error", "-title", title, "-message", message}).ok;
}

}  // namespace qvt
