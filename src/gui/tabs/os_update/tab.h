// The OS-update tab " Обновление ОС ": the "Управление" buttons (time sync,
// clean-up, "Обновить OS" and "Отменить"), the execution log and the
// "Детальный прогресс" panel with its three stage bars. "Обновить OS" runs
// the automation worker in AutomationThread; "Отменить" asks, sets the cancel
// flag and, 2 s later (a timer, the window keeps running), tidies up.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base/state.h"
#include "managers/os_update_worker.h"

namespace qvt {

class Application;

// Present while the clock was synchronised since the last reboot; holds the
// local time of that synchronisation.
inline constexpr const char* TIME_SYNC_FLAG = "/tmp/qvt-time-synced";

// What the tab runs with; tests shorten the waits and swap the worker's steps.
struct OsUpdateTabSettings {
  // The automation's steps; empty members are the real ones.
  AutomationSteps automation;
  // How long the stop lets the worker finish its command before tidying up.
  int stop_wait_ms = 2000;
  std::string time_sync_flag = TIME_SYNC_FLAG;
  // The limit of one ntpdate run.
  std::chrono::milliseconds ntpdate_timeout{std::chrono::seconds(30)};
  // How long a result caption stays on the time-sync button.
  int sync_caption_ms = 3000;
  // The servers to try, in order; _get_ntp_servers_list() when empty.
  std::function<std::vector<std::string>()> ntp_servers;
};

// Builds the tab into its frame and fills the application's widget fields.
// Tk thread; throws on a Tk failure (the window then fails to build).
void create_main_tab(Application& app);

// "Обновить OS" and "Отменить". Tk thread.
void start_automation_func(Application& app);
void stop_automation_func(Application& app);

// The panel and the progress manager back to "Подготовка...". Tk thread.
void reset_progress_bars_func(Application& app);

}  // namespace qvt
