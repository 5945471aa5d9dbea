// "Очистить систему!": the deep clean-up of disk space followed by the system
// health checks, on a daemon worker. It refuses while anything may still use
// what it deletes: a component being installed or removed, any operation of
// the process state, the OS-update automation, a Dunvale kit build, or a
// repository check or apt-get update of this program (their probes work in
// the temporary list folders the clean-up removes). While it runs it is an
// operation like the others: the process state is offline_archive (so every
// operation button is blocked and both cancel buttons are live), the cancel
// flag is honoured between its steps, and the bottom panel shows it.
#pragma once

#include <functional>

#include "utils/kits/space_cleanup.h"

namespace qvt {

class Window;

// The work; empty members call the real ones.
struct CleanupActionSeams {
  std::function<CleanupResult()> cleanup;                 // deep_cleanup_space with the temporary folders
  std::function<void(bool check_disk)> health_checks;     // run_system_health_checks with the window's updater
  std::function<bool(std::function<void()>)> start_thread;  // a daemon thread; false when none could start
};

// Tk thread; returns at once unless no thread could start (then the work runs here).
void _cleanup_space_button_clicked(Window& window, const CleanupActionSeams& seams = {});

// True from the start of a clean-up until its end is back on the Tk thread. It
// shares the kit builds' process state, so the cancel questions ask this
// before they name a kit build. Tk thread.
bool space_cleanup_running();

}  // namespace qvt
