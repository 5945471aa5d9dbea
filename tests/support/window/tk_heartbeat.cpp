/*
 * Measures how long the Tk thread goes without running a timer, and how much of that time it spent
 * on its own CPU work. start() takes a baseline of both clocks and arms a timer; a beat measures
 * the stretch since the last one and arms the next. stop() measures the final stretch before
 * cancelling. The results stay readable until the next start() clears them.
 */
#include "support/window/tk_heartbeat.h"

#include <ctime>

#include "gui/tk/tk_bridge.h"

namespace qvt::test {

struct TkHeartbeat::State {
  bool running = false;
  UiTimerId timer = 0;
  std::chrono::steady_clock::time_point last;
  double max_gap_ms = 0;
  double max_gap_busy_ms = 0;
  double last_cpu_ms = 0;
  long beats = 0;
};

namespace {
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Counts the stretch since the last beat.
void measure(TkHeartbeat::State& s) {
  const auto now = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ms();
  const double gap = std::chrono::duration<double, std::milli>(now - s.last).count();
  // Both figures belong to one gap: after gaps of 12 ms and 240 ms, the second with 30 ms of CPU,
  // they read 240 and 30.
  if (gap > s.max_gap_ms) {
    s.max_gap_ms = gap;
    s.max_gap_busy_ms = cpu - s.last_cpu_ms;
  }
  s.last = now;
  s.last_cpu_ms = cpu;
}

void beat(const std::shared_ptr<TkHeartbeat::State>& s) {
  if (!s->running) return;
  measure(*s);
  ++s->beats;
  // A weak reference lets a pending timer outlive the heartbeat: it then finds no state and does
  // nothing.
  std::weak_ptr<TkHeartbeat::State> weak = s;
  s->timer = ui_after(TkHeartbeat::PERIOD_MS, [weak] {
    if (auto state = weak.lock()) beat(state);
  });
}
}  // namespace

TkHeartbeat::TkHeartbeat() : state_(std::make_shared<State>()) {}
TkHeartbeat::~TkHeartbeat() { stop(); }

void TkHeartbeat::start() {
  if (state_->running) return;
  state_->running = true;
  state_->max_gap_ms = 0;
  state_->max_gap_busy_ms = 0;
  state_->beats = 0;
  state_->last = std::chrono::steady_clock::now();
  state_->last_cpu_ms = thread_cpu_ms();
  std::weak_ptr<State> weak = state_;
  state_->timer = ui_after(PERIOD_MS, [weak] {
    if (auto state = weak.lock()) beat(state);
  });
}

void TkHeartbeat::stop() {
  if (!state_->running) return;
  // The stretch since the last beat counts too: a thread busy until the stop shows.
  measure(*state_);
  state_->running = false;
  ui_after_cancel(state_->timer);
  state_->timer = 0;
}

double TkHeartbeat::max_gap_ms() const { return state_->max_gap_ms; }
double TkHeartbeat::max_gap_busy_ms() const { return state_->max_gap_busy_ms; }
long TkHeartbeat::beats() const { return state_->beats; }

}  // namespace qvt::test
