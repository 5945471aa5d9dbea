#include "gui/tabs/os_update/tab.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "core/base/error_text.h"
#include "core/base/variants.h"
#include "core/log/print.h"
#include "core/process/operation_name.h"
#include "core/process/package_command.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/gui_log.h"
#include "gui/space_cleanup_action.h"
#include "gui/execution_log.h"
#include "gui/tabs/os_update/reset.h"
#include "gui/tabs/post_later.h"
#include "gui/tabs/os_update/time_sync.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/tool_tip.h"
#include "managers/system_updater.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

// The panel's stage line at rest, and while a request prepares (the bar reset).
constexpr const char* READY = "Готов к запуску";
constexpr const char* PREPARING = "Подготовка...";

void add_tip(OsUpdateTab& tab, const std::string& widget, const std::string& text) {
  tab.window.keep_tool_tip(std::make_shared<ToolTip>(widget, text));
}

std::string make_button(OsUpdateTab& tab, const std::string& path, const std::string& text,
                        std::function<void()> on_click) {
  const std::string command =
      tab.window.add_callback([on_click = std::move(on_click)](const std::vector<std::string>&) { on_click(); });
  tk_checked({"button", path, "-text", text, "-command", command});
  return path;
}

// A label whose text wraps at the width its frame gives it, so a long stage
// or detail text never asks for more room than the window has.
void wrap_to_frame(OsUpdateTab& tab, const std::string& frame, const std::string& label) {
  const std::string resized = tab.window.add_callback([label](const std::vector<std::string>& args) {
    if (args.empty()) return;
    try {
      const int width = std::stoi(args[0]);
      if (width > 40) tcl_call({label, "configure", "-wraplength", std::to_string(width - 20)});
    } catch (...) {
    }
  });
  tk_checked({"bind", frame, "<Configure>", "+" + resized + " %w"});
}

void build_control_frame(OsUpdateTab& tab, const std::string& parent) {
  const std::string frame = parent + ".control_frame";
  tk_checked({"ttk::labelframe", frame, "-text", "Управление"});
  tk_checked({"pack", frame, "-fill", "x", "-padx", "10", "-pady", "5"});

  tab.sync_time_button = make_button(tab, frame + ".sync_time_button", "Синхронизировать время",
                                     [&tab] { _sync_time_button_clicked_func(tab); });
  tk_checked({"pack", tab.sync_time_button, "-side", "left", "-padx", "5", "-pady", "5"});
  add_tip(tab, tab.sync_time_button, "Синхронизировать системное время через NTP (требуются права root)");

  tab.cleanup_space_button = make_button(tab, frame + ".cleanup_space_button", "Очистить систему!",
                                         [&tab] { tab.window.cleanup_space_button_clicked(); });
  tk_checked({"pack", tab.cleanup_space_button, "-side", "left", "-padx", "5", "-pady", "5"});
  add_tip(tab, tab.cleanup_space_button,
          "Сначала очистка места: хвосты .part, временные каталоги и локальные архивы компонентов (если "
          "подтверждены манифестом монолита; монолит не удаляется), затем проверки dpkg, зависимостей и диска.");

  const std::string group = frame + ".update_group";
  tk_checked({"ttk::frame", group});
  tk_checked({"pack", group, "-side", "right", "-padx", "5", "-pady", "5"});
  tab.start_button = make_button(tab, group + ".start_button", "Обновить OS", [&tab] { start_automation_func(tab); });
  tk_checked({"pack", tab.start_button, "-side", "left", "-padx", "5"});
  add_tip(tab, tab.start_button, "Запустить обновление ОС и установку компонентов согласно выбранным настройкам");
  tab.stop_button = make_button(tab, group + ".stop_button", "Отменить", [&tab] { stop_automation_func(tab); });
  tk_checked({"pack", tab.stop_button, "-side", "left", "-padx", "5"});
  add_tip(tab, tab.stop_button, "Отменить текущий процесс (без возможности продолжить)");
  set_button_state_with_color(tab.stop_button, "disabled");
}

void build_detail_panel(OsUpdateTab& tab, const std::string& parent, const std::string& before) {
  const std::string frame = parent + ".detail_frame";
  tk_checked({"ttk::labelframe", frame, "-text", "Детальный прогресс"});
  // Packed at the bottom ahead of the log, so a short window shrinks the log, never the bars.
  tk_checked({"pack", frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "5", "-before", before});
  tk_checked({"grid", "columnconfigure", frame, "2", "-weight", "1"});

  tab.stage_label = frame + ".stage_label";
  tk_checked({"ttk::label", tab.stage_label, "-text", READY, "-font", "Arial 10 bold", "-foreground", "blue"});
  tk_checked({"grid", tab.stage_label, "-row", "0", "-column", "0", "-columnspan", "3", "-sticky", "w", "-padx", "5",
              "-pady", "2"});

  const std::string zero = format_count_pair(0LL, 0LL) + " (0%)";
  struct Row {
    const char* name;
    const char* caption;
    std::string OsUpdateTab::*label;
    std::string OsUpdateTab::*bar;
  };
  const Row rows[] = {
      {"download", "Загрузка:", &OsUpdateTab::download_label, &OsUpdateTab::download_progress},
      {"unpack", "Распаковка:", &OsUpdateTab::unpack_label, &OsUpdateTab::unpack_progress},
      {"config", "Настройка:", &OsUpdateTab::config_label, &OsUpdateTab::config_progress},
  };
  int row_number = 1;
  for (const auto& row : rows) {
    const std::string r = std::to_string(row_number++);
    const std::string caption = frame + "." + row.name + "_caption";
    tk_checked({"ttk::label", caption, "-text", row.caption, "-font", "Arial 9 bold"});
    tk_checked({"grid", caption, "-row", r, "-column", "0", "-sticky", "w", "-padx", "5", "-pady", "2"});
    tab.*row.label = frame + "." + row.name + "_label";
    tk_checked({"ttk::label", tab.*row.label, "-text", zero, "-font", "Arial 9"});
    tk_checked({"grid", tab.*row.label, "-row", r, "-column", "1", "-sticky", "w", "-padx", "5", "-pady", "2"});
    tab.*row.bar = frame + "." + row.name + "_progress";
    tk_checked({"ttk::progressbar", tab.*row.bar, "-mode", "determinate", "-maximum", "100", "-value", "0"});
    tk_checked({"grid", tab.*row.bar, "-row", r, "-column", "2", "-sticky", "ew", "-padx", "5", "-pady", "2"});
  }

  tab.detail_label = frame + ".detail_label";
  tk_checked({"ttk::label", tab.detail_label, "-text", "", "-font", "Arial 9", "-foreground", "dark green"});
  tk_checked({"grid", tab.detail_label, "-row", std::to_string(row_number), "-column", "0", "-columnspan", "3",
              "-sticky", "w", "-padx", "5", "-pady", "2"});
  wrap_to_frame(tab, frame, tab.stage_label);
  wrap_to_frame(tab, frame, tab.detail_label);
}

constexpr int STOPPED_WORKER_POLL_MS = 100;

bool worker_alive(const OsUpdateTab& tab) { return tab.process_thread && tab.process_thread->load(); }

// The stopped worker has ended: the view is reset and the window freed.
// Another operation stopped from here (a kit build, the clean-up) keeps its
// own panel and ends its own state when its worker ends.
void tidy_after_stop(OsUpdateTab& tab, bool automation) {
  if (automation) _reset_system_update_ui_func(tab);
  const ProcessState state = get_process_state();
  tab._stop_pending = false;
  // The automation's worker left its state to the stop; another operation
  // (a kit build) ends its own state when its worker ends.
  if (state == ProcessState::automation || state == ProcessState::updating) {
    // The view reset says "Подготовка..."; the panels end on the stop instead,
    // now that the worker has ended.
    ProgressExtras stopped;
    stopped.stage_color = STAGE_WARNING_COLOR;
    get_global_progress_manager()->update_progress("cancel", "Операция остановлена", 0, 0, "Операция прервана",
                                                   stopped);
    tab.host.update_status("Операция остановлена", "");
    set_process_state(ProcessState::idle);
  } else {
    update_buttons_state();
  }
  // A start asked for while the stop ran is served now, after the tidy-up.
  if (tab._start_after_stop) {
    tab._start_after_stop = false;
    start_automation_func(tab);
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
void wait_for_stopped_worker(OsUpdateTab& tab, bool automation) {
  if (!worker_alive(tab)) {
    tidy_after_stop(tab, automation);
    return;
  }
  if (dpkg_stop_repair_running()) say_finishing_dpkg_repair();
  if (!post_later(tab.window, STOPPED_WORKER_POLL_MS, [&tab, automation] { wait_for_stopped_worker(tab, automation); }))
    tab._stop_pending = false;
}

// The steps of the stop that follow the wait.
void finish_stop(OsUpdateTab& tab, bool automation) {
  try {
    if (worker_alive(tab) && dpkg_stop_repair_running()) {
      say_finishing_dpkg_repair();
    } else if (worker_alive(tab)) {
      const std::vector<int> processes = tab.processes._get_running_installation_processes();
      if (!processes.empty()) {
        // The process monitor is not part of this program: no form opens.
        gui_info("[STOP] Мягкая остановка не сработала, найдены активные процессы, открываем форму убийцы...");
      } else {
        gui_info("[STOP] Поток еще жив, убиваем все процессы APT в системе...");
        tab.processes._kill_all_installation_processes(processes);
      }
    } else {
      gui_info("[STOP] Процесс остановлен мягко");
    }
  } catch (...) {
    log_error("[ERROR] Ошибка остановки процесса: " + error_text(std::current_exception()));
  }
  wait_for_stopped_worker(tab, automation);
}

}  // namespace

OsUpdateTab::OsUpdateTab(Window& window, OsUpdateAutomationHost& host, InstallationProcessHost& processes,
                         OsUpdateTabSettings settings)
    : window(window), host(host), processes(processes), settings(std::move(settings)) {}

void OsUpdateTab::build() {
  const std::string parent = window.frame_of(TAB_MAIN);
  build_control_frame(*this, parent);
  log_text = create_log_pane(parent);
  window.gui_log_sink().set_pane(log_text);
  window.add_copy_menu(log_text);
  build_detail_panel(*this, parent, tk_checked({"winfo", "parent", log_text}));
}

void OsUpdateTab::restore_update_buttons() {
  if (!start_button.empty()) set_button_state_with_color(start_button, "normal");
  if (!stop_button.empty()) set_button_state_with_color(stop_button, "disabled");
}

void OsUpdateTab::show_status(const std::string& status, const std::string& detail) {
  if (stage_label.empty()) return;
  window.post([this, status = trim(status), detail = trim(detail)] {
    tcl_call({stage_label, "configure", "-text", status});
    if (!detail_label.empty()) tcl_call({detail_label, "configure", "-text", detail});
  });
}

bool OsUpdateTab::show_detail_while_hidden(const std::string& text) {
  bool main_selected = false;
  try {
    main_selected = window.is_tab_active(window.tab_index_of(TAB_MAIN));
  } catch (...) {
    main_selected = false;
  }
  if (main_selected || detail_label.empty()) return false;
  tk_checked({detail_label, "configure", "-text", text});
  return true;
}

void OsUpdateTab::end_preparation() {
  if (stage_label.empty() || window.is_running()) return;
  if (tcl_call({stage_label, "cget", "-text"}).value != PREPARING) return;
  tcl_call({stage_label, "configure", "-text", READY});
}

void OsUpdateTab::reset_detailed_bars() {
  for (const std::string* bar : {&download_progress, &unpack_progress, &config_progress})
    if (!bar->empty()) tcl_call({*bar, "configure", "-value", "0"});
  const std::string zero = format_count_pair(0LL, 0LL) + " (0%)";
  for (const std::string* label : {&download_label, &unpack_label, &config_label})
    if (!label->empty()) tcl_call({*label, "configure", "-text", zero});
}

void start_automation_func(OsUpdateTab& tab) {
  if (tab._stop_pending) {
    tab._start_after_stop = true;
    return;
  }
  if (tab.window.is_running()) return;
  if (tab.process_thread && tab.process_thread->load()) {
    log_warning("[WARNING] Предыдущий процесс еще выполняется, ожидаем завершения...");
    return;
  }
  begin_user_operation();
  tab.window.is_running() = true;
  set_button_state_with_color(tab.start_button, "disabled");
  set_button_state_with_color(tab.stop_button, "normal");
  _reset_system_update_ui_func(tab);
  set_process_state(ProcessState::automation);
  auto manager = get_global_progress_manager();
  if (!manager->start_time())
    manager->update_progress("start", "Подготовка к автоматизации...", 0, 0, "Запуск автоматизации...");
  prepare_gui_task_log(&tab.window, "Обновление системы", std::string("SYSTEM"));
  log_info("[AUTOMATION] Запускаем поток автоматизации...");
  tab.process_thread = start_automation_thread(tab.host, tab.settings.automation);
  if (!tab.process_thread) {
    // Without a worker nothing would ever end the run: back to idle.
    universal_print("[ERROR] Не удалось запустить поток автоматизации", {"analysis", "ERROR", true});
    tab.window.is_running() = false;
    set_process_state(ProcessState::idle);
    tab.restore_update_buttons();
  }
}

void stop_automation_func(OsUpdateTab& tab) {
  if (tab._stop_pending) return;
  const std::string name = space_cleanup_running() ? std::string("процесс") : running_operation_name(get_process_state());
  const std::string text = "В данный момент выполняется " + name + ".\n\nПрервать процесс?";
  TclResult answer = tcl_call({"tk_messageBox", "-parent", tab.window.main_window(), "-type", "yesno", "-icon",
                               "warning", "-title", "Подтверждение остановки", "-message", text});
  if (!answer.ok || answer.value != "yes") return;
  gui_info("[STOP] Попытка мягкой остановки процесса...");
  // The window stays busy until the stopped worker has ended, so nothing new
  // starts beside it; the worker leaves the process state to this stop.
  tab._stop_pending = true;
  os_update_stop_repair_told = false;
  set_cancel_operation(true);
  tab.window.is_running() = false;
  // The panels say "stopped" once the worker has ended (tidy_after_stop).
  get_global_progress_manager()->update_progress("progress", "Остановка операции...", 0, 0,
                                                 "Ожидаем завершения текущей команды");
  set_button_state_with_color(tab.stop_button, "disabled");
  // The worker gets its time to end its command while the window goes on.
  const bool automation = !space_cleanup_running() && get_process_state() != ProcessState::offline_archive;
  if (!post_later(tab.window, tab.settings.stop_wait_ms, [&tab, automation] { finish_stop(tab, automation); }))
    tab._stop_pending = false;
}

void reset_progress_bars_func(OsUpdateTab& tab) {
  try {
    get_global_progress_manager()->update_progress("reset", "Подготовка...", 0, 0, "");
    tab.reset_detailed_bars();
    if (!tab.stage_label.empty()) tk_checked({tab.stage_label, "configure", "-text", PREPARING});
    if (!tab.detail_label.empty()) tk_checked({tab.detail_label, "configure", "-text", ""});
  } catch (...) {
    log_error(" Ошибка сброса прогресс-баров: " + error_text(std::current_exception()));
  }
}

}  // namespace qvt
