/*
 * Turns the ticked rows into an install: templates become application instances, installed
 * components drop out, and the rest is confirmed together with its missing dependencies. The
 * request then sets the installing state, marks the rows as waiting and starts a worker that
 * downloads archives before it installs components. The worker posts the outcome back to the Tk
 * thread, where the completion settles the marked rows, returns the state to idle and may offer a
 * reboot. The list of marked ids travels through all three stages, because only it tells the
 * completion which rows this request left waiting.
 */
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
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/flows/confirm_dialog.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "managers/component_status_manager.h"
#include "managers/wine_application_instances.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace qvt {

namespace {

// Only affects logging and does not cap the work: 2 prefixes with 5 templates give 10 pairs and no
// line, while 2 with 6 give 12 and are announced.
constexpr std::size_t INSTANCE_COUNT_NOTICE = 10;


// Replaces each ticked template by one instance per ticked prefix, rewriting `ids` in place.
// Templates ticked without a prefix are dropped, since there is nothing to pair them with. Without
// an installer the list stays untouched, templates included.
void create_instances(WineTab& tab, std::vector<std::string>& ids) {
  ComponentInstaller* installer = tab.window.installer();
  if (!installer) return;
  const WineInstallClasses classes = classify_wine_install_ids(
      ids,
      [](const std::string& id) {
        const auto record = get_component_data(id);
        return record && ComponentRecord(*record).is_template();
      },
      get_wineprefix_component_ids());
  std::vector<std::string> created;
  if (!classes.prefixes.empty() && !classes.templates.empty()) {
    const std::size_t pairs = classes.prefixes.size() * classes.templates.size();
    if (pairs > INSTANCE_COUNT_NOTICE) log_info("Будет создано " + std::to_string(pairs) + " экземпляров приложений");
    for (const auto& prefix : classes.prefixes)
      for (const auto& tpl : classes.templates) {
        // Caught per pair, so one failing instance is logged and the remaining pairs are still
        // made.
        try {
          const std::string id = installer->wine_app_manager.get_or_create_instance(prefix, tpl).first;
          // The manager may hand back an instance that already exists and is itself ticked; the
          // two searches keep it from entering the list twice.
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
  if (!created.empty()) _update_wine_status(tab);
  // The classes hold copies, so overwriting the list here loses only the templates. Ticking prefix
  // P, template T and component c yields c, P and then the new instance, which puts prefixes ahead
  // of the instances made for them.
  ids = classes.others;
  using Part = const std::vector<std::string>*;
  for (Part part : {Part(&classes.prefixes), Part(&classes.instances), Part(&created)})
    ids.insert(ids.end(), part->begin(), part->end());
}

// Gives the dependency graph's order without section headers. With no graph, an exception or an
// empty answer, the ticked ids are returned as they are, so the caller still has a usable list.
std::vector<std::string> install_order(WineTab& tab, const std::vector<std::string>& ids) {
  std::vector<std::string> order;
  try {
    if (tab.window.installer() && tab.window.installer()->dependency_graph) {
      const DependencyGraph& graph = *tab.window.installer()->dependency_graph;
      for (const auto& id : graph.get_install_order(ids))
        if (!graph._is_section_header(id)) order.push_back(id);
    }
  } catch (const std::exception& e) {
    log_warning(std::string("Порядок установки: ") + e.what());
    // Drops a partly filled order, so the fallback is the full ticked list rather than a fragment.
    order.clear();
  }
  return order.empty() ? ids : order;
}

}  // namespace

// Each id lands in exactly one class, decided by the first test that matches: template, then
// instance, then prefix. Order within a class follows the input.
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

// Everything up to the confirmation may return without cleanup, because the process state has not
// changed yet. Once the state is installing, each path has to reach _install_completed, which is
// what sets it back to idle.
void run_wine_install(WineTab& tab, const WineInstallSeams& seams) {
  // The ticked components and archives.
  auto split = wine_request_preamble(tab);
  if (!split) return;
  std::vector<std::string> ids = split->component_ids;
  const std::vector<std::string> archives = split->archive_ids;
  // Comes before the installed test, so the instances of the ticked templates are tested like any
  // other component.
  create_instances(tab, ids);
  // Components already installed lose their ticks.
  std::vector<std::string> installed, remaining;
  // The conditional picks one of the two vectors by reference and the id is appended to that one.
  for (const auto& id : ids) (installed_after_install(tab, id) ? installed : remaining).push_back(id);
  if (!installed.empty()) {
    log_info("[INSTALL] Компоненты уже установлены (снимаем флажки): " + join(installed, ", "));
    for (const auto& id : installed) _set_component_checkbox(tab, id, false);
  }
  if (remaining.empty() && archives.empty()) {
    log_info("[INSTALL] Нет компонентов и архивов для установки");
    return;
  }
  // What the confirmation lists: the ticked components, then their dependencies, each once and only when missing.
  const std::vector<std::string> order = install_order(tab, remaining);
  // The cached answer serves the confirmation, the waiting marks and the ticks alike, so the three
  // agree even if a component's state changes while the dialog is open.
  std::map<std::string, bool> missing;  // the installed test, asked once per id
  auto not_installed = [&](const std::string& id) {
    auto it = missing.find(id);
    if (it == missing.end()) it = missing.emplace(id, !installed_after_install(tab, id)).first;
    return it->second;
  };
  std::vector<std::string> confirm;
  std::set<std::string> seen;
  using Part = const std::vector<std::string>*;
  // With B ticked and the order A, B, where both are missing, the list becomes B, A. An id enters
  // `seen` before its installed test, so its second appearance is skipped whatever the answer was.
  for (Part part : {Part(&remaining), Part(&order)})
    for (const auto& id : *part)
      if (seen.insert(id).second && not_installed(id)) confirm.push_back(id);
  // Declining leaves instances already created and ticks already removed as they are.
  if (!_ask_confirm_tree(tab, "Подтверждение установки", confirm, archives, "Установить")) return;
  tab.window.prepare_task_log("Установка выбранных компонентов и архивов", "WINE");
  // The operation starts here: a Cancel from now on is honoured.
  set_process_state(ProcessState::installing);
  // Has to come before the worker starts: the worker does not clear the cancel flag itself, and
  // clearing it later could swallow a Cancel pressed in between.
  begin_user_operation();
  set_wine_stage(tab, "Установка...", "blue");
  // The completion looks at these rows again.
  std::vector<std::string> marked = remaining;
  // Adds the dependencies behind the ticked ids, each once: B ticked with the order A, B gives B,
  // A. Installed ids may be in the list too, which is harmless because the completion changes only
  // rows shown as under way.
  for (const auto& id : order)
    if (std::find(marked.begin(), marked.end(), id) == marked.end()) marked.push_back(id);
  if (tab.window.component_statuses() && tab.window.installer()) {
    for (const auto& id : order)
      if (not_installed(id)) tab.window.component_statuses()->update_component_status(id, ComponentTag::pending);
    // Draws the pending redraws at once; otherwise the waiting marks would appear only after this
    // handler returns.
    tcl_call({"update", "idletasks"});
  }
  _update_wine_status(tab);
  tcl_call({"update", "idletasks"});
  // Dependencies to install are ticked too.
  for (const auto& id : order)
    if (not_installed(id)) _set_component_checkbox(tab, id, true);
  start_wine_progress(tab, "Подготовка к установке...", "Установка компонентов: " + join(remaining, ", "));
  // The worker.
  WineTab* owner = &tab;
  // The thread outlives this call, so the lists and seams are captured by value. If it cannot
  // start, nobody would post a completion, so it is run directly here; this is already the Tk
  // thread.
  if (!start_daemon_thread(
          "WineInstallThread",
          [owner, remaining, archives, seams, marked] {
            _perform_wine_install(*owner, remaining, archives, seams, marked);
          },
          "Ошибка установки"))
    _install_completed(tab, false, seams, marked);
}

// Collects one outcome across archives and components. A failed archive makes it false but does
// not stop the components from being installed; a cancel does.
void _perform_wine_install(WineTab& tab, const std::vector<std::string>& component_ids,
                           const std::vector<std::string>& archive_ids, const WineInstallSeams& seams,
                           const std::vector<std::string>& marked_ids) {
  WineTab* owner = &tab;
  const auto post = tab.window.detached_poster();
  // The outer lambda may capture by reference because it is called only within this function. The
  // posted one copies everything, as it runs after the worker may have ended.
  auto complete = [&](bool outcome) {
    post([owner, outcome, seams, marked_ids] { _install_completed(*owner, outcome, seams, marked_ids); });
  };
  // The request cleared the cancel flag where the operation began; a Cancel since then stands.
  bool outcome = true;
  try {
    if (seams.before_work) seams.before_work();
    // Archives first.
    if (!archive_ids.empty()) {
      gui_line("[INFO] Загрузка архивов: " + join(archive_ids, ", "));
      // For a failed result, `path_or_message` carries the text shown as the reason.
      for (const auto& result : run_archive_download_phase(tab, archive_ids, seams.archives)) {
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
      // A cancel counts as a failed outcome even when every archive was downloaded.
      outcome = false;
    } else if (!component_ids.empty()) {
      ComponentInstaller* installer = tab.window.installer();
      if (!installer) {
        log_error("[ERROR] ComponentInstaller не инициализирован");
        // The return keeps the completion at the end of the block from being posted as well.
        complete(false);
        return;
      }
      // Only ever lowers the outcome, so a successful install does not hide an earlier archive
      // failure.
      if (!run_installer_request(tab, *installer,
                                 [&](ComponentInstaller& i) { return i.install_components(component_ids); }))
        outcome = false;
    }
    complete(outcome);
  } catch (const std::exception& e) {
    gui_line(std::string("[ERROR] Ошибка установки: ") + e.what(), "ERROR");
    log_error(std::string("Трассировка: WineInstallThread: ") + e.what());
    complete(false);
  } catch (...) {
    // Anything not derived from std::exception is caught as well, because an exception leaving a
    // thread's body would end the program and the window would never get its completion.
    gui_line("[ERROR] Ошибка установки: неизвестная ошибка", "ERROR");
    complete(false);
  }
}

// Reached from the worker's post or directly when the thread did not start. The cancel flag is
// cleared first, so a cancelled install does not leave it set for later work.
void _install_completed(WineTab& tab, bool outcome, const WineInstallSeams& seams,
                        const std::vector<std::string>& marked_ids) {
  // The rows first, so the buttons the idle state brings back follow them.
  set_cancel_operation(false);
  show_real_states(tab, marked_ids, [&tab](const std::string& id) { return installed_after_install(tab, id); });
  set_process_state(ProcessState::idle);
  _update_wine_status(tab);
  _update_create_template_button_state(tab);
  // Components that wait for a reboot.
  std::vector<std::pair<std::string, std::string>> reboot;
  // The whole status list is read, so components outside this request are offered too. The tag
  // survives show_real_states, which changes only rows under way. The offer below depends on this
  // list alone and is therefore made after a failed install as well.
  if (tab.window.component_statuses())
    for (const auto& [id, status] : tab.window.component_statuses()->get_all_components_status())
      if (status.tag == ComponentTag::pending_reboot) {
        // A component missing from the catalog gets an empty name, and the offer then shows its id
        // instead.
        const Json* record = find_component(id);
        reboot.emplace_back(id, record ? ComponentRecord(*record).name("") : "");
      }
  // The outcome on the stage line and in the log.
  if (outcome) {
    if (!reboot.empty()) {
      set_wine_stage(tab, "Требуется перезагрузка", "orange");
      gui_line("[INFO] Установка завершена, требуется перезагрузка");
    } else {
      set_wine_stage(tab, "Установка завершена успешно", "green");
      gui_line("[OK] Установка компонентов завершена успешно");
    }
    // Cleanup follows only a successful outcome.
    _maybe_run_auto_cleanup_os(tab, "Установка");
  } else {
    set_wine_stage(tab, "Ошибка установки", "red");
    gui_line("[ERROR] Ошибка установки компонентов", "ERROR");
  }
  // A started reboot ends the completion here.
  if (!reboot.empty() && offer_reboot(tab.window, reboot, seams.reboot)) return;
  // The progress bar's last word.
  if (auto manager = get_global_progress_manager()) {
    // Success fills the bar with 100 of 100, while failure sends 0 of 0 under the same "complete"
    // event, so both end the progress.
    if (outcome)
      manager->update_progress("complete", "Установка завершена", 100, 100, "Установка завершена успешно");
    else
      manager->update_progress("complete", "Установка прервана", 0, 0, "Ошибка установки");
  }
  _update_wine_status(tab);
}

}  // namespace qvt
