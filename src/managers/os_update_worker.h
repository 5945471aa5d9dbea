// The automation behind the OS-update tab's "Обновить OS": one background pass
// that makes the repositories ready, prints the apt statistics and updates the
// system, checking the cancel flag between the steps and keeping the process
// state. "Отменить" hands over to the tab's stop. The pass runs in the daemon
// thread AutomationThread and never lets an error escape.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "managers/os_update_window.h"

namespace qvt {

// The statistics queries of one pass, each true when its query ran.
struct AutomationStatistics {
  std::function<bool()> get_updatable_packages;
  std::function<bool()> get_autoremove_packages;
  std::function<bool()> calculate_install_stats;
  std::function<void()> display_statistics;
};

// The three steps of a pass; empty members mean the real ones: repository
// readiness for the window, SystemStats, and update_system() of the window's
// system updater.
struct AutomationSteps {
  std::function<std::pair<bool, std::string>()> ensure_repos_ready;
  std::function<AutomationStatistics()> statistics;
  std::function<bool()> update_system;
};

// Hand over to the OS-update tab's start and stop. Tk thread.
void start_automation(OsUpdateAutomationHost& app);
void stop_automation(OsUpdateAutomationHost& app);

// The worker body; returns nothing and never throws.
void run_automation(OsUpdateAutomationHost& app, const AutomationSteps& steps = {});

// Starts the daemon thread AutomationThread running run_automation(app). The
// flag stays true while the thread runs; null when no thread could be made.
// `app` must outlive the thread.
std::shared_ptr<const std::atomic<bool>> start_automation_thread(OsUpdateAutomationHost& app,
                                                                 AutomationSteps steps = {});

// Clears the running flag when it is set; true for the one caller that cleared
// it, who then restores the buttons.
bool clear_running_flag(std::atomic<bool>& is_running);

}  // namespace qvt
