// The bottom progress panel and the reactive buttons on real Tk widgets, and the
// UI scheduler over the Tk bridge. Widgets are named by their Tk path; an empty
// path means the window lacks that widget, and it is skipped. Values always go
// to Tcl as separate words, never as script text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/process/process_state.h"
#include "core/progress/progress_view.h"
#include "gui/widgets/button_state.h"

namespace qvt {

// The Tk thread of the bridge as a UiScheduler.
class TkUiScheduler : public UiScheduler {
 public:
  bool on_ui_thread() const override;
  bool post(std::function<void()> fn) override;
  TimerId schedule_after(int delay_ms, std::function<void()> fn) override;
  void cancel(TimerId id) override;
};

inline constexpr const char* CPU_PROGRESS_STYLE = "CPUProgressbar.Horizontal.TProgressbar";
inline constexpr const char* NET_PROGRESS_STYLE = "NetProgressbar.Horizontal.TProgressbar";

struct ProgressPanelWidgets {
  std::string wine_progress;     // determinate bar 0-100
  std::string wine_stage_label;
  std::string wine_time_label;
  std::string wine_size_label;
  std::string wine_cpu_progress;  // bars styled with CPU_PROGRESS_STYLE / NET_PROGRESS_STYLE
  std::string wine_net_progress;
  std::string wine_cpu_label;
  std::string wine_net_label;
  std::string detail_label;  // the OS-update tab's detail line
  std::string notebook;
  int main_tab_index = 0;  // the OS-update tab in the notebook
};

class TkProgressPanel : public ProgressView {
 public:
  // `detailed_bars` is the system updater's hook; none when the window has no updater.
  explicit TkProgressPanel(ProgressPanelWidgets widgets,
                           std::function<void(const DetailedBars&)> detailed_bars = {});

  void set_progress(double percent) override;
  void set_stage_text(const std::string& text) override;
  void set_stage_color(const std::string& color) override;
  bool detail_visible() override;
  void set_detail_text(const std::string& text) override;
  void update_detailed_bars(const DetailedBars& bars) override;
  void set_time_text(const std::string& text) override;
  void set_size_text(const std::string& text) override;
  void set_cpu_gauge(const GaugeView& gauge) override;
  void set_net_gauge(const GaugeView& gauge) override;

 private:
  void set_gauge(const std::string& bar, const char* style, const std::string& label, const GaugeView& gauge);

  ProgressPanelWidgets widgets_;
  std::function<void(const DetailedBars&)> detailed_bars_;
};

// The window's reactive buttons: attribute name to Tk path of each button present.
class TkReactiveButtons : public ReactiveButtonHost {
 public:
  TkReactiveButtons(std::map<std::string, std::string> buttons, std::optional<ReactiveButtonRegistry> registry,
                    std::function<void()> update_wine_buttons = {}, std::function<void(bool)> tree_clicks = {});

  std::optional<ReactiveButtonRegistry> reactive_buttons() const override { return registry_; }
  bool has_button(const std::string& name) const override;
  void set_button_state_with_color(const std::string& name, bool enabled) override;
  void update_wine_buttons() override;
  void set_tree_clicks(bool enabled) override;

 private:
  std::map<std::string, std::string> buttons_;
  std::optional<ReactiveButtonRegistry> registry_;
  std::function<void()> update_wine_buttons_;
  std::function<void(bool)> tree_clicks_;
};

}  // namespace qvt
