/*
 * Puts progress values and button states on Tk widgets, and offers the bridge's thread and timers
 * through the scheduler interface. TkProgressPanel turns a setter into a configure call on a
 * stored path, with set_gauge shared by the CPU and network gauges. TkReactiveButtons finds a path
 * by name and leaves the colouring to the common button routine. Hooks are called only when they
 * were given. Widget calls belong on the Tk thread, and TkUiScheduler::post is the way there.
 */
#include "gui/widgets/progress_panel_view.h"

#include <cstdio>
#include <stdexcept>

#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/tk/tab_tcl.h"

namespace qvt {
namespace {

// A failed call ends this window change; the caller logs it.

std::string number(double value) {
  // %g gives up to six significant digits without trailing zeros: 42.5 becomes "42.5" and 100.0
  // becomes "100".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

}  // namespace

// The qualifier picks the free function; without it the method would call itself.
bool TkUiScheduler::on_ui_thread() const { return qvt::on_ui_thread(); }
bool TkUiScheduler::post(std::function<void()> fn) { return post_to_ui(std::move(fn)); }
UiScheduler::TimerId TkUiScheduler::schedule_after(int delay_ms, std::function<void()> fn) {
  return ui_after(delay_ms, std::move(fn));
}
void TkUiScheduler::cancel(TimerId id) {
  // Zero stands for no timer, so cancelling an id that was not set does nothing.
  if (id) ui_after_cancel(id);
}

TkProgressPanel::TkProgressPanel(ProgressPanelWidgets widgets, std::function<void(const DetailedBars&)> detailed_bars)
    : widgets_(std::move(widgets)), detailed_bars_(std::move(detailed_bars)) {}

void TkProgressPanel::set_progress(double percent) {
  if (!widgets_.wine_progress.empty()) tk_checked({widgets_.wine_progress, "configure", "-value", number(percent)});
}

void TkProgressPanel::set_stage_text(const std::string& text) {
  if (!widgets_.wine_stage_label.empty()) tk_checked({widgets_.wine_stage_label, "configure", "-text", text});
}

void TkProgressPanel::set_stage_color(const std::string& color) {
  if (!widgets_.wine_stage_label.empty()) tk_checked({widgets_.wine_stage_label, "configure", "-foreground", color});
}

// Tells whether the user is on the tab that holds the detail line. Tcl returns the index as text,
// so the comparison is made on text. Without a label or a notebook the answer is false before any
// Tcl call.
bool TkProgressPanel::detail_visible() {
  if (widgets_.detail_label.empty() || widgets_.notebook.empty()) return false;
  return tk_checked({widgets_.notebook, "index", "current"}) == std::to_string(widgets_.main_tab_index);
}

void TkProgressPanel::set_detail_text(const std::string& text) {
  if (!widgets_.detail_label.empty()) tk_checked({widgets_.detail_label, "configure", "-text", text});
}

void TkProgressPanel::update_detailed_bars(const DetailedBars& bars) {
  if (detailed_bars_) detailed_bars_(bars);
}

void TkProgressPanel::set_time_text(const std::string& text) {
  if (!widgets_.wine_time_label.empty()) tk_checked({widgets_.wine_time_label, "configure", "-text", text});
}

void TkProgressPanel::set_size_text(const std::string& text) {
  if (!widgets_.wine_size_label.empty()) tk_checked({widgets_.wine_size_label, "configure", "-text", text});
}

// The bar and the label are optional apart from each other. A failed call throws, and the steps
// after it are then not carried out.
void TkProgressPanel::set_gauge(const std::string& bar, const char* style, const std::string& label,
                                const GaugeView& gauge) {
  if (!bar.empty()) {
    tk_checked({bar, "configure", "-value", number(gauge.value)});
    // A ttk progress bar takes its colours from its style, so this recolours whatever else uses
    // the same style name.
    tk_checked({"ttk::style", "configure", style, "-background", gauge.bar_color, "-troughcolor", gauge.trough_color});
  }
  if (!label.empty()) tk_checked({label, "configure", "-text", gauge.label_text, "-foreground", gauge.label_color});
}

void TkProgressPanel::set_cpu_gauge(const GaugeView& gauge) {
  set_gauge(widgets_.wine_cpu_progress, CPU_PROGRESS_STYLE, widgets_.wine_cpu_label, gauge);
}

void TkProgressPanel::set_net_gauge(const GaugeView& gauge) {
  set_gauge(widgets_.wine_net_progress, NET_PROGRESS_STYLE, widgets_.wine_net_label, gauge);
}

TkReactiveButtons::TkReactiveButtons(std::map<std::string, std::string> buttons,
                                     std::optional<ReactiveButtonRegistry> registry,
                                     std::function<void()> update_wine_buttons,
                                     std::function<void(bool)> tree_clicks)
    : buttons_(std::move(buttons)),
      registry_(std::move(registry)),
      update_wine_buttons_(std::move(update_wine_buttons)),
      tree_clicks_(std::move(tree_clicks)) {}

// Being in the map is not enough: the widget may have been destroyed since, so Tk is asked as
// well.
bool TkReactiveButtons::has_button(const std::string& name) const {
  auto it = buttons_.find(name);
  if (it == buttons_.end()) return false;
  return widget_exists(it->second);
}

// An unknown name is ignored. The qualified call below reaches the free function, which the method
// of the same name hides.
void TkReactiveButtons::set_button_state_with_color(const std::string& name, bool enabled) {
  auto it = buttons_.find(name);
  if (it == buttons_.end()) return;
  // One colour memory for every caller (widgets/button_state.h).
  qvt::set_button_state_with_color(it->second, enabled ? "normal" : "disabled");
}

void TkReactiveButtons::update_wine_buttons() {
  if (update_wine_buttons_) update_wine_buttons_();
}

void TkReactiveButtons::set_tree_clicks(bool enabled) {
  if (tree_clicks_) tree_clicks_(enabled);
}

}  // namespace qvt
