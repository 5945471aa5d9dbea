/*
 * Drives a delayed pop-up label for one widget through Tcl commands. Each ToolTip shares a State
 * with its bindings and its timer, which hold it weakly, so a late event finds nothing to act on
 * once the tip is gone. Entering arms the timer, its firing builds the window, and leaving or
 * pressing both disarms the timer and destroys the window.
 */
#include "gui/widgets/tool_tip.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/log/print.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/tk/window_class.h"

namespace qvt {

struct ToolTip::State {
  std::string widget;
  std::string text;
  std::string tip_window;
  UiTimerId pending = 0;
  bool alive = true;
  std::vector<std::string> callbacks;
};

namespace {

std::atomic<unsigned> NEXT_TIP{1};

void cancel_pending(ToolTip::State& s) {
  // An id of 0 means no timer is armed, so a repeated cancel does nothing.
  if (s.pending) ui_after_cancel(s.pending);
  s.pending = 0;
}

void hide(ToolTip::State& s) {
  if (s.tip_window.empty()) return;
  tcl_call({"destroy", s.tip_window});
  s.tip_window.clear();
}

void show(ToolTip::State& s) {
  s.pending = 0;  // this timer has fired
  if (!s.alive || !s.tip_window.empty() || s.text.empty()) return;
  try {
    // Settles pending layout first; otherwise winfo could report an outdated position or height.
    tk_checked({"update", "idletasks"});
    // For a widget at (300, 200) that is 30 high, the tip goes to x = 320, y = 235.
    const int x = std::stoi(tk_checked({"winfo", "rootx", s.widget})) + 20;
    const int y =
        std::stoi(tk_checked({"winfo", "rooty", s.widget})) + std::stoi(tk_checked({"winfo", "height", s.widget})) + 5;
    const std::string tip = ".qvt_tooltip" + std::to_string(NEXT_TIP.fetch_add(1));
    tk_checked(toplevel_words(tip));
    // Recorded as soon as the window exists, so that if a later step throws, hide() in the handler
    // destroys the half-built window.
    s.tip_window = tip;
    tk_checked({"wm", "overrideredirect", tip, "1"});
    tk_checked({"wm", "attributes", tip, "-topmost", "1"});
    tk_checked({"wm", "geometry", tip, "+" + std::to_string(x) + "+" + std::to_string(y)});
    tk_checked({"label",        tip + ".label",
                "-text",        s.text,
                "-justify",     "left",
                "-background",  "#ffffe0",
                "-foreground",  "black",
                "-relief",      "solid",
                "-borderwidth", "1",
                "-font",        "Arial 9 normal",
                "-padx",        "5",
                "-pady",        "3"});
    tk_checked({"pack", tip + ".label"});
  } catch (const std::exception& e) {
    universal_print(std::string("[TOOLTIP_ERROR] ") + e.what());
    hide(s);
  }
}

void enter(const std::shared_ptr<ToolTip::State>& s) {
  // Entering again restarts the delay, and at most one timer is armed per tip.
  cancel_pending(*s);
  std::weak_ptr<ToolTip::State> weak = s;
  s->pending = ui_after(TOOL_TIP_DELAY_MS, [weak] {
    if (auto state = weak.lock()) show(*state);
  });
}

void leave(const std::shared_ptr<ToolTip::State>& s) {
  cancel_pending(*s);
  hide(*s);
}

}  // namespace

ToolTip::ToolTip(std::string widget, std::string text) : state_(std::make_shared<State>()) {
  state_->widget = std::move(widget);
  state_->text = std::move(text);
  std::weak_ptr<State> weak = state_;
  auto bind = [&](const char* event, void (*action)(const std::shared_ptr<State>&)) {
    std::string name = tcl_register_callback([weak, action](const std::vector<std::string>&) {
      if (auto s = weak.lock(); s && s->alive) action(s);
    });
    if (name.empty()) return;
    state_->callbacks.push_back(name);
    tcl_call({"bind", state_->widget, event, "+" + name});
  };
  bind("<Enter>", enter);
  bind("<Leave>", leave);
  bind("<ButtonPress-1>", leave);
}

ToolTip::~ToolTip() {
  // A callback that has already locked the state can keep it alive past this point, so the flag is
  // needed beside the weak pointers.
  state_->alive = false;
  cancel_pending(*state_);
  hide(*state_);
}

// A tip already on screen keeps its old label; the new text is read at the next show().
void ToolTip::set_text(const std::optional<std::string>& text) { state_->text = text.value_or(""); }
const std::string& ToolTip::widget() const { return state_->widget; }
const std::string& ToolTip::text() const { return state_->text; }
const std::string& ToolTip::tip_window() const { return state_->tip_window; }

void ToolTip::on_enter() { enter(state_); }
void ToolTip::on_leave() { leave(state_); }

void ToolTip::show_tip() { show(*state_); }
void ToolTip::hide_tip() {
  cancel_pending(*state_);
  hide(*state_);
}

}  // namespace qvt
