/*
 * Clears component statuses that an interrupted operation left behind, provided nothing that looks
 * like installation work is running. The check starts on the Tk thread, asks its questions on a
 * worker, and sends the widget work back through the window's poster. Posted steps rely on their
 * order: archive rows are cleared before the statuses and the column are redrawn. An apt scan
 * without an answer counts as activity, and the statuses are then kept.
 */
#include "gui/tabs/programs/check.h"

#include <exception>

#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/proc_info.h"
#include "core/process/process_runner.h"
#include "core/process/process_state.h"
#include "gui/tk/tk_calls.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "handlers/wine/wine_processes.h"
#include "managers/component_status_manager.h"
#include "managers/installer/component_installer.h"
#include "core/text/text_case.h"

namespace qvt {

namespace {

// Does nothing once the label is gone, so a late step of the check can call it without looking
// first.
void stage(WineTab& tab, const std::string& text, const char* colour) {
  if (widget_exists(tab.window.bottom_panel().wine_stage_label))
    tcl_call({tab.window.bottom_panel().wine_stage_label, "configure", "-text", text, "-foreground", colour});
}

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// Is installation work under way anywhere?
bool installation_activity(WineTab& tab, const WineCheckScans& scans) {
  // A runner that is not running itself may still list processes it started; either one keeps the
  // statuses.
  if (UniversalProcessRunner* runner = tab.window.universal_runner())
    if (runner->is_running() || !runner->get_running_processes().empty()) return true;
  // Wine processes count only while the installer has a handler. Without one, a running Wine
  // program does not hold the check back. A scan handed in by the caller replaces the real one.
  if (tab.window.installer() && tab.window.installer()->_get_any_handler() &&
      (scans.wine_running ? scans.wine_running() : !_check_wine_processes_running().empty()))
    return true;
  const std::optional<bool> apt = scans.apt ? scans.apt() : scan_apt_dpkg_activity();
  // No answer is taken as work under way, since clearing could wipe the status of a live
  // operation.
  if (!apt) {
    log_error("Сведения о процессах недоступны: статусы компонентов остаются как есть");
    return true;
  }
  return *apt;
}

}  // namespace

// Two things must come together: a package tool, known by exact name or by a substring of the
// lowercased command line, and an action word. `apt-get install vim` has both and counts; `dpkg
// -l` names the tool but no action and does not.
bool is_apt_dpkg_work(const std::string& name, const std::string& cmdline) {
  const std::string line = to_lower_utf8(cmdline);
  const bool apt = name == "apt" || name == "apt-get" || name == "dpkg" || name == "aptd" || contains(line, "apt") ||
                   contains(line, "dpkg");
  return apt && (contains(line, "install") || contains(line, "upgrade") || contains(line, "configure") ||
                 contains(line, "remove"));
}

std::optional<bool> scan_apt_dpkg_activity() {
  try {
    for (const auto& process : list_processes()) {
      const auto args = read_cmdline(process.pid);  // empty once the process has ended
      std::string cmdline;
      // The arguments are joined with single spaces: `apt`, `install`, `vim` become `apt install
      // vim`. An ended process gives an empty line, which holds no action word, so it does not
      // count.
      for (const auto& arg : args) cmdline += (cmdline.empty() ? "" : " ") + arg;
      if (is_apt_dpkg_work(process.name, cmdline)) return true;
    }
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка проверки процессов apt/dpkg: ") + e.what());
  }
  return false;
}

void run_wine_check(WineTab& tab, WineCheckScans scans) {
  stage(tab, "Проверка...", "blue");
  // Both ends of the check, the good one and the failed one, call update_buttons_state() to settle
  // the buttons again.
  if (widget_exists(tab.check_wine_button)) set_button_state_with_color(tab.check_wine_button, "disabled");
  WineTab* owner = &tab;
  auto post = tab.window.detached_poster();
  start_daemon_thread(
      "WineCheckThread",
      [owner, post, scans] {
        try {
          if (!installation_activity(*owner, scans)) {
            log_info("Активных процессов установки/обновления не обнаружено, очищаем зависшие статусы");
            if (owner->window.component_statuses()) owner->window.component_statuses()->clear_all_states();
            log_info("Зависшие статусы очищены, будет показано реальное состояние компонентов");
            // The rows belong to the tab, so they are cleared on the Tk thread. That happens after
            // the worker has left its own try block, hence the separate one inside.
            post([owner] {
              try {
                owner->archive_rows.clear_all();
                universal_print("Сброшены транзиентные статусы автономных архивов (покажутся фактические по файлам)",
                                {"analysis", "INFO", true});
              } catch (const std::exception& e) {
                universal_print(std::string("Ошибка сброса статусов автономных архивов при проверке: ") + e.what(),
                                {"analysis", "ERROR", true});
              }
            });
          } else {
            log_info("Обнаружены активные процессы установки/обновления, статусы не очищаются");
          }
          // Posted in both cases, cleared or not. It stands behind the row reset in the queue, so
          // the redraw shows the state after it.
          post([owner] {
            _update_wine_status(*owner);
            _refresh_availability_column(*owner, "wave");
            update_buttons_state();
            stage(*owner, "Проверка завершена", "green");
          });
        } catch (const std::exception& e) {
          // Copied for the posted function, which runs when the exception no longer exists.
          const std::string message = e.what();
          post([owner, message] {
            stage(*owner, "Ошибка проверки: " + message, "red");
            update_buttons_state();
          });
        }
      },
      "Проверка компонентов");
}

}  // namespace qvt
