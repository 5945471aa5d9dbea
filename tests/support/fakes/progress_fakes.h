// Test doubles for the progress panel: a manual clock and UI scheduler, a view
// that records what it was told, and a disk sampler without a thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"

namespace qvt::test {

// Holds the time in seconds in an atomic, so other threads can read it while the test moves it.
// Nothing but set() changes it, and set() accepts an earlier time too.
class ManualClock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  double operator()() const { return now_.load(); }
  void set(double t) { now_.store(t); }
  // The function captures this object's address, so the clock must outlive every copy handed out.
  std::function<double()> fn() { return [this] { return now_.load(); }; }

 private:
  std::atomic<double> now_;
};

// Timers fire only when the test advances the clock; posted calls run on run_posted().
class FakeScheduler : public UiScheduler {
 public:
  explicit FakeScheduler(ManualClock& clock) : clock_(clock) {}

  bool on_ui_thread() const override { return ui_thread.load(); }
  // Queues even when on_ui_thread() is true; nothing runs before the next run_posted().
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    return true;
  }
  TimerId schedule_after(int delay_ms, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    TimerId id = next_id_++;
    // The due time is in seconds: 250 ms asked for at 1000.0 falls due at 1000.25. The original
    // delay is kept for pending_delays().
    timers_.push_back({id, clock_() + delay_ms / 1000.0, delay_ms, std::move(fn)});
    return id;
  }
  void cancel(TimerId id) override {
    std::lock_guard lock(mutex_);
    // An id that has already fired matches nothing, so cancelling it is harmless.
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
  }

  // Runs the queued calls (and those they queue).
  void run_posted() {
    while (true) {
      std::function<void()> fn;
      {
        // The lock ends before fn() runs, because fn may call post(), schedule_after() or
        // cancel(), and this mutex is not recursive.
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }
  // Moves the clock to `until`, firing due timers in order.
  void advance_to(double until) {
    // Calls already waiting run at the old time first, since they may schedule timers that fall
    // due within this advance.
    run_posted();
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        // min_element returns the first of equal values, so timers due together fire in the order
        // they were scheduled.
        auto due = std::min_element(timers_.begin(), timers_.end(),
                                    [](const Timer& a, const Timer& b) { return a.due < b.due; });
        // The small tolerance lets a timer fire when rounding puts its due time just past `until`.
        if (due == timers_.end() || due->due > until + 1e-9) break;
        // The callback sees its own due time, so a 250 ms timer that rearms itself fires four
        // times when advancing from 1000 to 1001. The max keeps an overdue timer from turning the
        // clock back.
        clock_.set(std::max(clock_(), due->due));
        fn = std::move(due->fn);
        timers_.erase(due);
      }
      fn();
      // Calls posted by this timer run at its time, before the next timer is chosen.
      run_posted();
    }
    clock_.set(until);
  }
  void advance(double seconds) { advance_to(clock_() + seconds); }
  // Delays as requested, not the time left, for timers neither fired nor cancelled.
  std::vector<int> pending_delays() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& t : timers_) out.push_back(t.delay_ms);
    return out;
  }

  std::atomic<bool> ui_thread{true};

 private:
  struct Timer {
    TimerId id;
    double due;
    int delay_ms;
    std::function<void()> fn;
  };
  ManualClock& clock_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<Timer> timers_;
  TimerId next_id_ = 1;
};

struct RefreshRecord {
  double percent = 0;
  std::string stage;
};

class RecordingView : public ProgressView {
 public:
  // Each call opens a record, and a later set_stage_text() fills in the newest one. Text arriving
  // before any progress reaches only stage_text.
  void set_progress(double percent) override { refreshes.push_back({percent, {}}); }
  void set_stage_text(const std::string& text) override {
    stage_text = text;
    if (!refreshes.empty()) refreshes.back().stage = text;
  }
  void set_stage_color(const std::string& color) override { stage_colors.push_back(color); }
  bool detail_visible() override { return detail_tab_selected; }
  void set_detail_text(const std::string& text) override { detail_text = text; }
  void update_detailed_bars(const DetailedBars& bars) override { detailed_bars.push_back(bars); }
  void set_time_text(const std::string& text) override { time_text = text; }
  void set_size_text(const std::string& text) override { size_text = text; }
  void set_cpu_gauge(const GaugeView& gauge) override { cpu = gauge; }
  void set_net_gauge(const GaugeView& gauge) override { net = gauge; }

  std::vector<RefreshRecord> refreshes;
  std::string stage_text;
  std::vector<std::string> stage_colors;
  bool detail_tab_selected = true;
  // Empty until the first call, which tells "never set" from "set to an empty text".
  std::optional<std::string> detail_text;
  std::vector<DetailedBars> detailed_bars;
  std::optional<std::string> time_text;
  std::optional<std::string> size_text;
  std::optional<GaugeView> cpu;
  std::optional<GaugeView> net;
};

// Measures inline from a value the test sets.
class FakeDiskSampler : public DiskSampler {
 public:
  // The copy is taken here, so a changed `value` shows in latest() only after another request.
  void request() override { latest_ = value; }
  std::optional<std::uint64_t> latest() override { return latest_; }
  std::optional<std::uint64_t> value;
  void forget() { latest_.reset(); }

 private:
  std::optional<std::uint64_t> latest_;
};

// A process-wide progress manager whose window is a RecordingView, for code
// that reports to the global manager; removed again at the end of the scope.
struct GlobalRecordingPanel {
  // Declared first and so destroyed last: the scheduler and the manager's clock function both
  // refer to it.
  ManualClock clock;
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  std::shared_ptr<UniversalProgressManager> manager;

  GlobalRecordingPanel() {
    ProgressManagerOptions options;
    options.clock = clock.fn();
    options.proc_root = "/nonexistent-proc";  // the gauges read nothing
    // No value is set on this sampler, so its latest() stays empty.
    options.disk_sampler = std::make_shared<FakeDiskSampler>();
    manager = std::make_shared<UniversalProgressManager>(options);
    // The window is attached before the manager is published, so code reaching it through the
    // global finds the view in place.
    manager->attach_window(view, scheduler);
    set_global_progress_manager(manager);
  }
  ~GlobalRecordingPanel() {
    // Unpublished before the window is detached, the reverse of the constructor's order.
    set_global_progress_manager(nullptr);
    manager->detach_window();
  }
  // Lets the throttled refresh through.
  void flush() { scheduler->advance(1); }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& r : view->refreshes) out.push_back(r.stage);
    return out;
  }
};

}  // namespace qvt::test
