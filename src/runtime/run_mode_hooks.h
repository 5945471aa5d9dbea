// The run modes and the console update check that `main` hands over to. They
// belong to later layers (the console pipeline, the window, the self-update),
// which install them here; a mode that is not installed says so in the log.
#pragma once

#include <functional>

namespace qvt {

struct RunModeHooks {
  std::function<void()> console_update_check;  // may replace the process
  std::function<bool()> console_pipeline;      // result not used
  std::function<bool()> gui_launch;            // true after a normal close
};

void set_run_mode_hooks(RunModeHooks hooks);
RunModeHooks get_run_mode_hooks();

}  // namespace qvt
