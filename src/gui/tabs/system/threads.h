// The system tab's overview of the program's threads and its resource
// monitor. Nothing in the window calls them yet; they are kept for the
// process overview, which lists what the program has running.
#pragma once

#include <string>
#include <vector>

namespace qvt {

struct SystemTab;

struct SystemThreadInfo {
  std::string name;
  std::string status;  // "РАБОТАЕТ", "ЗАВЕРШЕН" or "АКТИВЕН"
  std::string info;
};

// The program's live named threads (not the caller's, not the log writer's),
// then an "АКТИВЕН" entry for each of: GUI timers refreshed in the last 5 s,
// components being installed or removed, the OS update, the resource monitor.
// An error ends the list where it got. Any thread.
std::vector<SystemThreadInfo> _get_all_system_threads_info(SystemTab& tab);

// Starts one resource monitor on the default Wine prefix (kept by the system
// tab as `system_monitor`); each sample's CPU and network figures are copied
// onto the tab on the Tk thread. Tk thread.
void start_system_monitoring(SystemTab& tab);
// Stops and drops the monitor; nothing when there is none. Tk thread.
void stop_system_monitoring(SystemTab& tab);
// Re-arms itself every 500 ms; draws nothing. Tk thread.
void _update_system_display(SystemTab& tab);

}  // namespace qvt
