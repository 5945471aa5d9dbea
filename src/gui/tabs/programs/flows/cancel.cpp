#include "gui/tabs/programs/flows/cancel.h"

#include <exception>
#include <string>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_runner.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/tk/tk_calls.h"
#include "gui/tabs/programs/flows/flow_shared.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "handlers/component_handler.h"
#include "handlers/wine/wine_processes.h"
#include "managers/installer/component_installer.h"

namespace qvt {

namespace {

constexpr const char* KIT_QUESTION =
    "Прервать создание автономного или монолитного архива?\n\n"
    "Текущий файл архива может остаться незавершённым или удалённым (.tmp).";
constexpr const char* OPERATION_QUESTION =
    "Вы уверены, что хотите прервать текущую операцию?\n\n"
    "Это может привести к неполной установке/удалению компонентов.";

bool operator_agrees(WineTab& tab, ProcessState state) {
  TclResult answer =
      tcl_call({"tk_messageBox", "-parent", tab.window.main_window().empty() ? "." : tab.window.main_window(), "-type",
                "yesno", "-icon", "warning", "-title", "Подтверждение отмены", "-message",
                state == ProcessState::offline_archive && !tab.window.space_cleanup_running() ? KIT_QUESTION
                                                                                              : OPERATION_QUESTION});
  return answer.ok && answer.value == "yes";
}

void report_runner(const std::function<std::vector<RunningProcessInfo>()>& running_processes) {
  try {
    const auto running = running_processes();
    if (running.empty()) {
      log_info("Активных процессов не найдено");
      return;
    }
    log_info("Найдено " + std::to_string(running.size()) + " активных процессов, ожидаем их корректного завершения...");
    for (const auto& process : running)
      log_info("Процесс " + std::to_string(process.pid) + " (" + process.name +
               ") будет завершен при следующей проверке CANCEL_OPERATION");
  } catch (const std::exception& e) {
    log_info(std::string(" Ошибка получения списка процессов: ") + e.what());
  }
}

}  // namespace

void stop_wine_and_report(ComponentHandler* handler,
                          const std::function<std::vector<RunningProcessInfo>()>& running_processes,
                          double wine_wait_seconds) {
  if (handler) {
    log_info("Остановка процессов Wine...");
    // Only Wine's own executables of the real user or of this program's tree.
    _force_terminate_wine_processes();
    handler->_terminate_wineserver();
    _wait_for_all_processes_terminated(wine_wait_seconds);
  }
  if (running_processes) report_runner(running_processes);
}

void cancel_operation(WineTab& tab, const WineCancelSeams& seams) {
  // The operator confirms the cancel.
  const ProcessState state = get_process_state();
  if (!operator_agrees(tab, state)) return;
  // The window kept running while the question was open: an operation that
  // ended meanwhile (a kit that was written) is not "cancelled" afterwards.
  if (get_process_state() != state) {
    log_info("Отмена не выполнена: операция уже завершилась");
    return;
  }
  // Shown at once; the stop below runs elsewhere.
  log_info("Пользователь запросил отмену операции");
  set_wine_stage(tab, "Отмена операции...", "orange");
  if (widget_exists(tab.cancel_operation_button)) set_button_state_with_color(tab.cancel_operation_button, "disabled");
  // The cancel flag and the progress bar.
  set_cancel_operation(true);
  if (auto manager = get_global_progress_manager())
    manager->update_progress("cancel", "Операция отменена", 0, 0, "Операция прервана пользователем");
  tab.window.is_running() = false;
  // A kit build has no Wine processes of its own to stop. The stop holds its
  // handler: the window may close (and the installer go) while it waits.
  std::shared_ptr<ComponentHandler> handler;
  if (state != ProcessState::offline_archive && tab.window.installer()) {
    const auto& entries = tab.window.installer()->component_handlers.entries();
    if (!entries.empty()) handler = entries.front().second;
  }
  std::function<std::vector<RunningProcessInfo>()> running = seams.running_processes;
  if (!running)
    if (UniversalProcessRunner* runner = tab.window.universal_runner())
      running = [runner] { return runner->get_running_processes(); };
  const double wait = seams.wine_wait_seconds;
  const auto on_done = seams.on_done;
  if (!start_daemon_thread(
          "CancelOperationThread",
          [handler, running, wait, on_done] {
            // The waiter hears of the end also when the stop threw.
            struct Done {
              const std::function<void()>& call;
              ~Done() {
                if (call) call();
              }
            } done{on_done};
            stop_wine_and_report(handler.get(), running, wait);
          },
          "Ошибка отмены операции") &&
      on_done)
    on_done();
}

}  // namespace qvt
