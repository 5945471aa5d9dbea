/*
 * Lists what the program is doing at the moment and runs the resource monitor whose samples feed
 * the tab's last CPU and network figures. The list joins named threads with entries derived from
 * timestamps, component marks and running flags, so an entry need not stand for a thread of its
 * own. Monitor samples are handed over through the window's detached poster, which keeps writes to
 * the tab on the Tk thread. Starting creates the monitor on first use, and stopping destroys it.
 */
#include "gui/tabs/system/threads.h"

#include <cmath>
#include <exception>
#include <filesystem>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "gui/tabs/system/tab.h"
#include "gui/tk/tk_bridge.h"
#include "managers/component_status_manager.h"
#include "monitoring/installation_monitor.h"
#include "core/platform/real_user.h"
#include "core/text/text_case.h"

namespace qvt {

constexpr auto GUI_TIMERS_FRESH = std::chrono::seconds(5);
constexpr int DISPLAY_PERIOD_MS = 500;

std::vector<SystemThreadInfo> _get_all_system_threads_info(SystemTab& tab) {
  std::vector<SystemThreadInfo> threads;
  try {
    for (const RunningThread& thread : running_threads()) {
      if (thread.is_caller || thread.name.find("DualStreamLogger") != std::string::npos) continue;
      const bool monitoring = contains_lower(thread.name, "monitoring");
      threads.push_back({(monitoring ? "SystemThread-" : "Thread-") + thread.name, "РАБОТАЕТ",
                         "Поток: " + thread.name + (thread.daemon ? " (daemon)" : "")});
    }
    if (tab._last_processes_refresh) {
      const auto age = std::chrono::steady_clock::now() - *tab._last_processes_refresh;
      // The age is cut to whole seconds, so 4.9 s reads as 4, and at exactly 5 s the entry is
      // gone.
      if (age < GUI_TIMERS_FRESH)
        threads.push_back({"GUI-Timers", "АКТИВЕН",
                           "Активные таймеры GUI (последнее обновление: " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
                               "с назад)"});
    }
    if (ComponentStatusManager* statuses = tab.window.component_statuses()) {
      // The transient marks only: the installed tests are not run for an overview.
      int installing = 0, removing = 0;
      for (auto it = components_config().begin(); it != components_config().end(); ++it) {
        const ComponentTag tag = statuses->transient_tag(it.key());
        if (tag == ComponentTag::installing) ++installing;
        if (tag == ComponentTag::removing) ++removing;
      }
      // One entry carries both counts: two installs and no removal give "Установка: 2, Удаление:
      // 0".
      if (installing + removing > 0)
        threads.push_back({"ComponentInstaller-Operations", "АКТИВЕН",
                           "Установка: " + std::to_string(installing) + ", Удаление: " + std::to_string(removing)});
    }
    const ProcessState state = get_process_state();
    // Either sign is enough, and both together still add a single entry.
    if (tab.window.is_running() || state == ProcessState::updating)
      threads.push_back({"SystemUpdater", "АКТИВЕН", "Обновление системы активно"});
    if (tab.system_monitor && tab.system_monitor->is_monitoring())
      threads.push_back({"SystemMonitor", "АКТИВЕН", "Мониторинг системы активен"});
  } catch (const std::exception&) {
    // The overview ends with what it has.
  }
  return threads;
}

void start_system_monitoring(SystemTab& tab) {
  // An existing monitor is reused with the prefix it was built with; the default prefix is read
  // again only after a stop has dropped it.
  if (!tab.system_monitor) {
    std::filesystem::path prefix;
    try {
      prefix = tab.window.default_wineprefix();
    } catch (const std::exception&) {
      prefix = std::filesystem::path(get_real_user_home()) / ".wine";
    }
    // Samples arrive on the monitor's thread; the tab's fields change on the Tk thread.
    auto post = tab.window.detached_poster();
    SystemTab* target = &tab;
    tab.system_monitor = std::make_unique<InstallationMonitor>(
        prefix,
        [post, target](const InstallationMonitorStatus& status) {
          // The two figures are copied out because the posted lambda may run after this callback
          // has returned, when the status reference may no longer be valid.
          const int cpu = status.cpu_usage;
          const double net = status.network_speed;
          post([target, cpu, net] {
            target->last_cpu_usage = cpu;
            target->last_net_speed = net;
          });
        },
        tab.sources.monitor);
  }
  tab.system_monitor->start_monitoring();
}

void stop_system_monitoring(SystemTab& tab) {
  if (!tab.system_monitor) return;
  tab.system_monitor->stop_monitoring();
  tab.system_monitor.reset();
}

void _update_system_display(SystemTab& tab) {
  auto post = tab.window.detached_poster();
  SystemTab* target = &tab;
  // The timer only posts the next call, and that call arms the following one, so the real period
  // is 500 ms plus the wait in the queue.
  tab.window.timers().schedule_after(DISPLAY_PERIOD_MS,
                                     [post, target] { post([target] { _update_system_display(*target); }); });
}

}  // namespace qvt
