// "Отменить": one Cancel for every long operation of the Programs tab and the
// kit builds. On the Tk thread it asks, shows that the cancel is under way and
// raises the cancel flag; the running worker sees the flag and its completion
// returns the window to idle. Stopping Wine (up to a 10 s wait) and listing
// the runner's children run on a worker, so the window keeps answering.
#pragma once

#include <functional>
#include <vector>

#include "core/process/process_runner.h"

namespace qvt {

struct WineTab;
class ComponentHandler;

struct WineCancelSeams {
  // The longest wait for Wine processes to end before the rest are killed.
  double wine_wait_seconds = 10;
  // The runner's children; empty: the window's runner's (none without a runner).
  std::function<std::vector<RunningProcessInfo>()> running_processes;
  // Runs on the worker once the Wine stop and the runner report are done.
  std::function<void()> on_done;
};

// The Cancel button's command (Tk thread).
void cancel_operation(WineTab& tab, const WineCancelSeams& seams = {});

// The worker's part: the Wine stop through `handler`'s process control (none
// without a handler), then the report of the runner's children (none without
// `running_processes`). Analysis log only.
void stop_wine_and_report(ComponentHandler* handler,
                          const std::function<std::vector<RunningProcessInfo>()>& running_processes,
                          double wine_wait_seconds);

}  // namespace qvt
