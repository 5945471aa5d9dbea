#include "gui/tabs/system/threads.h"

#include <cmath>
#include <exception>
#include <filesystem>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "gui/application.h"
#include "gui/tabs/system/tab.h"
#include "gui/tabs/programs/queries.h"
#include "managers/component_status_manager.h"
#include "monitoring/installation_monitor.h"
#include "core/platform/real_user.h"
#include "core/text/text_case.h"

namespace qvt {

constexpr auto GUI_TIMERS_FRESH = std::chrono::seconds(5);
constexpr int DISPLAY_PERIOD_MS = 500;

std::vector<SystemThreadInfo> _get_all_system_threads_info(Application& app) {
  std::vector<SystemThreadInfo> threads;
  try {
    for (const RunningThread& thread : running_threads()) {
      if (thread.is_caller || thread.name.find("DualStreamLogger") != std::string::npos) continue;
      const bool monitoring = contains_lower(thread.name, "monitoring");
      threads.push_back({(monitoring ? "SystemThread-" : "Thread-") + thread.name, "РАБОТАЕТ",
                         "Поток: " + thread.name + (thread.daemon ? " (daemon)" : "")});
    }
    SystemTab* tab = app.system_tab.get();
    if (tab && tab->_last_processes_refresh) {
      const auto age = std::chrono::steady_clock::now() - *tab->_last_processes_refresh;
      if (age < GUI_TIMERS_FRESH)
        threads.push_back({"GUI-Timers", "АКТИВЕН",
                           "Активные таймеры GUI (последнее обновление: " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
                               "с назад)"});
    }
    if (app.component_status_manager) {
      // The transient marks only: the installed tests are not run for an overview.
      int installing = 0, removing = 0;
      for (auto it = components_config().begin(); it != components_config().end(); ++it) {
        const std::string tag = app.component_status_manager->transient_tag(it.key());
        if (tag == "installing") ++installing;
        if (tag == "removing") ++removing;
      }
      if (installing + removing > 0)
        threads.push_back({"ComponentInstaller-Operations", "АКТИВЕН",
                           "Установка: " + std::to_string(installing) + ", Удаление: " + std::to_string(removing)});
    }
    const ProcessState state = get_process_state();
    if (app.is_running() || state == ProcessState::updating)
      threads.push_back({"SystemUpdater", "АКТИВЕН", "Обновление системы активно"});
    if (tab && tab->system_monitor && tab->system_monitor->is_monitoring())
      threads.push_back({"SystemMonitor", "АКТИВЕН", "Мониторинг системы активен"});
  } catch (const std::exception&) {
    // The overview ends with what it has.
  }
  return threads;
}

void start_system_monitoring(Application& app) {
  SystemTab* tab = app.system_tab.get();
  if (!tab) return;
  if (!tab->system_monitor) {
    std::filesystem::path prefix;
    try {
      prefix = _get_wineprefix(app);
    } catch (const std::exception&) {
      prefix = std::filesystem::path(get_real_user_home()) / ".wine";
    }
    // Samples arrive on the monitor's thread; the window's fields change on the Tk thread.
    auto post = app.detached_poster();
    Application* window = &app;
    tab->system_monitor = std::make_unique<InstallationMonitor>(
        prefix, [post, window](const InstallationMonitorStatus& status) {
          const int cpu = status.cpu_usage;
          const double net = status.network_speed;
          post([window, cpu, net] {
            window->last_cpu_usage = cpu;
            window->last_net_speed = net;
          });
        },
        tab->sources.monitor);
  }
  tab->system_monitor->start_monitoring();
}

void stop_system_monitoring(Application& app) {
  SystemTab* tab = app.system_tab.get();
  if (!tab || !tab->system_monitor) return;
  tab->system_monitor->stop_monitoring();
  tab->system_monitor.reset();
}

void _update_system_display(Application& app) {
  auto post = app.detached_poster();
  Application* window = &app;
  app.timers().schedule_after(DISPLAY_PERIOD_MS, [post, window] { post([window] { _update_system_display(*window); }); });
}

}  // namespace qvt
