// Kills a worker at random moments: a forked child repeats `work` for ever,
// and once it has done it once it is sent SIGKILL after a random pause and
// reaped. Crash-safety tests look at what the rounds leave behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qvt::test {

struct KillLoopOptions {
  int rounds = 200;
  // The kill lands after a pause drawn evenly from [0, max_pause) after the
  // first completed `work`, so it falls at any point of the following ones.
  std::chrono::microseconds max_pause{3000};
  unsigned seed = 17;
};

// Runs the rounds; `after_round` (optional) sees the parent side between
// rounds. Returns an empty text, or what went wrong (fork, a child that never
// finished its first `work`).
std::string kill_at_random_moments(const std::function<void()>& work, const KillLoopOptions& options = {},
                                   const std::function<void(int round)>& after_round = {});

}  // namespace qvt::test
