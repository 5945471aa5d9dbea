// What the progress manager and the process state need of the window: the bottom
// progress panel and a way to run code on the UI thread. The GUI implements both;
// console mode passes none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qvt {

// Runs code on the UI thread. Every member may be called from any thread, and
// none runs `fn` before it returns.
class UiScheduler {
 public:
  using TimerId = std::uint64_t;  // 0 means "no timer"

  virtual ~UiScheduler() = default;
  virtual bool on_ui_thread() const = 0;
  // Queues `fn` with zero delay; false when the UI is gone.
  virtual bool post(std::function<void()> fn) = 0;
  // Runs `fn` once after `delay_ms`; 0 when it could not be scheduled.
  virtual TimerId schedule_after(int delay_ms, std::function<void()> fn) = 0;
  // Drops a timer that has not fired; unknown or fired ids are ignored.
  virtual void cancel(TimerId id) = 0;
};

// One gauge of the panel: bar value, bar style colours and the label beside it.
struct GaugeView {
  double value = 0.0;  // 0-100
  std::string bar_color;
  std::string trough_color;
  std::string label_text;
  std::string label_color;
};

// The OS update's detailed bars as a progress report's details carry them.
struct DetailedBars {
  std::string unpack_count;
  std::string total_packages;
  double unpack_progress = 0.0;
};

// The bottom progress panel. Called on the UI thread only. A widget the window
// lacks is skipped by the implementation.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void set_progress(double percent) = 0;
  virtual void set_stage_text(const std::string& text) = 0;
  virtual void set_stage_color(const std::string& color) = 0;
  // True when the detail line is on screen (the OS-update tab is selected).
  virtual bool detail_visible() = 0;
  virtual void set_detail_text(const std::string& text) = 0;
  // Hands the counts to the system updater's detailed bars, when the window has one.
  virtual void update_detailed_bars(const DetailedBars& bars) = 0;
  virtual void set_time_text(const std::string& text) = 0;
  virtual void set_size_text(const std::string& text) = 0;
  virtual void set_cpu_gauge(const GaugeView& gauge) = 0;
  virtual void set_net_gauge(const GaugeView& gauge) = 0;
};

}  // namespace qvt
