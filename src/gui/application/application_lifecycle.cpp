// The window from the end of its construction to the end of the process: the
// timed start-up tasks, the show, the update hand-off, the bridge for workers'
// dialogs, the close with its confirmation, and the main loop with the orderly
// shutdown of file logging.
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/base/identity.h"
#include "core/base/state.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "gui/application/application.h"
#include "gui/file_dialog.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tabs/system/tab.h"
#include "gui/tabs/system/threads.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "updater/update_summary_slot.h"

namespace qvt {
namespace {

void log_line(const std::string& message, const char* level, bool gui = false) {
  universal_print(message, {"analysis", level, gui});
}

// Arms `fn` `delay_ms` from now; it runs only while the window exists.
void arm(Application& app, int delay_ms, std::function<void(Application&)> fn) {
  auto post = app.detached_poster();
  Application* window = &app;
  app.timers().schedule_after(delay_ms, [post, window, fn = std::move(fn)] {
    // Through the poster's guard: nothing once the window is gone.
    post([window, fn] { fn(*window); });
  });
}

std::string process_name(ProcessState state) {
  switch (state) {
    case ProcessState::updating:
      return "обновление системы";
    case ProcessState::installing:
      return "установка компонентов";
    case ProcessState::uninstalling:
      return "удаление компонентов";
    case ProcessState::automation:
      return "мастер установки";
    default:
      return "процесс";
  }
}

// Waits while the logger's file queue is not empty, for at most 2.0 s, then 0.1 s more.
void wait_for_file_queue(DualStreamLogger& logger) {
  using namespace std::chrono_literals;
  const auto limit = std::chrono::steady_clock::now() + 2s;
  while (!logger.is_file_queue_empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(100ms);
}

}  // namespace

void arm_startup_timeline(Application& app) {
  const ApplicationHooks& hooks = app.hooks();
  arm(app, 1500, [](Application& a) {
    if (a.hooks().welcome_check) a.hooks().welcome_check(a);
  });
  if (hooks.update_wine_status) arm(app, 2000, hooks.update_wine_status);
  if (hooks.check_updates_gui) arm(app, 2500, hooks.check_updates_gui);
  if (hooks.load_available_packages && !app.frame_of(TAB_PACKAGES).empty())
    arm(app, 3000, hooks.load_available_packages);
  arm(app, 3500, [](Application& a) { a._start_background_smb_dependency_check(); });
}

void show_window_ready_default(Application& app) {
  try {
    tk_checked({"update", "idletasks"});
    tk_checked({"wm", "deiconify", app.root});
    tk_checked({"raise", app.root});
    tk_checked({"focus", "-force", app.root});
    // The show comes on the loop's first turn; the repositories' load keeps
    // its place 1.6 s after construction, after the welcome check.
    if (app.hooks().auto_load_repositories && !app.console_mode())
      arm(app, 1600, app.hooks().auto_load_repositories);
  } catch (const std::exception& e) {
    log_line(std::string("Ошибка при показе окна: ") + e.what(), "ERROR");
    tcl_call({"wm", "deiconify", app.root});
  }
}

std::function<bool(std::function<void()>)> Application::detached_poster() const {
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  std::shared_ptr<UiScheduler> timers = timers_;
  std::string window = root;
  return [alive, timers, window](std::function<void()> fn) {
    auto flag = alive.lock();
    if (!flag || !*flag) return false;
    return timers->post([alive, window, fn = std::move(fn)] {
      // Runs on the Tk thread, where the window is destroyed, so the flag
      // cannot change under the call.
      auto now = alive.lock();
      if (!now || !*now) return;
      if (widget_exists(window)) fn();
    });
  };
}

void Application::throw_ui_gone() { throw UiUnavailableError(detail::ui_unavailable_message("главное окно закрыто")); }

// ---- update hand-off ----------------------------------------------------------

void Application::on_update_check_finished() {
  try {
    const std::optional<UpdateSummary> summary = get_update_summary();
    if (!summary || !summary->has_update || _update_notification_shown.load() || !summary->updater) return;
    // Marked before any dialog opens, so a cancelled offer is not repeated in this run.
    _update_notification_shown = true;
    std::optional<UpdateSourceInfo> chosen;
    if (summary->update_sources.size() > 1 && options_.hooks.show_source_selection_dialog) {
      try {
        chosen = options_.hooks.show_source_selection_dialog(*this, root, summary->update_sources);
      } catch (const std::exception& e) {
        log_line(std::string("Ошибка окна выбора источника обновления: ") + e.what(), "ERROR", true);
        chosen.reset();
      }
    }
    if (!chosen) chosen = summary->best_source;
    if (!chosen) return;
    std::string version = chosen->version.value_or("");
    if (version.empty()) version = summary->current_version;
    if (version.empty()) version = APP_VERSION;
    if (options_.hooks.show_update_dialog) options_.hooks.show_update_dialog(*this, root, summary->updater, version, *chosen);
  } catch (const std::exception& e) {
    log_line(std::string("Ошибка показа уведомления об обновлении: ") + e.what(), "ERROR", true);
  }
}

// ---- dialogs for workers ------------------------------------------------------

void Application::run_on_ui_thread(std::function<void()> fn, std::optional<double> timeout_seconds) {
  if (!on_ui_thread() && !window_exists()) throw_ui_gone();
  qvt::run_on_ui_thread(std::move(fn), timeout_seconds);
}

SmbAuthDialogResult Application::request_smb_credentials(const std::string& parent, const std::string& source_name,
                                                         int attempt, int max_attempts) {
  // Without a login dialog the caller falls back at once instead of waiting.
  auto dialog = options_.hooks.show_smb_auth_dialog;
  if (!dialog) throw std::runtime_error("диалог входа SMB недоступен в этой сборке");
  const std::string over = parent.empty() ? root : parent;
  return run_on_ui_thread_result([this, dialog, over, source_name, attempt, max_attempts] {
    return dialog(*this, over, source_name, attempt, max_attempts);
  });
}

// ---- window operations --------------------------------------------------------

void Application::_limit_tab_height() {
  if (notebook.empty() || !window_exists()) return;
  TclResult height = tcl_call({"winfo", "height", root});
  if (!height.ok) return;
  try {
    const int room = std::stoi(height.value) - 250;
    if (room > 0) tcl_call({notebook, "configure", "-height", std::to_string(room)});
  } catch (...) {
  }
}

void Application::_set_repos_controls_state(bool enabled) {
  if (!repos_tab) return;
  const std::pair<const char*, const std::string*> buttons[] = {
      {"load_repos_button", &repos_tab->load_repos_button},
      {"check_repos_button2", &repos_tab->check_repos_button2},
      {"auto_check_repos_button", &repos_tab->auto_check_repos_button},
      {"update_repos_button", &repos_tab->update_repos_button},
  };
  for (const auto& [name, path] : buttons) {
    if (path->empty()) continue;
    TclResult r = tcl_call({*path, "configure", "-state", enabled ? "normal" : "disabled"});
    if (!r.ok) log_line(std::string("[UI] Ошибка смены состояния ") + name + ": " + r.value, "WARNING");
  }
}

// ---- closing ------------------------------------------------------------------

void Application::close_main_window() {
  // A worker waiting for a file dialog would otherwise wait for a window that never comes.
  cancel_waiting_file_dialogs();
  if (!root.empty()) tcl_call({"destroy", root});
}

// The system tab's resource monitor stopped, when one runs; the close and the
// end of the run both ask, whichever comes first stops it.
static void stop_system_monitor_logged(SystemTab* tab) {
  if (!tab || !tab->system_monitor) return;
  try {
    stop_system_monitoring(*tab);
    log_line("Системный мониторинг остановлен", "DEBUG");
  } catch (const std::exception& e) {
    log_line(std::string("Ошибка остановки системного мониторинга: ") + e.what(), "DEBUG");
  }
}

void Application::_on_closing() {
  if (_closing_in_progress.exchange(true)) return;
  stop_system_monitor_logged(system_tab.get());
  for (const auto& save : _on_close_save_callbacks) {
    try {
      if (save) save();
    } catch (const std::exception& e) {
      log_line(std::string("Ошибка колбэка сохранения при закрытии: ") + e.what(), "DEBUG");
    } catch (...) {
      log_line("Ошибка колбэка сохранения при закрытии: неизвестная ошибка", "DEBUG");
    }
  }
  try {
    const ProcessState state = get_process_state();
    const bool process_active = state != ProcessState::idle;
    bool installations = false;
    try {
      installations = !_get_running_installation_processes().empty();
    } catch (const std::exception& e) {
      log_line(std::string("[WARNING] Ошибка при проверке процессов: ") + e.what(), "DEBUG");
      installations = true;
    }
    if (!process_active && !installations) {
      _closing_in_progress = false;
      close_main_window();
      return;
    }
    const std::string text = "В данный момент выполняется " + process_name(state) + ".\n\n" +
                             (installations ? "Обнаружены активные процессы установки (apt/dpkg)."
                                            : "Процесс установки еще не завершен.") +
                             "\n\nПрервать процесс и закрыть программу?";
    const std::string answer = tk_checked({"tk_messageBox", "-parent", root, "-title", "Активный процесс", "-icon",
                                           "warning", "-type", "yesno", "-message", text});
    if (answer != "yes") {
      _closing_in_progress = false;
      return;
    }
    set_cancel_operation(true);
    using namespace std::chrono_literals;
    if (installations) {
      try {
        log_line("[CLOSE] Убиваем активные процессы установки перед закрытием...", "INFO");
        _kill_all_installation_processes(_get_running_installation_processes());
        const auto limit = std::chrono::steady_clock::now() + 2s;
        while (!_get_running_installation_processes().empty() && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(200ms);
      } catch (const std::exception& e) {
        log_line(std::string("[WARNING] Ошибка при завершении процессов: ") + e.what(), "WARNING");
      }
    }
    if (process_active) {
      log_line("[CLOSE] Ожидаем завершения потоков установки...", "INFO");
      std::this_thread::sleep_for(1s);
    }
    _closing_in_progress = false;
    close_main_window();
  } catch (const std::exception& e) {
    log_line(std::string("Ошибка при закрытии окна: ") + e.what(), "DEBUG");
    _closing_in_progress = false;
    close_main_window();
  }
}

// ---- main loop and shutdown ---------------------------------------------------

void Application::run() {
  if (_run_finally_executed.load()) return;
  if (on_ui_thread()) {
    while (window_exists_now()) ui_do_one_event(true);
  }
  if (_run_finally_executed.exchange(true)) return;
  // From here workers' posts and dialog requests fail at once.
  alive_->store(false);
  stop_system_monitor_logged(system_tab.get());
  shut_down_logging();
}

void Application::shut_down_logging() {
  std::shared_ptr<DualStreamLogger> logger = get_global_dual_logger();
  if (logger) wait_for_file_queue(*logger);
  log_line("[INFO] Программа завершена", "INFO", true);
  if (!logger) return;
  try {
    wait_for_file_queue(*logger);
    wait_for_file_queue(*logger);
    logger->stop_file_logging(true);
  } catch (const std::exception& e) {
    log_line(std::string("[DUAL_STREAM] WARNING: Ошибка остановки: ") + e.what(), "WARNING", true);
  }
}

}  // namespace qvt
