// The system tab " О системе ": the program's name and version with the
// about buttons, live gauges of disk, program CPU and memory with the system
// monitor button, and the Linux, hardware and Wine facts, refreshed by two
// timers. Also the file-content dialog of a system-settings component.
// Everything here runs on the Tk thread except the gathering of the facts
// and the system monitor's commands, which run on workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"
#include "gui/tabs/system/facts.h"
#include "gui/window.h"
#include "managers/system_updater.h"
#include "monitoring/installation_monitor.h"

namespace qvt {

class ToolTip;

// What the tab reads and runs, replaceable in tests.
struct SystemTabSources {
  SystemFactSources facts;
  std::function<std::optional<DiskUsage>()> disk_usage;  // empty: statvfs of "/"
  // The system monitor's commands: exit code of a command (-1 when it could
  // not run), and the detached start of one. Empty: the real ones.
  std::function<int(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* out)>
      run_command;
  std::function<bool(const std::vector<std::string>& argv)> launch_detached;
  std::function<void(std::chrono::milliseconds)> sleep;  // the short waits between window tools
  InstallationMonitorSources monitor;                     // the resource monitor's readings
};

struct SystemTab : Tab {
  SystemTab(Window& w, SystemTabSources s);
  ~SystemTab() override;  // in tab.cpp, where ToolTip is complete
  // Builds the tab into the window's system frame.
  void build() override;

  Window& window;
  std::string frame;
  SystemTabSources sources;
  // "Проверка обновлений"; the busy-state pass reaches it too.
  std::string update_check_button;
  // The gauges.
  std::string disk_progress, disk_space_label, app_cpu_progress, app_cpu_label, memory_progress, memory_label;
  std::string system_monitor_button;
  // Fact label paths by their attribute name (distro_label, kernel_label, ...).
  std::map<std::string, std::string> labels;
  std::vector<std::unique_ptr<ToolTip>> tips;
  bool facts_running = false;  // a fact refresh is under way
  // The resource monitor, started only by start_system_monitoring.
  std::unique_ptr<InstallationMonitor> system_monitor;
  // When a process overview last refreshed its lists; none in this window.
  std::optional<std::chrono::steady_clock::time_point> _last_processes_refresh;
  // The resource monitor's last CPU and network figures (Tk thread).
  int last_cpu_usage = 0;
  double last_net_speed = 0.0;
};

// Arms the gauge and fact timers.
void start_background_resource_update(SystemTab& tab);
// One refresh of the gauges; nothing while another tab is shown.
void update_resources_info(SystemTab& tab);
// One refresh of the facts: gathered on a worker, applied here; `then` runs
// once the labels are applied (the timer re-arms from there).
void update_system_info(SystemTab& tab, std::function<void()> then = nullptr);
// The Wine process label from the Programs tab's process list.
void update_wine_processes(SystemTab& tab);
// The "Системный монитор" button.
void open_system_monitor(SystemTab& tab);
// The read-only dialog showing the file behind a system-settings component.
void _show_system_config_content(Window& window, const std::string& component_id, const Json& config);

// The fact label's attribute name -> its text, and the Wine labels' colours,
// for one refresh.
std::map<std::string, FactText> system_fact_texts(const SystemFacts& facts);
// The gauge timer's next delay: 500 ms while the system tab is shown, 5000 ms
// while another is, 1000 ms when the selection cannot be read.
int next_gauge_delay_ms(Window& window);

}  // namespace qvt
