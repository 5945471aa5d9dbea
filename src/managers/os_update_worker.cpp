/*
 * Runs one update pass on a background thread: the repository check, the statistics, then the
 * system update, with the cancel flag read at the start of each step. A false from either of the
 * first two ends the pass early, and empty members of AutomationSteps fall back to the real
 * implementations. A step that ends the pass shows its closing status before it returns.
 * final_step() then releases the process state and the running flag, in that order, because the
 * state is reset only while the flag is still set. The tab's stop shares that flag.
 */
#include "managers/os_update_worker.h"

#include <exception>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "managers/parser_catch_up.h"
#include "managers/repo_readiness.h"
#include "managers/system_stats.h"
#include "managers/system_updater.h"
#include "repos/repo_check_run.h"

namespace qvt {

namespace {

// Lines that go to the execution log as well.

constexpr const char* STOPPED = "[INFO] Процесс остановлен пользователем";

// Closing statuses of a pass that ends before its result: the panel then
// shows how the pass ended, not the step it was at.
constexpr const char* STOPPED_STATUS = "Операция остановлена";
constexpr const char* REPOS_FAILED_STATUS = "Ошибка проверки репозиториев";
constexpr const char* FAILED_STATUS = "Обновление системы завершено с ошибками!";

// Chooses the label colour and the progress event: stopped sends "cancel", while success and
// failure both send "complete" and differ only in colour.
enum class PassEnd { success, failure, stopped };

// Every end of the pass ends its progress session first: the timer and the
// disk count stop, and the next request is timed from its own start. The
// stage label takes the colour of how it ended, so a failure never shows in
// the OS update's green.
void end_progress_session(const std::string& status, PassEnd end) {
  auto manager = get_global_progress_manager();
  if (!manager) return;
  ProgressExtras extras;
  extras.stage_color = end == PassEnd::failure   ? STAGE_FAILURE_COLOR
                       : end == PassEnd::stopped ? STAGE_WARNING_COLOR
                                                 : STAGE_SYSTEM_UPDATE_COLOR;
  // The current percentage is passed back unchanged, so a pass stopped at 40 stays at 40 and
  // doesn't jump to the end.
  const double percent = manager->global_progress();
  manager->update_progress(end == PassEnd::stopped ? "cancel" : "complete", status, percent, percent, "", extras);
}

// The session is ended before the status is written. Standard exceptions are caught here because
// run_automation() also calls this from its own catch handlers, where another throw would skip
// final_step().
void closing_status(OsUpdateAutomationHost& app, const std::string& status, PassEnd end) {
  try {
    end_progress_session(status, end);
    app.update_status(status, "");
  } catch (const std::exception& e) {
    log_warning(std::string("[WARNING] Не удалось показать итог обновления: ") + e.what());
  }
}

// The end of a pass returns the window to idle, unless the tab's stop has
// taken the running flag: that stop frees the window itself once this thread
// has ended, so nothing new starts beside it.
void leave_busy_state(OsUpdateAutomationHost& app) {
  // The flag must still be set at this point, so call this before clear_running_flag(); afterwards
  // it would do nothing and the window would stay busy.
  if (app.is_running().load()) set_process_state(ProcessState::idle);
}

// Gives log lines a name even when the current thread has none.
std::string thread_label() {
  const std::string name = current_thread_name();
  return name.empty() ? std::string("AutomationThread") : name;
}

// The cast gives null for a host that isn't also a GuiInstance, and that null is passed on as it
// is.
std::pair<bool, std::string> real_readiness(OsUpdateAutomationHost& app) {
  return ensure_repos_ready_for_install(dynamic_cast<GuiInstance*>(&app), {}, REPO_CHECK_TIMEOUT_DEFAULT);
}

// All four functions share one SystemStats, so display_statistics() runs on the same object the
// three queries used. The shared pointer keeps it alive until the last function is destroyed.
AutomationStatistics real_statistics() {
  auto stats = std::make_shared<SystemStats>();
  return {[stats] { return stats->get_updatable_packages(); }, [stats] { return stats->get_autoremove_packages(); },
          [stats] { return stats->calculate_install_stats(); }, [stats] { stats->display_statistics(); }};
}

// A missing updater is reported by exception, which update_step() catches and turns into a failed
// update.
bool real_update(OsUpdateAutomationHost& app) {
  SystemUpdater* updater = app.system_updater();
  if (!updater) throw std::runtime_error("system_updater не создан");
  return updater->update_system();
}

// The pass runs outside the Tk thread, so the reload is queued and not called directly. A host
// without this interface or without a table is skipped, and the pass goes on.
void reload_repositories_tab(OsUpdateAutomationHost& app) {
  auto* tab = dynamic_cast<RepositoriesTabHost*>(&app);
  if (!tab || !tab->has_repos_tree()) return;
  tab->post_to_tk([tab] { tab->load_repositories(); });
}

// The repository check; false ends the pass.
bool repositories_step(OsUpdateAutomationHost& app, const AutomationSteps& steps) {
  app.update_status("Проверка репозиториев", "Репозитории");
  log_info("[INFO] Начинаем проверку репозиториев");
  // The flag is read once here, before the check starts; if a cancel arrives during a check that
  // succeeds, statistics_step() is the next to see it.
  if (get_cancel_operation()) {
    log_info(STOPPED);
    closing_status(app, STOPPED_STATUS, PassEnd::stopped);
    return false;
  }
  try {
    // A supplied step replaces the real check completely; both give a success flag and a message,
    // and the message matters only on failure.
    const auto [ok, message] = steps.ensure_repos_ready ? steps.ensure_repos_ready() : real_readiness(app);
    if (!ok) {
      // Nothing found to check is not a failed check: the pass ends saying so.
      const bool none_found = message.starts_with(NO_REPOSITORIES_FOUND);
      // The match is by prefix, so the message may carry more text after it. The status shows just
      // the fixed phrase, and the full message goes to the [REPOS] line.
      const std::string failure = none_found ? NO_REPOSITORIES_FOUND : REPOS_FAILED_STATUS;
      gui_info("[REPOS] " + message);
      gui_error("[ERROR] " + failure);
      log_error("[ERROR] " + failure);
      closing_status(app, failure, PassEnd::failure);
      return false;
    }
    reload_repositories_tab(app);
    gui_info("[OK] Проверка репозиториев завершена успешно");
    log_info("[INFO] Проверка репозиториев завершена успешно");
    return true;
  } catch (const std::exception& e) {
    log_error(std::string(" Ошибка в модуле репозиториев: ") + e.what());
    gui_error(std::string(" Критическая ошибка в модуле репозиториев: ") + e.what());
    closing_status(app, REPOS_FAILED_STATUS, PassEnd::failure);
    return false;
  }
}

// The look at the system before the update; false only after a cancel. A failed
// query only warns.
bool statistics_step(OsUpdateAutomationHost& app, const AutomationSteps& steps) {
  app.update_status("Анализ состояния системы", "Статистика");
  log_info("[INFO] Начинаем анализ статистики системы");
  if (get_cancel_operation()) {
    log_info(STOPPED);
    closing_status(app, STOPPED_STATUS, PassEnd::stopped);
    return false;
  }
  try {
    const AutomationStatistics stats = steps.statistics ? steps.statistics() : real_statistics();
    // Each query that returns false gives a warning and the next one still runs. An exception
    // instead skips the remaining queries and the display.
    if (!stats.get_updatable_packages()) {
      gui_warning("[WARNING] Предупреждение: не удалось получить список обновлений");
      log_warning("[WARNING] Не удалось получить список обновлений");
    }
    if (!stats.get_autoremove_packages()) {
      gui_warning("[WARNING] Предупреждение: не удалось проанализировать автоудаление");
      log_warning("[WARNING] Не удалось проанализировать автоудаление");
    }
    if (!stats.calculate_install_stats()) {
      gui_warning("[WARNING] Предупреждение: не удалось подсчитать пакеты для установки");
      log_warning("[WARNING] Не удалось подсчитать пакеты для установки");
    }
    stats.display_statistics();
    gui_info("[OK] Анализ статистики завершен успешно!");
  } catch (const std::exception& e) {
    log_error(std::string(" Ошибка в модуле статистики: ") + e.what());
    gui_error(std::string(" Ошибка в модуле статистики: ") + e.what());
  }
  // Reached after an exception too: the figures are for information, so failing to get them
  // doesn't hold back the update.
  return true;
}

// The update and its closing status; false after a cancel (the pass then ends
// without a result).
bool update_step(OsUpdateAutomationHost& app, const AutomationSteps& steps) {
  // Set before the cancel test, so a stop found just below leaves the state at updating until
  // final_step() resets it.
  set_process_state(ProcessState::updating);
  app.update_status("Запуск обновления системы", "Обновление");
  gui_info("[PROCESS] Запуск обновления системы...");
  log_info("[INFO] Начинаем обновление системы");
  if (get_cancel_operation()) {
    log_info(STOPPED);
    closing_status(app, STOPPED_STATUS, PassEnd::stopped);
    return false;
  }
  bool updated = false;
  try {
    // A false result and an exception both count as a failed update and share the closing code
    // below.
    updated = steps.update_system ? steps.update_system() : real_update(app);
    if (updated)
      gui_info("[OK] Обновление системы завершено успешно");
    else
      gui_error("[ERROR] Обновление системы завершено с ошибкой");
  } catch (const std::exception& e) {
    gui_error(std::string(" Критическая ошибка в модуле обновления: ") + e.what());
    updated = false;
  }
  // The closing status comes after the window has shown the update's last figures.
  if (SystemUpdater* updater = app.system_updater()) wait_for_parser(*updater);
  // Success is tested before the cancel flag, so an update that finished is shown as successful
  // even if a cancel came late. The flag only decides whether an unsuccessful update is shown as
  // stopped or failed.
  if (updated) {
    closing_status(app, "Обновление системы завершено успешно!", PassEnd::success);
    gui_info("[SUCCESS] Обновление системы завершено успешно!");
  } else if (get_cancel_operation()) {
    closing_status(app, STOPPED_STATUS, PassEnd::stopped);
    gui_error("[ERROR] Обновление системы завершено с ошибками!");
    gui_warning("[WARNING] Обновление системы завершилось с ошибкой");
  } else {
    closing_status(app, FAILED_STATUS, PassEnd::failure);
    gui_error("[ERROR] Обновление системы завершено с ошибками!");
    gui_warning("[WARNING] Обновление системы завершилось с ошибкой");
  }
  leave_busy_state(app);
  // True means the update was attempted, not that it succeeded; run_automation() ignores the
  // value.
  return true;
}

// Each half has its own try block, so a failure to reset the state doesn't prevent the buttons
// from being restored.
void final_step(OsUpdateAutomationHost& app) {
  log_debug("Поток " + thread_label() + " завершил выполнение (run_automation)");
  try {
    leave_busy_state(app);
  } catch (const std::exception& e) {
    gui_warning(std::string("[WARNING] Не удалось сбросить PROCESS_STATE в idle: ") + e.what());
  }
  try {
    // If the tab's stop has already cleared the flag, the exchange fails and nothing is queued
    // here, so the buttons are restored by one side only.
    if (clear_running_flag(app.is_running())) {
      app.post_to_tk([&app] { app.restore_update_buttons(); });
      log_info("[INFO] GUI мастер установки завершён");
    }
  } catch (const std::exception& e) {
    log_warning(std::string("[WARNING] Не удалось восстановить кнопки: ") + e.what());
  }
}

}  // namespace

// The compare-exchange tests and clears in one atomic step. When two threads call this with the
// flag set, one gets true and the other false; a separate load and store could give true to both.
bool clear_running_flag(std::atomic<bool>& is_running) {
  bool expected = true;
  return is_running.compare_exchange_strong(expected, false);
}

void start_automation(OsUpdateAutomationHost& app) { app.tab_start_automation(); }

void stop_automation(OsUpdateAutomationHost& app) { app.tab_stop_automation(); }

void run_automation(OsUpdateAutomationHost& app, const AutomationSteps& steps) {
  try {
    log_debug("Поток " + thread_label() + " начал выполнение (run_automation)");
    log_info("[AUTOMATION] run_automation() начал выполнение!");
    app.update_status("Запуск обновления системы", "");
    gui_info("=== Обновление системы ===");
    // The && chain runs each step only if the one before returned true, so a failed repository
    // check never reaches the update.
    if (repositories_step(app, steps) && statistics_step(app, steps)) update_step(app, steps);
  } catch (const std::exception& e) {
    gui_error(std::string(" Критическая ошибка в GUI автоматизации: ") + e.what());
    const std::string log_file = get_global_log_file();
    gui_info(log_file.empty() ? std::string("Проверьте лог файл (путь недоступен)") : "Проверьте лог файл: " + log_file);
    closing_status(app, FAILED_STATUS, PassEnd::failure);
  } catch (...) {
    gui_error(" Критическая ошибка в GUI автоматизации: неизвестная ошибка");
    const std::string log_file = get_global_log_file();
    gui_info(log_file.empty() ? std::string("Проверьте лог файл (путь недоступен)") : "Проверьте лог файл: " + log_file);
    closing_status(app, FAILED_STATUS, PassEnd::failure);
  }
  // Placed after the handlers so that it runs for a finished pass, an early end and a caught
  // exception alike.
  final_step(app);
}

// The thread owns the moved steps and a share of the flag but holds app by reference, hence the
// lifetime demand on the caller.
std::shared_ptr<const std::atomic<bool>> start_automation_thread(OsUpdateAutomationHost& app, AutomationSteps steps) {
  // True before the thread starts, so a caller that checks at once doesn't mistake a thread not
  // yet scheduled for a finished one.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const bool started = start_daemon_thread("AutomationThread", [&app, steps = std::move(steps), alive] {
    // The destructor clears the flag when the thread body is left, by return or by unwinding. By
    // then final_step() has run, so a false flag means the pass no longer uses app directly,
    // though a queued button restore may still be pending.
    struct Done {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Done() { flag->store(false); }
    } done{alive};
    run_automation(app, steps);
  });
  // With no thread, nothing would ever clear the flag, so null is returned in place of one that
  // stays true.
  if (!started) return nullptr;
  return alive;
}

}  // namespace qvt
