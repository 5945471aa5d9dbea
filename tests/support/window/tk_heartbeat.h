// The Tk thread's heartbeat: a 10 ms timer that records the largest gap
// between two of its beats, so a benchmark can tell how long the window stood
// still. Tk thread only.
#pragma once

#include <chrono>
#include <memory>

namespace qvt::test {

class TkHeartbeat {
 public:
  static constexpr int PERIOD_MS = 10;
  TkHeartbeat();
  ~TkHeartbeat();
  TkHeartbeat(const TkHeartbeat&) = delete;
  TkHeartbeat& operator=(const TkHeartbeat&) = delete;

  void start();
  void stop();
  // Largest time between two beats (counting from start and up to stop), in ms.
  double max_gap_ms() const;
  // The Tk thread's own CPU time within that largest gap, in ms: near the gap
  // when the thread was busy, small when it waited (for the CPU, the display).
  double max_gap_busy_ms() const;
  long beats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qvt::test
