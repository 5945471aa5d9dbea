/*
 * Removes the ticked Wine components and archives, from the button's request to the final report.
 * The request settles what is really installed, adds the instances that live in a chosen prefix,
 * asks for confirmation, marks the rows and starts a worker thread. The worker deletes archives
 * first, then components, and posts the outcome back to a completion that restores the rows, the
 * stage line and the idle state. When no installed component is left, a shorter path with its own
 * thread handles the archives and ends in the same completion. Names for the report travel in one
 * static record, filled before the worker starts.
 */
#include "gui/tabs/programs/flows/uninstall.h"

#include <algorithm>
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
#include "managers/installer/operation_begun.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace qvt {

namespace {



bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Catalog ids by the catalog's test, others (instances) by the installer's.
bool installed_after_removal(WineTab& tab, const std::string& id) {
  // A check that throws counts as "not installed", so the request unticks that row and leaves it
  // out instead of failing. An id outside the catalog is also not installed while there is no
  // installer to ask.
  try {
    if (find_component(id)) return check_component_status(id);
    return tab.window.installer() && tab.window.installer()->check_component_status(id);
  } catch (...) {
    return false;
  }
}

std::string component_display_name(WineTab& tab, const std::string& id) {
  if (const Json* record = find_component(id)) return ComponentRecord(*record).name("Unknown");
  // An instance has no catalog record, so its name comes from the instance's own configuration; an
  // instance without a configuration or with an empty name shows its id.
  if (is_wine_app_instance_id(id) && tab.window.installer())
    if (auto config = tab.window.installer()->wine_app_manager.get_instance_config(id)) {
      const std::string name = ComponentRecord(*config).name("");
      if (!name.empty()) return name;
    }
  return id;
}

std::string archive_display_name(const std::string& id) {
  const Json* record = find_archive(id);
  // An unknown id still yields a text, so archive_names returns one entry per id and the counts
  // logged from its size match the request.
  if (!record) return "Архив не найден в конфигурации";
  const std::string name = ArchiveRecord(*record).given_display_name();
  return name.empty() ? id : name;
}

std::vector<std::string> archive_names(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const auto& id : ids) names.push_back(archive_display_name(id));
  return names;
}

bool is_header(WineTab& tab, const std::string& id) {
  // Without an installer or its graph no id counts as a header, so callers need no check of their
  // own.
  return tab.window.installer() && tab.window.installer()->dependency_graph &&
         tab.window.installer()->dependency_graph->_is_section_header(id);
}

// The ids with all their descendants, deepest first; the ids themselves when that fails.
std::vector<std::string> uninstall_order(WineTab& tab, const std::vector<std::string>& ids) {
  std::vector<std::string> order;
  try {
    if (tab.window.installer() && tab.window.installer()->dependency_graph)
      order = tab.window.installer()->dependency_graph->get_uninstall_order(ids);
  } catch (const std::exception& e) {
    log_warning(std::string("Порядок удаления: ") + e.what());
    order.clear();
  }
  // An empty order, whether from a missing graph, an exception or an empty answer, falls back to
  // the ids, so a non-empty selection never turns into an empty list.
  return order.empty() ? ids : order;
}

// When the thread does not start, on_failure runs at once on the caller's thread. Both callers
// pass the completion there, which brings the state back to idle after the request has already
// left it.
void start_uninstall_worker(const char* name, std::function<void()> body, const std::function<void()>& on_failure) {
  if (!start_daemon_thread(name, std::move(body), "Ошибка удаления")) on_failure();
}

// Archives alone: confirmation, names, state, then ArchiveRemoveThread.
void run_archives_only(WineTab& tab, const std::vector<std::string>& archives, const WineUninstallSeams& seams) {
  // A refusal returns before the process state, the stored names or the stage are touched, so
  // there is nothing to undo.
  if (!_ask_confirm_tree(tab, "Подтверждение удаления архивов", {}, archives, "Удалить")) return;
  tab.window.prepare_task_log("Удаление выбранных архивов", "WINE");
  // The names for the log and the completion.
  const std::vector<std::string> names = archive_names(archives);
  // The component list is overwritten with an empty one, otherwise the completion would report
  // components of an earlier request as removed.
  uninstall_request_names() = {{}, names};
  gui_line("[WINE] К удалению архивов: " + std::to_string(names.size()));
  gui_line("[WINE] Архивы: " + join(names, ", "));
  // The operation starts here.
  set_process_state(ProcessState::uninstalling);
  // This comes after the dialog and before the thread starts; called later, it could wipe out a
  // Cancel meant for this operation.
  begin_user_operation();
  set_wine_stage(tab, "Удаление архивов...", "blue");
  start_wine_progress(tab, "Удаление архивов...", "Удаление автономных архивов: " + join(names, ", "));
  WineTab* owner = &tab;
  // The worker outlives this function, so archives and seams are captured by value. The tab is
  // held only by pointer and must exist until the completion has run.
  start_uninstall_worker(
      "ArchiveRemoveThread",
      [owner, archives, seams] {
        const auto post = owner->window.detached_poster();
        // Starts as false so that an exception from the removal phase reaches the single post
        // below as a failure.
        bool outcome = false;
        try {
          outcome = run_archive_removal_phase(*owner, ArchivePhase::removal_uninstall, archives, seams.archives);
        } catch (const std::exception& e) {
          gui_line(std::string("[ERROR] Ошибка удаления: ") + e.what(), "ERROR");
        }
        post([owner, outcome] { _wine_uninstall_completed(*owner, outcome); });
      },
      [&tab] { _wine_uninstall_completed(tab, false); });
}

}  // namespace

// The request writes this record before its worker starts and the completion reads it; the worker
// does not touch it. It holds one request's names at a time.
UninstallRequestNames& uninstall_request_names() {
  static UninstallRequestNames names;
  return names;
}

// Puts instances first, then prefixes, then the rest, so an instance is listed for removal ahead
// of the prefix it lives in. With ids {A, P, I1}, P a prefix and instances_of(P) giving {I1, I2},
// the result is {I1, I2, P, A} and added holds only (I2, P), since I1 was chosen already. Within
// each group the given order stays.
WineRemovalList arrange_wine_removal(const std::vector<std::string>& ids, const std::vector<std::string>& prefix_ids,
                                     const std::function<std::vector<std::string>(const std::string&)>& instances_of) {
  std::vector<std::string> instances, prefixes, others;
  for (const auto& id : ids) {
    if (is_wine_app_instance_id(id))
      instances.push_back(id);
    else if (contains(prefix_ids, id))
      prefixes.push_back(id);
    else
      others.push_back(id);
  }
  WineRemovalList list;
  for (const auto& prefix : prefixes)
    for (const auto& instance : instances_of(prefix))
      if (!contains(instances, instance)) {
        // Added to the list being searched, so an instance reported by two prefixes is taken once
        // and is credited to the first of them.
        instances.push_back(instance);
        list.added.emplace_back(instance, prefix);
      }
  list.ids = instances;
  list.ids.insert(list.ids.end(), prefixes.begin(), prefixes.end());
  list.ids.insert(list.ids.end(), others.begin(), others.end());
  return list;
}

void run_wine_uninstall(WineTab& tab, const WineUninstallSeams& seams) {
  // Root check and the split of the ticked rows.
  WinePreambleTexts texts;
  texts.no_root_log = "[ERROR] Для удаления Wine требуются права root";
  texts.empty_stage = "Ничего не выбрано для удаления";
  auto split = wine_request_preamble(tab, texts);
  if (!split) return;
  const std::vector<std::string> archives = split->archive_ids;
  // A prefix takes its application instances along.
  std::vector<std::string> removal = split->component_ids;
  // Without an installer the instances of a prefix cannot be looked up, and the ticked ids go on
  // in their original order.
  if (ComponentInstaller* installer = tab.window.installer()) {
    const WineRemovalList list =
        arrange_wine_removal(removal, get_wineprefix_component_ids(), [installer](const std::string& prefix) {
          std::vector<std::string> ids;
          for (const auto& [id, instance] : installer->wine_app_manager.get_instances_for_wineprefix(prefix))
            ids.push_back(id);
          return ids;
        });
    removal = list.ids;
    for (const auto& [instance, prefix] : list.added)
      log_info("Автоматически добавлен для удаления: " + instance + " (при удалении " + prefix + ")");
  }
  // Rows that are not installed are unticked.
  std::vector<std::string> installed, missing;
  // The split keeps the arranged order, so the installed ids still run from instances through
  // prefixes to the others.
  for (const auto& id : removal) (installed_after_removal(tab, id) ? installed : missing).push_back(id);
  if (!missing.empty()) {
    log_info("[UNINSTALL] Компоненты не установлены (снимаем флажки): " + join(missing, ", "));
    for (const auto& id : missing) _set_component_checkbox(tab, id, false);
  }
  // No components left: the archives alone, if any.
  if (installed.empty()) {
    if (!archives.empty())
      run_archives_only(tab, archives, seams);
    else
      log_info("[UNINSTALL] Нет компонентов для удаления");
    return;
  }
  // The installed dependants that go with the selection.
  const std::vector<std::string> order = uninstall_order(tab, installed);
  // Starts from the selection and only gains dependants, for the dialog. The worker is still given
  // `installed`, not this list.
  std::vector<std::string> confirm = installed;
  try {
    // A catalog dependant is listed only when it is installed; an id outside the catalog is listed
    // without that test. Headers are left out because they are no components. When the order fell
    // back to the selection, nothing is added.
    for (const auto& id : order)
      if (!contains(confirm, id) && !is_header(tab, id) && (!find_component(id) || installed_after_removal(tab, id)))
        confirm.push_back(id);
  } catch (const std::exception& e) {
    // Dependants found before the exception stay in the list, and the selection itself is still
    // confirmed.
    log_warning(std::string("Зависимые компоненты: ") + e.what());
  }
  if (!_ask_confirm_tree(tab, "Подтверждение удаления", confirm, archives, "Удалить")) return;
  tab.window.prepare_task_log("Удаление выбранных компонентов и архивов", "WINE");
  // The names for the log and the completion.
  try {
    // Filled locally and stored in one assignment once both lists are complete. An exception here
    // costs only the listing: the removal goes on after a warning.
    UninstallRequestNames names;
    for (const auto& id : installed) names.components.push_back(component_display_name(tab, id));
    names.archives = archive_names(archives);
    uninstall_request_names() = names;
    gui_line("[WINE] К удалению компонентов: " + std::to_string(names.components.size()));
    if (!names.components.empty()) gui_line("[WINE] Компоненты: " + join(names.components, ", "));
    if (!names.archives.empty()) {
      gui_line("[WINE] К удалению архивов: " + std::to_string(names.archives.size()));
      gui_line("[WINE] Архивы: " + join(names.archives, ", "));
    }
  } catch (const std::exception& e) {
    gui_line(std::string("[WARNING] Не удалось вывести список объектов к удалению: ") + e.what(), "WARNING");
  }
  // The operation starts here: a Cancel from now on is honoured.
  set_process_state(ProcessState::uninstalling);
  // Must stay between the confirmation and the thread start: the worker does not clear the cancel
  // flag itself and takes a set flag as a stop.
  begin_user_operation();
  set_wine_stage(tab, "Удаление...", "blue");
  // The completion looks at these rows again.
  const std::vector<std::string> marked = tab.window.installer() ? uninstall_order(tab, installed) : installed;
  if (tab.window.component_statuses())
    for (const auto& id : marked)
      if (find_component(id) && !is_header(tab, id)) {
        // An installed row waits as pending; a descendant that is not there is shown as missing
        // straight away, since nothing will be removed for it.
        tab.window.component_statuses()->update_component_status(
            id, installed_after_removal(tab, id) ? ComponentTag::pending : ComponentTag::missing);
        // This loop keeps the Tk thread busy, so each changed row is drawn here. Only idle
        // callbacks run, so no click is handled in the middle of the request.
        tcl_call({"update", "idletasks"});
      }
  _update_wine_status(tab);
  tcl_call({"update", "idletasks"});
  // The marked rows still installed are ticked.
  for (const auto& id : marked)
    if (find_component(id) && installed_after_removal(tab, id)) _set_component_checkbox(tab, id, true);
  if (get_global_progress_manager()) {
    std::vector<std::string> names;
    for (const auto& id : installed) names.push_back(component_display_name(tab, id));
    start_wine_progress(tab, "Подготовка к удалению...", "Удаление компонентов: " + join(names, ", "));
  }
  // The work runs on its own thread; if that cannot start, the request ends as failed.
  WineTab* owner = &tab;
  // The lists and seams are copied into the closure because this function returns while the worker
  // is still running.
  start_uninstall_worker(
      "WineUninstallThread",
      [owner, installed, archives, seams, marked] {
        _perform_wine_uninstall(*owner, installed, archives, seams, marked);
      },
      [&tab, marked] { _wine_uninstall_completed(tab, false, marked); });
}

// Every way through the body ends in one completion: the normal end, a missing installer, or an
// exception. Without it the window would stay in the uninstalling state.
void _perform_wine_uninstall(WineTab& tab, const std::vector<std::string>& installed_ids,
                             const std::vector<std::string>& archive_ids, const WineUninstallSeams& seams,
                             const std::vector<std::string>& marked_ids) {
  WineTab* owner = &tab;
  const auto post = tab.window.detached_poster();
  // The outer closure works by reference and is used only inside this function; what it posts
  // holds copies, because it may run after the worker has returned.
  auto complete = [&](bool outcome) {
    post([owner, outcome, marked_ids] { _wine_uninstall_completed(*owner, outcome, marked_ids); });
  };
  // The request cleared the cancel flag where the operation began; a Cancel since then stands.
  bool outcome = true;
  try {
    if (seams.before_work) seams.before_work();
    // The archives first.
    if (!archive_ids.empty() &&
        !run_archive_removal_phase(tab, ArchivePhase::removal_uninstall, archive_ids, seams.archives))
      outcome = false;
    // Then the components, unless a Cancel came.
    if (get_cancel_operation()) {
      // A Cancel during the archive phase makes the whole request unsuccessful, even when every
      // archive was removed.
      outcome = false;
    } else {
      post([] { gui_line("Удаление компонентов..."); });
      ComponentInstaller* installer = tab.window.installer();
      if (!installer) {
        log_error("[ERROR] ComponentInstaller не инициализирован");
        // Returns right after completing, so the shared completion below does not run a second
        // time.
        complete(false);
        return;
      }
      // A named object, so it lives through the uninstall_components call and ends with this
      // block, before the completion is posted.
      const OperationBegun begun;
      // The outcome only ever goes from true to false. If an archive failed and the components
      // then succeed, the request still ends as failed.
      if (!installer->uninstall_components(installed_ids)) outcome = false;
    }
    complete(outcome);
  } catch (const std::exception& e) {
    // Copied out because the exception object is gone by the time the posted closure runs.
    const std::string error = e.what();
    post([owner, error] {
      set_wine_stage(*owner, "Ошибка удаления: " + error, "red");
      gui_line(" Ошибка удаления: " + error, "ERROR");
    });
    log_error("Трассировка: WineUninstallThread: " + error);
    complete(false);
  } catch (...) {
    post([owner] {
      set_wine_stage(*owner, "Ошибка удаления: неизвестная ошибка", "red");
      gui_line(" Ошибка удаления: неизвестная ошибка", "ERROR");
    });
    complete(false);
  }
}

void _wine_uninstall_completed(WineTab& tab, bool outcome, const std::vector<std::string>& marked_ids) {
  // The rows before the idle state brings the buttons back.
  set_cancel_operation(false);
  // Looks up what is really installed now, so after a failure or a Cancel the rows that were not
  // removed do not stay pending. The archives-only path marks no rows.
  show_real_states(tab, marked_ids, [&tab](const std::string& id) { return installed_after_removal(tab, id); });
  // Instances of prefixes that are gone leave the manager.
  if (outcome && tab.window.installer() && tab.window.component_statuses()) {
    // Goes over all prefix components, not just those of this request, and relies on the statuses
    // refreshed above.
    for (const auto& prefix : get_wineprefix_component_ids()) {
      const Json* record = find_component(prefix);
      const auto status =
          tab.window.component_statuses()->get_component_status(prefix, record ? ComponentRecord(*record).name(prefix) : prefix);
      // Only a prefix shown as missing loses its instances; one in error or in another state keeps
      // them.
      if (status.tag != ComponentTag::missing) continue;
      const auto removed = tab.window.installer()->wine_app_manager.remove_instances_for_wineprefix(prefix);
      if (!removed.empty())
        log_info("Удалены экземпляры из менеджера после удаления " + prefix + ": " + join(removed, ", "));
    }
  }
  if (outcome) {
    set_wine_stage(tab, "Удаление завершено успешно!", "green");
    gui_line("[OK] Удаление компонентов завершено успешно");
    try {
      const UninstallRequestNames& names = uninstall_request_names();
      // After an archives-only request the component list is empty and just the archive line is
      // printed.
      if (!names.components.empty()) gui_line("Удалены компоненты: " + join(names.components, ", "));
      if (!names.archives.empty()) gui_line("Удалены архивы: " + join(names.archives, ", "));
    } catch (const std::exception& e) {
      gui_line(std::string("[WARNING] Не удалось вывести список удалённых компонентов: ") + e.what(), "WARNING");
    }
  } else {
    // A Cancel and a failure look the same here, as both arrive as a false outcome and the cancel
    // flag has been cleared.
    set_wine_stage(tab, "Ошибка удаления", "red");
    gui_line("[ERROR] Ошибка удаления компонентов", "ERROR");
  }
  // Idle again; the automatic cleanup follows a success.
  set_process_state(ProcessState::idle);
  if (outcome) _maybe_run_auto_cleanup_os(tab, "Удаление");
  // The progress panel shows the end.
  if (auto manager = get_global_progress_manager()) {
    if (outcome)
      manager->update_progress("complete", "Удаление завершено", 100, 100, "Удаление завершено успешно");
    else
      manager->update_progress("complete", "Удаление прервано", 0, 0, "Ошибка удаления");
  }
  // These refreshes come last, with the rows' real states and the idle state already in place.
  _update_create_template_button_state(tab);
  _update_wine_status(tab);
}

}  // namespace qvt
