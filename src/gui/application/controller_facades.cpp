/*
 * Forwards calls from outside the tabs to the OS-update tab's progress functions and to the
 * window's repository hooks, and turns the log writer's counters into a status record. The
 * progress calls dereference the tab directly, so it must exist before the first of them, while an
 * unset repository hook is passed over. The status report picks a log, then reads its counters one
 * by one with the writer still running, so its figures are a close picture and not one exact
 * moment.
 */
#include "gui/application/controller_facades.h"

#include <exception>

#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/os_update/progress.h"
#include "gui/tabs/os_update/tab.h"
#include "gui/tk/tk_bridge.h"

namespace qvt {

namespace progress_controller {

// Like the other functions in this namespace, it requires app.os_update_tab to be set; there is no
// null test.
void reset_detailed_bars(Application& app) { app.os_update_tab->reset_detailed_bars(); }

void reset_progress_bars(Application& app) { reset_progress_bars_func(*app.os_update_tab); }
void handle_universal_progress(Application& app, const std::string& message) {
  handle_universal_progress_func(*app.os_update_tab, message);
}
void handle_real_time_progress(Application& app, const std::string& message) {
  handle_real_time_progress_func(*app.os_update_tab, message);
}
void handle_advanced_progress(Application& app, const std::string& message) {
  handle_advanced_progress_func(*app.os_update_tab, message);
}
void handle_apt_progress(Application& app, const std::string& message) {
  handle_apt_progress_func(*app.os_update_tab, message);
}
void handle_stage_update(Application& app, const std::string& message) {
  handle_stage_update_func(*app.os_update_tab, message);
}

}  // namespace progress_controller

namespace repository_controller {

// Application binds this to the tree's right click, so it can be called before a hook is set and
// then does nothing.
void show_repo_context_menu(Application& app, const TkEvent& event) {
  if (app.hooks().show_repo_context_menu) app.hooks().show_repo_context_menu(app, event);
}

void show_repo_details(Application& app, const TkEvent& event) {
  if (app.hooks().show_repo_details) app.hooks().show_repo_details(app, event);
}

}  // namespace repository_controller

namespace process_manager {

// Gives at most one record. A null log, file logging switched off, or an exception before the
// record is added all leave the list empty.
std::vector<ThreadStatusRecord> logger_threads_info(const DualStreamLogger* log) {
  std::vector<ThreadStatusRecord> records;
  if (log == nullptr) return records;
  try {
    if (!log->is_file_logging_running()) return records;
    const std::size_t queue = log->file_queue_size();
    const std::string queued = std::to_string(queue);
    // Logging is on but its thread has ended: the record reports the error and the lines left in
    // the queue, and the counters are not read.
    if (!log->is_writer_alive()) {
      records.push_back({DualStreamLogger::WRITER_THREAD_NAME, "ОШИБКА (поток завершен)", queue,
                         "Поток должен работать, но завершен | Очередь: " + queued});
      return records;
    }
    // Saved first: a line is received before it is saved, so received never trails.
    const std::uint64_t raw_saved = log->raw_saved_count();
    const std::uint64_t analysis_saved = log->analysis_saved_count();
    const std::uint64_t raw_received = log->raw_received_count();
    const std::uint64_t analysis_received = log->analysis_received_count();
    const std::uint64_t received = raw_received + analysis_received;
    const std::uint64_t saved = raw_saved + analysis_saved;
    // The values are unsigned, so a plain subtraction would wrap to a huge number if saved were
    // ever the larger. With 12 received and 9 saved it gives 3.
    const std::uint64_t unsaved = received > saved ? received - saved : 0;
    // Both figures are needed: a line can have left the queue without being counted as saved yet.
    // With queue 0, 12 received and 11 saved, the writer is still shown as active with 1 unsaved.
    const std::string status = queue > 0 || unsaved > 0
                                   ? "АКТИВЕН (очередь: " + queued + ", несохранено: " + std::to_string(unsaved) + ")"
                                   : std::string("ОЖИДАНИЕ");
    records.push_back({DualStreamLogger::WRITER_THREAD_NAME, status, queue,
                       "Получено: " + std::to_string(received) + " (RAW: " + std::to_string(raw_received) +
                           ", ANALYSIS: " + std::to_string(analysis_received) + ") | Сохранено: " +
                           std::to_string(saved) + " (RAW: " + std::to_string(raw_saved) +
                           ", ANALYSIS: " + std::to_string(analysis_saved) + ") | Очередь: " + queued +
                           " | Несохранено: " + std::to_string(unsaved)});
  } catch (const std::exception&) {
    // The report ends with what it has.
  }
  return records;
}

std::vector<ThreadStatusRecord> get_logger_threads_info(Application& app) {
  // The shared pointer is held until the report is built, which keeps the log alive while the raw
  // pointer is in use.
  std::shared_ptr<DualStreamLogger> log = app.dual_logger();
  if (!log) log = get_global_dual_logger();
  // The process runner streams its children's lines straight into the log;
  // it keeps no message queue of its own to report on.
  return logger_threads_info(log.get());
}

}  // namespace process_manager

}  // namespace qvt
