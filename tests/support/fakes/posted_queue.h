// Calls a fake window was asked to post to its Tk thread, held until the test
// runs them, in the order they were posted.
#pragma once

#include <deque>
#include <functional>

namespace qvt::test {

struct PostedQueue {
  std::deque<std::function<void()>> posted;

  // Runs every posted call, also those posted while running; their count.
  int run_posted() {
    int ran = 0;
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
      ++ran;
    }
    return ran;
  }
};

}  // namespace qvt::test
