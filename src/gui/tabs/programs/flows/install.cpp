#include "gui/tabs/programs/flows/install.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application.h"
#include "gui/gui_log.h"
#include "gui/tabs/programs/flows/confirm_dialog.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "managers/component_status_manager.h"
#include "managers/wine_application_instances.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace qvt {

namespace {

constexpr std::size_t INSTANCE_COUNT_NOTICE = 10;


void create_instances(Application& app, std::vector<std::string>& ids) {
  ComponentInstaller* installer = app.component_installer.get();
  if (!installer) return;
  const WineInstallClasses classes = classify_wine_install_ids(
      ids,
      [](const std::string& id) {
        const auto record = get_component_data(id);
        return record && json_flag(*record, "template", false);
      },
      get_wineprefix_component_ids());
  std::vector<std::string> created;
  if (!classes.prefixes.empty() && !classes.templates.empty()) {
    const std::size_t pairs = classes.prefixes.size() * classes.templates.size();
    if (pairs > INSTANCE_COUNT_NOTICE) log_info("Будет создано " + std::to_string(pairs) + " экземпляров приложений");
    for (const auto& prefix : classes.prefixes)
      for (const auto& tpl : classes.templates) {
        try {
          const std::string id = installer->wine_app_manager.get_or_create_instance(prefix, tpl).first;
          if (std::find(ids.begin(), ids.end(), id) == ids.end() &&
              std::find(created.begin(), created.end(), id) == created.end())
            created.push_back(id);
        } catch (const std::exception& e) {
          const std::string pair = WineApplicationInstanceManager::create_instance_id(prefix, tpl);
          log_error("Ошибка создания экземпляра " + pair + ": " + e.what());
        }
      }
  }
  // New instances get their rows now, so the confirmation can list them.
  if (!created.empty()) _update_wine_status(app);
  ids = classes.others;
  using Part = const std::vector<std::string>*;
  for (Part part : {Part(&classes.prefixes), Part(&classes.instances), Part(&created)})
    ids.insert(ids.end(), part->begin(), part->end());
}

std::vector<std::string> install_order(Application& app, const std::vector<std::string>& ids) {
  std::vector<std::string> order;
  try {
    if (app.component_installer && app.component_installer->dependency_graph) {
      const DependencyGraph& graph = *app.component_installer->dependency_graph;
      for (const auto& id : graph.get_install_order(ids))
        if (!graph._is_section_header(id)) order.push_back(id);
    }
  } catch (const std::exception& e) {
    log_warning(std::string("Порядок установки: ") + e.what());
    order.clear();
  }
  return order.empty() ? ids : order;
}

}  // namespace

WineInstallClasses classify_wine_install_ids(const std::vector<std::string>& ids,
                                             const std::function<bool(const std::string&)>& is_template,
                                             const std::vector<std::string>& prefix_ids) {
  WineInstallClasses classes;
  for (const auto& id : ids) {
    if (is_template(id))
      classes.templates.push_back(id);
    else if (is_wine_app_instance_id(id))
      classes.instances.push_back(id);
    else if (std::find(prefix_ids.begin(), prefix_ids.end(), id) != prefix_ids.end())
      classes.prefixes.push_back(id);
    else
      classes.others.push_back(id);
  }
  return classes;
}

void run_wine_install(Application& app, const WineInstallSeams& seams) {
  // The ticked components and archives.
  auto split = wine_request_preamble(app);
  if (!split) return;
  std::vector<std::string> ids = split->component_ids;
  const std::vector<std::string> archives = split->archive_ids;
  create_instances(app, ids);
  // Components already installed lose their ticks.
  std::vector<std::string> installed, remaining;
  for (const auto& id : ids) (installed_after_install(app, id) ? installed : remaining).push_back(id);
  if (!installed.empty()) {
    log_info("[INSTALL] Компоненты уже установлены (снимаем флажки): " + join(installed, ", "));
    for (const auto& id : installed) _set_component_checkbox(app, id, false);
  }
  if (remaining.empty() && archives.empty()) {
    log_info("[INSTALL] Нет компонентов и архивов для установки");
    return;
  }
  // What the confirmation lists: the ticked components, then their dependencies, each once and only when missing.
  const std::vector<std::string> order = install_order(app, remaining);
  std::map<std::string, bool> missing;  // the installed test, asked once per id
  auto not_installed = [&](const std::string& id) {
    auto it = missing.find(id);
    if (it == missing.end()) it = missing.emplace(id, !installed_after_install(app, id)).first;
    return it->second;
  };
  std::vector<std::string> confirm;
  std::set<std::string> seen;
  using Part = const std::vector<std::string>*;
  for (Part part : {Part(&remaining), Part(&order)})
    for (const auto& id : *part)
      if (seen.insert(id).second && not_installed(id)) confirm.push_back(id);
  if (!_ask_confirm_tree(app, "Подтверждение установки", confirm, archives, "Установить")) return;
  prepare_gui_task_log(&app, "Установка выбранных компонентов и архивов", std::string("WINE"), true);
  // The operation starts here: a Cancel from now on is honoured.
  set_process_state(ProcessState::installing);
  begin_user_operation();
  set_wine_stage(app, "Установка...", "blue");
  // The completion looks at these rows again.
  std::vector<std::string> marked = remaining;
  for (const auto& id : order)
    if (std::find(marked.begin(), marked.end(), id) == marked.end()) marked.push_back(id);
  if (app.component_status_manager && app.component_installer) {
    for (const auto& id : order)
      if (not_installed(id)) app.component_status_manager->update_component_status(id, "pending");
    tcl_call({"update", "idletasks"});
  }
  _update_wine_status(app);
  tcl_call({"update", "idletasks"});
  // Dependencies to install are ticked too.
  for (const auto& id : order)
    if (not_installed(id)) _set_component_checkbox(app, id, true);
  start_wine_progress(app, "Подготовка к установке...", "Установка компонентов: " + join(remaining, ", "));
  // The worker.
  Application* window = &app;
  if (!start_daemon_thread(
          "WineInstallThread",
          [window, remaining, archives, seams, marked] {
            _perform_wine_install(*window, remaining, archives, seams, marked);
          },
          "Ошибка установки"))
    _install_completed(app, false, seams, marked);
}

void _perform_wine_install(Application& app, const std::vector<std::string>& component_ids,
                           const std::vector<std::string>& archive_ids, const WineInstallSeams& seams,
                           const std::vector<std::string>& marked_ids) {
  Application* window = &app;
  const auto post = app.detached_poster();
  auto complete = [&](bool outcome) {
    post([window, outcome, seams, marked_ids] { _install_completed(*window, outcome, seams, marked_ids); });
  };
  // The request cleared the cancel flag where the operation began; a Cancel since then stands.
  bool outcome = true;
  try {
    if (seams.before_work) seams.before_work();
    // Archives first.
    if (!archive_ids.empty()) {
      gui_line("[INFO] Загрузка архивов: " + join(archive_ids, ", "));
      for (const auto& result : run_archive_download_phase(app, archive_ids, seams.archives)) {
        if (result.success) {
          gui_line("[OK] Архив " + result.archive_id + " загружен");
        } else {
          gui_line("[WARNING] Архив " + result.archive_id + ": " + result.path_or_message, "WARNING");
          outcome = false;
        }
      }
    }
    // Then the components, unless a cancel came meanwhile.
    if (get_cancel_operation()) {
      outcome = false;
    } else if (!component_ids.empty()) {
      ComponentInstaller* installer = app.component_installer.get();
      if (!installer) {
        log_error("[ERROR] ComponentInstaller не инициализирован");
        complete(false);
        return;
      }
      if (!run_installer_request(app, *installer,
                                 [&](ComponentInstaller& i) { return i.install_components(component_ids); }))
        outcome = false;
    }
    complete(outcome);
  } catch (const std::exception& e) {
    gui_line(std::string("[ERROR] Ошибка установки: ") + e.what(), "ERROR");
    log_error(std::string("Трассировка: WineInstallThread: ") + e.what());
    complete(false);
  } catch (...) {
    gui_line("[ERROR] Ошибка установки: неизвестная ошибка", "ERROR");
    complete(false);
  }
}

void _install_completed(Application& app, bool outcome, const WineInstallSeams& seams,
                        const std::vector<std::string>& marked_ids) {
  // The rows first, so the buttons the idle state brings back follow them.
  set_cancel_operation(false);
  show_real_states(app, marked_ids, [&app](const std::string& id) { return installed_after_install(app, id); });
  set_process_state(ProcessState::idle);
  _update_wine_status(app);
  run_wine_tab_action(app, "update_create_button_state");
  // Components that wait for a reboot.
  std::vector<std::pair<std::string, std::string>> reboot;
  if (app.component_status_manager)
    for (const auto& [id, status] : app.component_status_manager->get_all_components_status())
      if (status.tag == "pending_reboot") {
        const Json* record = find_component(id);
        reboot.emplace_back(id, record ? json_text(*record, "name") : "");
      }
  // The outcome on the stage line and in the log.
  if (outcome) {
    if (!reboot.empty()) {
      set_wine_stage(app, "Требуется перезагрузка", "orange");
      gui_line("[INFO] Установка завершена, требуется перезагрузка");
    } else {
      set_wine_stage(app, "Установка завершена успешно", "green");
      gui_line("[OK] Установка компонентов завершена успешно");
    }
    _maybe_run_auto_cleanup_os(app, "Установка");
  } else {
    set_wine_stage(app, "Ошибка установки", "red");
    gui_line("[ERROR] Ошибка установки компонентов", "ERROR");
  }
  // A started reboot ends the completion here.
  if (!reboot.empty() && offer_reboot(app, reboot, seams.reboot)) return;
  // The progress bar's last word.
  if (auto manager = get_global_progress_manager()) {
    if (outcome)
      manager->update_progress("complete", "Установка завершена", 100, 100, "Установка завершена успешно");
    else
      manager->update_progress("complete", "Установка прервана", 0, 0, "Ошибка установки");
  }
  _update_wine_status(app);
}

}  // namespace qvt
