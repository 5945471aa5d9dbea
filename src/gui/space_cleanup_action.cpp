#include "gui/space_cleanup_action.h"

#include <memory>
#include <string>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_calls.h"
#include "gui/tabs/programs/tab.h"
#include "gui/widgets/button_state.h"
#include "managers/component_status_manager.h"
#include "managers/system_stats.h"
#include "repos/repo_checker.h"
#include "core/text/strings.h"

namespace qvt {

namespace {

constexpr const char* CAPTION = "Очистить систему!";

bool CLEANUP_RUNNING = false;  // Tk thread


void give_button_back(Application& app) {
  if (!widget_exists(app.cleanup_space_button)) return;
  tcl_call({app.cleanup_space_button, "configure", "-text", CAPTION});
  set_button_state_with_color(app.cleanup_space_button, "normal");
}

// Something runs that may still use what the clean-up deletes.
bool operation_running(Application& app) {
  if (get_process_state() != ProcessState::idle) return true;
  if (app.component_status_manager)
    for (const auto& [id, status] : app.component_status_manager->get_all_components_status())
      if (status.tag == "installing" || status.tag == "removing") return true;
  if (app.is_running_.load()) return true;
  if (app.wine_tab && app.wine_tab->archive_rows._monolith_building_dunvale) return true;
  if (app.repos_tab &&
      (app.repos_tab->check_running || app.repos_tab->apt_update_running || app.repos_tab->auto_check_running))
    return true;
  return running_isolated_probes() > 0;
}

// Every archive mark emptied and every catalog archive row redrawn (Tk thread).
void refresh_archive_rows(Application& app) {
  try {
    if (app.wine_tab) {
      ArchiveRowState& rows = app.wine_tab->archive_rows;
      for (auto* set : {&rows.pending_download_archives, &rows.downloading_archives, &rows.download_error_archives,
                        &rows.pending_remove_archives, &rows.removing_archives, &rows.remove_error_archives,
                        &rows.preparing_archives})
        set->clear();
    }
    for (const auto& record : catalog_archives()) {
      const std::string id = trim(json_text(record, "id"));
      if (!id.empty()) update_single_component_row(app, std::string(ARCHIVE_ROW_PREFIX) + id);
    }
  } catch (const std::exception& e) {
    gui_line(std::string("[WARNING] Не удалось обновить статусы автономных архивов: ") + e.what(), "WARNING");
  }
}

constexpr const char* STAGE_START = "Запуск глубокой очистки места на диске...";
constexpr const char* STAGE_DONE = "Очистка завершена";
constexpr const char* STAGE_STOPPED = "Операция остановлена";
constexpr const char* STAGE_FAILED = "Ошибка очистки или проверок";

void report(const char* process_type, const char* stage, double percent) {
  if (auto manager = get_global_progress_manager()) manager->update_progress(process_type, stage, percent, percent);
}

// True (with the worker's line) when the operator has cancelled.
bool stopped() {
  if (!get_cancel_operation()) return false;
  gui_line("[INFO] Процесс остановлен пользователем");
  return true;
}

enum class Outcome { done, stopped, failed };

// The end on the Tk thread: the rows redrawn, the panel's figures frozen, the
// window idle and the button back.
void finish(Application& app, Outcome outcome) {
  refresh_archive_rows(app);
  if (outcome == Outcome::done)
    report("complete", STAGE_DONE, 100);
  else
    report("cancel", outcome == Outcome::stopped ? STAGE_STOPPED : STAGE_FAILED, 0);
  CLEANUP_RUNNING = false;
  set_process_state(ProcessState::idle);
  give_button_back(app);
}

Outcome clean_and_check(Application& app, const CleanupActionSeams& seams, bool check_disk) {
  gui_line("[INFO] Запуск глубокой очистки места на диске...");
  if (stopped()) return Outcome::stopped;
  CleanupOptions options;
  options.stop_requested = [] { return get_cancel_operation(); };
  const CleanupResult result = seams.cleanup ? seams.cleanup() : deep_cleanup_space(options);
  for (const auto& line : result.details) gui_line("[CLEANUP] " + line);
  if (result.skipped_local_archives)
    gui_line("[CLEANUP] Монолитный архив не найден/манифест недоступен — локальные архивы компонентов не удалялись "
             "(они уникальны)");
  if (stopped()) return Outcome::stopped;
  gui_line("[OK] Очистка завершена");
  // The checks' commands are ended by the runner once the flag is up.
  if (seams.health_checks)
    seams.health_checks(check_disk);
  else
    run_system_health_checks(app.system_updater_.get(), check_disk);
  return get_cancel_operation() ? Outcome::stopped : Outcome::done;
}

void work(Application& app, const CleanupActionSeams& seams, bool check_disk,
          const std::function<bool(std::function<void()>)>& post) {
  Outcome outcome = Outcome::failed;
  try {
    outcome = clean_and_check(app, seams, check_disk);
  } catch (const std::exception& e) {
    gui_line(std::string("[CLEANUP] Ошибка очистки или проверок: ") + e.what(), "ERROR");
  }
  Application* window = &app;
  post([window, outcome] { finish(*window, outcome); });
}

}  // namespace

bool space_cleanup_running() { return CLEANUP_RUNNING; }

void _cleanup_space_button_clicked(Application& app, const CleanupActionSeams& seams) {
  // The button shows the clean-up has begun.
  if (widget_exists(app.cleanup_space_button)) {
    tcl_call({app.cleanup_space_button, "configure", "-text", "Очистка..."});
    set_button_state_with_color(app.cleanup_space_button, "disabled");
  }
  // No clean-up while another operation runs.
  if (operation_running(app)) {
    gui_line("[WARNING] Очистка недоступна: выполняется операция установки/удаления/обновления", "WARNING");
    give_button_back(app);
    return;
  }
  const bool check_disk = app.check_disk_space_var.load();
  // An operation like the others: the window is busy (every operation button
  // blocked, the cancel buttons live) until the worker's end is back here.
  begin_user_operation();
  CLEANUP_RUNNING = true;
  set_process_state(ProcessState::offline_archive);
  report("reset", "", 0);
  report("start", STAGE_START, 0);
  // The worker.
  Application* window = &app;
  const auto post = app.detached_poster();
  auto body = [window, seams, check_disk, post] { work(*window, seams, check_disk, post); };
  const bool started = seams.start_thread ? seams.start_thread(body) : start_daemon_thread("SpaceCleanup", body);
  if (!started) {
    // No thread: the work and its window steps run here on the Tk thread.
    work(app, seams, check_disk, [](std::function<void()> fn) {
      fn();
      return true;
    });
  }
}

}  // namespace qvt
