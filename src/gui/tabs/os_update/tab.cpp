#include "gui/tabs/os_update/tab.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "core/base/error_text.h"
#include "core/log/print.h"
#include "core/process/operation_name.h"
#include "core/process/package_command.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application.h"
#include "gui/controller_facades.h"
#include "gui/space_cleanup_action.h"
#include "gui/gui_log.h"
#include "gui/tabs/os_update/log.h"
#include "gui/tabs/os_update/time_sync.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/tool_tip.h"
#include "core/text/text_format.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

void add_tip(Application& app, const std::string& widget, const std::string& text) {
  app.tool_tips.push_back(std::make_shared<ToolTip>(widget, text));
}

std::string make_button(Application& app, const std::string& path, const std::string& text,
                        std::function<void()> on_click) {
  const std::string command = app.add_callback([on_click = std::move(on_click)](const std::vector<std::string>&) {
    on_click();
  });
  tk_checked({"button", path, "-text", text, "-command", command});
  return path;
}

// A label whose text wraps at the width its frame gives it, so a long stage
// or detail text never asks for more room than the window has.
void wrap_to_frame(Application& app, const std::string& frame, const std::string& label) {
  const std::string resized = app.add_callback([label](const std::vector<std::string>& args) {
    if (args.empty()) return;
    try {
      const int width = std::stoi(args[0]);
      if (width > 40) tcl_call({label, "configure", "-wraplength", std::to_string(width - 20)});
    } catch (...) {
    }
  });
  tk_checked({"bind", frame, "<Configure>", "+" + resized + " %w"});
}

void build_control_frame(Application& app, const std::string& parent) {
  const std::string frame = parent + ".control_frame";
  tk_checked({"ttk::labelframe", frame, "-text", "Управление"});
  tk_checked({"pack", frame, "-fill", "x", "-padx", "10", "-pady", "5"});

  app.sync_time_button = make_button(app, frame + ".sync_time_button", "Синхронизировать время",
                                     [&app] { _sync_time_button_clicked_func(app); });
  tk_checked({"pack", app.sync_time_button, "-side", "left", "-padx", "5", "-pady", "5"});
  add_tip(app, app.sync_time_button, "Синхронизировать системное время через NTP (требуются права root)");

  app.cleanup_space_button = make_button(app, frame + ".cleanup_space_button", "Очистить систему!", [&app] {
    if (app.hooks().cleanup_space_button_clicked) app.hooks().cleanup_space_button_clicked(app);
  });
  tk_checked({"pack", app.cleanup_space_button, "-side", "left", "-padx", "5", "-pady", "5"});
  add_tip(app, app.cleanup_space_button,
          "Сначала очистка места: хвосты .part, временные каталоги и локальные архивы компонентов (если "
          "подтверждены манифестом монолита; монолит не удаляется), затем проверки dpkg, зависимостей и диска.");

  const std::string group = frame + ".update_group";
  tk_checked({"ttk::frame", group});
  tk_checked({"pack", group, "-side", "right", "-padx", "5", "-pady", "5"});
  app.start_button = make_button(app, group + ".start_button", "Обновить OS", [&app] { app.tab_start_automation(); });
  tk_checked({"pack", app.start_button, "-side", "left", "-padx", "5"});
  add_tip(app, app.start_button, "Запустить обновление ОС и установку компонентов согласно выбранным настройкам");
  app.stop_button = make_button(app, group + ".stop_button", "Отменить", [&app] { app.tab_stop_automation(); });
  tk_checked({"pack", app.stop_button, "-side", "left", "-padx", "5"});
  add_tip(app, app.stop_button, "Отменить текущий процесс (без возможности продолжить)");
  set_button_state_with_color(app.stop_button, "disabled");
}

void build_detail_panel(Application& app, const std::string& parent, const std::string& before) {
  const std::string frame = parent + ".detail_frame";
  tk_checked({"ttk::labelframe", frame, "-text", "Детальный прогресс"});
  // Packed at the bottom ahead of the log, so a short window shrinks the log, never the bars.
  tk_checked({"pack", frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "5", "-before", before});
  tk_checked({"grid", "columnconfigure", frame, "2", "-weight", "1"});

  app.stage_label = frame + ".stage_label";
  tk_checked(
      {"ttk::label", app.stage_label, "-text", "Готов к запуску", "-font", "Arial 10 bold", "-foreground", "blue"});
  tk_checked({"grid", app.stage_label, "-row", "0", "-column", "0", "-columnspan", "3", "-sticky", "w", "-padx", "5",
              "-pady", "2"});

  const std::string zero = format_count_pair(0LL, 0LL) + " (0%)";
  struct Row {
    const char* name;
    const char* caption;
    std::string Application::*label;
    std::string Application::*bar;
  };
  const Row rows[] = {
      {"download", "Загрузка:", &Application::download_label, &Application::download_progress},
      {"unpack", "Распаковка:", &Application::unpack_label, &Application::unpack_progress},
      {"config", "Настройка:", &Application::config_label, &Application::config_progress},
  };
  int row_number = 1;
  for (const auto& row : rows) {
    const std::string r = std::to_string(row_number++);
    const std::string caption = frame + "." + row.name + "_caption";
    tk_checked({"ttk::label", caption, "-text", row.caption, "-font", "Arial 9 bold"});
    tk_checked({"grid", caption, "-row", r, "-column", "0", "-sticky", "w", "-padx", "5", "-pady", "2"});
    app.*row.label = frame + "." + row.name + "_label";
    tk_checked({"ttk::label", app.*row.label, "-text", zero, "-font", "Arial 9"});
    tk_checked({"grid", app.*row.label, "-row", r, "-column", "1", "-sticky", "w", "-padx", "5", "-pady", "2"});
    app.*row.bar = frame + "." + row.name + "_progress";
    tk_checked({"ttk::progressbar", app.*row.bar, "-mode", "determinate", "-maximum", "100", "-value", "0"});
    tk_checked({"grid", app.*row.bar, "-row", r, "-column", "2", "-sticky", "ew", "-padx", "5", "-pady", "2"});
  }

  app.detail_label = frame + ".detail_label";
  tk_checked({"ttk::label", app.detail_label, "-text", "", "-font", "Arial 9", "-foreground", "dark green"});
  tk_checked({"grid", app.detail_label, "-row", std::to_string(row_number), "-column", "0", "-columnspan", "3",
              "-sticky", "w", "-padx", "5", "-pady", "2"});
  wrap_to_frame(app, frame, app.stage_label);
  wrap_to_frame(app, frame, app.detail_label);
}

constexpr int STOPPED_WORKER_POLL_MS = 100;

bool worker_alive(const Application& app) { return app.process_thread && app.process_thread->load(); }

// The stopped worker has ended: the view is reset and the window freed.
// Another operation stopped from here (a kit build, the clean-up) keeps its
// own panel and ends its own state when its worker ends.
void tidy_after_stop(Application& app, bool automation) {
  if (automation) app._reset_system_update_ui();
  const ProcessState state = get_process_state();
  app._stop_pending = false;
  // The automation's worker left its state to the stop; another operation
  // (a kit build) ends its own state when its worker ends.
  if (state == ProcessState::automation || state == ProcessState::updating) {
    // The view reset says "Подготовка..."; the panels end on the stop instead,
    // now that the worker has ended.
    get_global_progress_manager()->update_progress("cancel", "Операция остановлена", 0, 0, "Операция прервана");
    app.update_status("Операция остановлена", "");
    set_process_state(ProcessState::idle);
  } else {
    update_buttons_state();
  }
  // A start asked for while the stop ran is served now, after the tidy-up.
  if (app._start_after_stop) {
    app._start_after_stop = false;
    start_automation_func(app);
  }
}

// What the window says while the stopped worker finishes the dpkg repair
// after the stop: nothing is ended meanwhile.
constexpr const char* FINISHING_DPKG_REPAIR =
    "[STOP] Поток еще жив: он завершает восстановление dpkg после остановки (dpkg --configure -a), "
    "процессы не завершаем — ждём его окончания";

// Said once per stop; only the Tk thread reads and writes it.
bool os_update_stop_repair_told = false;

void say_finishing_dpkg_repair() {
  if (os_update_stop_repair_told) return;
  os_update_stop_repair_told = true;
  gui_info(FINISHING_DPKG_REPAIR);
  get_global_progress_manager()->update_progress("progress", "Остановка операции...", 0, 0,
                                                 "Завершаем восстановление dpkg после остановки");
}

// Looks again until the stopped worker has ended; its processes are being
// ended (or dpkg is being repaired), so it leaves soon.
void wait_for_stopped_worker(Application& app, bool automation) {
  if (!worker_alive(app)) {
    tidy_after_stop(app, automation);
    return;
  }
  if (dpkg_stop_repair_running()) say_finishing_dpkg_repair();
  if (!app.post_to_tk([&app, automation] { wait_for_stopped_worker(app, automation); }, STOPPED_WORKER_POLL_MS))
    app._stop_pending = false;
}

// The steps of the stop that follow the wait.
void finish_stop(Application& app, bool automation) {
  try {
    if (worker_alive(app) && dpkg_stop_repair_running()) {
      say_finishing_dpkg_repair();
    } else if (worker_alive(app)) {
      const std::vector<int> processes = app._get_running_installation_processes();
      if (!processes.empty()) {
        gui_info("[STOP] Мягкая остановка не сработала, найдены активные процессы, открываем форму убийцы...");
        app.show_process_killer_dialog();
      } else {
        gui_info("[STOP] Поток еще жив, убиваем все процессы APT в системе...");
        app._kill_all_installation_processes(processes);
      }
    } else {
      gui_info("[STOP] Процесс остановлен мягко");
    }
  } catch (...) {
    log_error("[ERROR] Ошибка остановки процесса: " + error_text(std::current_exception()));
  }
  wait_for_stopped_worker(app, automation);
}

}  // namespace

void create_main_tab(Application& app) {
  const std::string parent = app.frame_of(TAB_MAIN);
  build_control_frame(app, parent);
  app.log_text = create_log_pane(parent);
  app.gui_log_sink().set_pane(app.log_text);
  app._add_copy_menu(app.log_text);
  build_detail_panel(app, parent, tk_checked({"winfo", "parent", app.log_text}));
}

void start_automation_func(Application& app) {
  if (app._stop_pending) {
    app._start_after_stop = true;
    return;
  }
  if (app.is_running_) return;
  if (app.process_thread && app.process_thread->load()) {
    log_warning("[WARNING] Предыдущий процесс еще выполняется, ожидаем завершения...");
    return;
  }
  begin_user_operation();
  app.is_running_ = true;
  set_button_state_with_color(app.start_button, "disabled");
  set_button_state_with_color(app.stop_button, "normal");
  app._reset_system_update_ui();
  set_process_state(ProcessState::automation);
  auto manager = get_global_progress_manager();
  if (!manager->start_time())
    manager->update_progress("start", "Подготовка к автоматизации...", 0, 0, "Запуск автоматизации...");
  prepare_gui_task_log(&app, "Обновление системы", std::string("SYSTEM"));
  log_info("[AUTOMATION] Запускаем поток автоматизации...");
  app.process_thread = start_automation_thread(app, app.options().os_update.automation);
  if (!app.process_thread) {
    // Without a worker nothing would ever end the run: back to idle.
    universal_print("[ERROR] Не удалось запустить поток автоматизации", {"analysis", "ERROR", true});
    app.is_running_ = false;
    set_process_state(ProcessState::idle);
    app.restore_update_buttons();
  }
}

void stop_automation_func(Application& app) {
  if (app._stop_pending) return;
  const std::string name = space_cleanup_running() ? std::string("процесс") : running_operation_name(get_process_state());
  const std::string text = "В данный момент выполняется " + name + ".\n\nПрервать процесс?";
  TclResult answer = tcl_call({"tk_messageBox", "-parent", app.root, "-type", "yesno", "-icon", "warning", "-title",
                               "Подтверждение остановки", "-message", text});
  if (!answer.ok || answer.value != "yes") return;
  gui_info("[STOP] Попытка мягкой остановки процесса...");
  // The window stays busy until the stopped worker has ended, so nothing new
  // starts beside it; the worker leaves the process state to this stop.
  app._stop_pending = true;
  os_update_stop_repair_told = false;
  set_cancel_operation(true);
  app.is_running_ = false;
  // The panels say "stopped" once the worker has ended (tidy_after_stop).
  get_global_progress_manager()->update_progress("progress", "Остановка операции...", 0, 0,
                                                 "Ожидаем завершения текущей команды");
  set_button_state_with_color(app.stop_button, "disabled");
  // The worker gets its time to end its command while the window goes on.
  const bool automation = !space_cleanup_running() && get_process_state() != ProcessState::offline_archive;
  if (!app.post_to_tk([&app, automation] { finish_stop(app, automation); }, app.options().os_update.stop_wait_ms))
    app._stop_pending = false;
}

void reset_progress_bars_func(Application& app) {
  try {
    get_global_progress_manager()->update_progress("reset", "Подготовка...", 0, 0, "");
    progress_controller::reset_detailed_bars(app);
    if (!app.stage_label.empty()) tk_checked({app.stage_label, "configure", "-text", "Подготовка..."});
    if (!app.detail_label.empty()) tk_checked({app.detail_label, "configure", "-text", ""});
  } catch (...) {
    log_error(" Ошибка сброса прогресс-баров: " + error_text(std::current_exception()));
  }
}

}  // namespace qvt
