// The OS-update tab " Обновление ОС ": the "Управление" buttons (time sync,
// clean-up, "Обновить OS" and "Отменить"), the execution log and the
// "Детальный прогресс" panel with its three stage bars. "Обновить OS" runs
// the automation worker in AutomationThread; "Отменить" asks, sets the cancel
// flag and, 2 s later (a timer, the window keeps running), tidies up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/state.h"
#include "gui/tabs/os_update/progress.h"
#include "gui/window.h"
#include "managers/os_update_worker.h"

namespace qvt {

class InstallationProcessHost;
class OsUpdateAutomationHost;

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

// The tab's widgets and state. The automation worker runs on `host` (the
// application), which hands its start, stop and buttons back to this tab.
struct OsUpdateTab : Tab {
  OsUpdateTab(Window& window, OsUpdateAutomationHost& host, InstallationProcessHost& processes,
              OsUpdateTabSettings settings);

  Window& window;
  OsUpdateAutomationHost& host;
  InstallationProcessHost& processes;
  const OsUpdateTabSettings settings;

  // Tk paths; empty = absent.
  std::string log_text, stage_label, detail_label, start_button, stop_button;
  std::string download_progress, unpack_progress, config_progress, download_label, unpack_label, config_label;
  std::string sync_time_button, cleanup_space_button;

  // The last AutomationThread's alive flag; null before the first start.
  std::shared_ptr<const std::atomic<bool>> process_thread;
  // Progress messages the GUI pump hands to the tab's handlers.
  ProgressMessageQueue terminal_queue;
  std::atomic<bool> _time_sync_running{false};
  // A confirmed stop waits before it tidies up; a start clicked meanwhile runs after it.
  bool _stop_pending = false;
  bool _start_after_stop = false;
  // Megabytes summed over "[PROGRESS]" messages (Tk thread).
  std::atomic<double> current_download_size{0.0};

  // Builds the tab into its frame. Tk thread; throws on a Tk failure (the
  // window then fails to build).
  void build() override;

  // "Обновить OS" enabled, "Отменить" disabled, each only when it exists.
  void restore_update_buttons();
  // The stage and detail lines follow a status (posted; any thread).
  void show_status(const std::string& status, const std::string& detail);
  // The detail line takes `text` when the tab is hidden; false (nothing
  // shown) while it is shown or absent. Tk thread; throws on a Tk failure.
  bool show_detail_while_hidden(const std::string& text);
  // The three detail bars to 0 and their labels to "0 / 0 (0%)"; the widgets
  // the tab lacks are skipped. Tk thread.
  void reset_detailed_bars();
  // The bar reset's "Подготовка..." holds only while a request prepares: once
  // the window is idle and the automation not running, the stage line rests
  // at "Готов к запуску". Tk thread.
  void end_preparation();
};

// "Обновить OS" and "Отменить". Tk thread.
void start_automation_func(OsUpdateTab& tab);
void stop_automation_func(OsUpdateTab& tab);

// The panel and the progress manager back to "Подготовка...". Tk thread.
void reset_progress_bars_func(OsUpdateTab& tab);

}  // namespace qvt
