#include "gui/space_cleanup_action.h"

#include <memory>
#include <string>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/button_state.h"
#include "gui/window.h"
#include "managers/component_status_manager.h"
#include "managers/system_stats.h"
#include "repos/repo_checker.h"
#include "core/text/strings.h"
#include "utils/kits/archive_row_marks.h"

namespace qvt {

namespace {

constexpr const char* CAPTION = "Очистить систему!";

bool CLEANUP_RUNNING = false;  // Tk thread


void give_button_back(Window& window) {
  const std::string button = window.cleanup_space_button_path();
  if (!widget_exists(button)) return;
  tcl_call({button, "configure", "-text", CAPTION});
  set_button_state_with_color(button, "normal");
}

// Something runs that may still use what the clean-up deletes.
bool operation_running(Window& window) {
  if (get_process_state() != ProcessState::idle) return true;
  if (ComponentStatusManager* statuses = window.component_statuses())
    for (const auto& [id, status] : statuses->get_all_components_status())
      if (status.tag == ComponentTag::installing || status.tag == ComponentTag::removing) return true;
  if (window.is_running().load()) return true;
  if (window.blocks_space_cleanup()) return true;
  return running_isolated_probes() > 0;
}

// Every archive mark emptied and every catalog archive row redrawn (Tk thread).
void refresh_archive_rows(Window& window) {
  try {
    window.clear_archive_marks();
    for (const auto& record : catalog_archives()) {
      const std::string id = trim(ArchiveRecord(record).id());
      if (!id.empty()) window.redraw_programs_row(std::string(ARCHIVE_ROW_PREFIX) + id);
    }
  } catch (const std::exception& e) {
    gui_line(std::string("[WARNING] Не удалось обновить статусы автономных архивов: ") + e.what(), "WARNING");
  }
}

constexpr const char* STAGE_START = "Запуск глубокой очистки места на диске...";
constexpr const char* STAGE_DONE = "Очистка завершена";
constexpr const char* STAGE_STOPPED = "Операция остановлена";
constexpr const char* STAGE_FAILED = "Ошибка очистки или проверок";

void report(const char* process_type, const char* stage, double percent, const ProgressExtras& extras = {}) {
  if (auto manager = get_global_progress_manager())
    manager->update_progress(process_type, stage, percent, percent, "", extras);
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
void finish(Window& window, Outcome outcome) {
  refresh_archive_rows(window);
  if (outcome == Outcome::done)
    report("complete", STAGE_DONE, 100);
  else {
    // A stop or a failure never keeps the green an earlier report left.
    ProgressExtras extras;
    extras.stage_color = outcome == Outcome::stopped ? STAGE_WARNING_COLOR : STAGE_FAILURE_COLOR;
    report("cancel", outcome == Outcome::stopped ? STAGE_STOPPED : STAGE_FAILED, 0, extras);
  }
  CLEANUP_RUNNING = false;
  set_process_state(ProcessState::idle);
  give_button_back(window);
}

Outcome clean_and_check(Window& window, const CleanupActionSeams& seams, bool check_disk) {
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
    run_system_health_checks(window.system_updater(), check_disk);
  return get_cancel_operation() ? Outcome::stopped : Outcome::done;
}

void work(Window& window, const CleanupActionSeams& seams, bool check_disk,
          const std::function<bool(std::function<void()>)>& post) {
  Outcome outcome = Outcome::failed;
  try {
    outcome = clean_and_check(window, seams, check_disk);
  } catch (const std::exception& e) {
    gui_line(std::string("[CLEANUP] Ошибка очистки или проверок: ") + e.what(), "ERROR");
  }
  Window* target = &window;
  post([target, outcome] { finish(*target, outcome); });
}

}  // namespace

bool space_cleanup_running() { return CLEANUP_RUNNING; }

void _cleanup_space_button_clicked(Window& window, const CleanupActionSeams& seams) {
  // The button shows the clean-up has begun.
  if (const std::string button = window.cleanup_space_button_path(); widget_exists(button)) {
    tcl_call({button, "configure", "-text", "Очистка..."});
    set_button_state_with_color(button, "disabled");
  }
  // No clean-up while another operation runs.
  if (operation_running(window)) {
    gui_line("[WARNING] Очистка недоступна: выполняется операция установки/удаления/обновления", "WARNING");
    give_button_back(window);
    return;
  }
  const bool check_disk = window.check_disk_space();
  // An operation like the others: the window is busy (every operation button
  // blocked, the cancel buttons live) until the worker's end is back here.
  begin_user_operation();
  CLEANUP_RUNNING = true;
  set_process_state(ProcessState::offline_archive);
  report("reset", "", 0);
  report("start", STAGE_START, 0);
  // The worker.
  Window* target = &window;
  const auto post = window.detached_poster();
  auto body = [target, seams, check_disk, post] { work(*target, seams, check_disk, post); };
  const bool started = seams.start_thread ? seams.start_thread(body) : start_daemon_thread("SpaceCleanup", body);
  if (!started) {
    // No thread: the work and its window steps run here on the Tk thread.
    work(window, seams, check_disk, [](std::function<void()> fn) {
      fn();
      return true;
    });
  }
}

}  // namespace qvt
