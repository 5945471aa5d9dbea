// Entry points into tab code for code outside the tabs: the progress
// controller (the OS-update tab's bars), the repository controller (the
// repositories tab) and the process manager (a status report on the log
// writer). Each takes the window first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gui/tk/tk_event.h"

namespace qvt {

class Application;

namespace progress_controller {
// The three detail bars of the OS-update tab to 0 and their labels to
// "0 / 0 (0%)"; the widgets the window lacks are skipped. Tk thread.
void reset_detailed_bars(Application& app);
// The OS-update tab's bar reset (reset_progress_bars_func). Tk thread.
void reset_progress_bars(Application& app);
// The OS-update tab's handlers of the five progress-message prefixes. Tk thread.
void handle_universal_progress(Application& app, const std::string& message);
void handle_real_time_progress(Application& app, const std::string& message);
void handle_advanced_progress(Application& app, const std::string& message);
void handle_apt_progress(Application& app, const std::string& message);
void handle_stage_update(Application& app, const std::string& message);
}  // namespace progress_controller

namespace repository_controller {
// The repositories tree's right click and double click; the tab's handlers.
void show_repo_context_menu(Application& app, const TkEvent& event);
void show_repo_details(Application& app, const TkEvent& event);
}  // namespace repository_controller

class DualStreamLogger;

namespace process_manager {

struct ThreadStatusRecord {
  std::string name;
  std::string status;
  std::size_t queue_size = 0;
  std::string info;
};

// The log writer's state, from the log of the window's process runner, else
// the process-wide one: one record while file logging is on, none when it is
// off or there is no log. Any thread.
std::vector<ThreadStatusRecord> get_logger_threads_info(Application& app);
// The same for one log (none: no record).
std::vector<ThreadStatusRecord> logger_threads_info(const DualStreamLogger* log);

}  // namespace process_manager

}  // namespace qvt
