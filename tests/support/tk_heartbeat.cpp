/*
 * Measures how long the Tk event loop goes without serving a timer. Each beat records the gap
 * since the one before and arms the next timer, so a blocked loop shows as one long gap. The
 * figures stay readable after stop, until the next start clears them.
 */
#include "support/tk_heartbeat.h"

#include <algorithm>

#include "gui/tk_bridge.h"

namespace qvt::test {

// Shared so that a timer callback can check whether it still exists.
struct TkHeartbeat::State {
  bool running = false;
  UiTimerId timer = 0;
  std::chrono::steady_clock::time_point last;
  double max_gap_ms = 0;
  long beats = 0;
};

namespace {
void beat(const std::shared_ptr<TkHeartbeat::State>& s) {
  if (!s->running) return;
  const auto now = std::chrono::steady_clock::now();
  s->max_gap_ms = std::max(s->max_gap_ms, std::chrono::duration<double, std::milli>(now - s->last).count());
  s->last = now;
  ++s->beats;
  // A weak pointer: a pending timer neither keeps the state alive nor touches it once the
  // heartbeat is gone.
  std::weak_ptr<TkHeartbeat::State> weak = s;
  s->timer = ui_after(TkHeartbeat::PERIOD_MS, [weak] {
    if (auto state = weak.lock()) beat(state);
  });
}
}  // namespace

TkHeartbeat::TkHeartbeat() : state_(std::make_shared<State>()) {}
TkHeartbeat::~TkHeartbeat() { stop(); }

void TkHeartbeat::start() {
  // A second start would set up a second chain of timers.
  if (state_->running) return;
  state_->running = true;
  state_->max_gap_ms = 0;
  state_->beats = 0;
  // Gaps include the timer's own wait, so an idle loop shows about PERIOD_MS, not zero.
  state_->last = std::chrono::steady_clock::now();
  std::weak_ptr<State> weak = state_;
  state_->timer = ui_after(PERIOD_MS, [weak] {
    if (auto state = weak.lock()) beat(state);
  });
}

void TkHeartbeat::stop() {
  if (!state_->running) return;
  // The stretch since the last beat counts too: a thread busy until the stop shows.
  const auto now = std::chrono::steady_clock::now();
  state_->max_gap_ms = std::max(state_->max_gap_ms, std::chrono::duration<double, std::milli>(now - state_->last).count());
  state_->running = false;
  ui_after_cancel(state_->timer);
  state_->timer = 0;
}

double TkHeartbeat::max_gap_ms() const { return state_->max_gap_ms; }
long TkHeartbeat::beats() const { return state_->beats; }

}  // namespace qvt::test
