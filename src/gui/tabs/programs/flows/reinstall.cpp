#include "gui/tabs/programs/flows/reinstall.h"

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
#include "handlers/archives/archive_set_aside.h"
#include "managers/component_status_manager.h"
#include "managers/installer/operation_begun.h"
#include "core/text/strings.h"

namespace qvt {

namespace {


// Ticked ids whose status shows them installed (also in error); none without a status manager.
std::vector<std::string> installed_selection(WineTab& tab, const std::vector<std::string>& ids) {
  std::vector<std::string> installed;
  if (!tab.window.component_statuses()) return installed;
  std::set<std::string> shown_installed;
  for (const auto& [id, status] : tab.window.component_statuses()->get_all_components_status())
    if (status.tag == ComponentTag::ok || status.tag == ComponentTag::pending_reboot ||
        status.tag == ComponentTag::error)
      shown_installed.insert(id);
  for (const auto& id : ids)
    if (shown_installed.count(id)) installed.push_back(id);
  return installed;
}

// The members of the reinstall chains, each once; the selection itself when there are none.
std::vector<std::string> confirmation_list(WineTab& tab, const std::vector<std::string>& installed) {
  std::vector<std::string> members;
  try {
    ComponentInstaller* installer = tab.window.installer();
    if (installer && installer->dependency_graph) {
      const DependencyGraph& graph = *installer->dependency_graph;
      std::set<std::string> seen;
      const auto chains = graph.get_reinstall_chains(
          installed, [installer](const std::string& id) { return installer->check_component_status(id); });
      for (const auto& chain : chains)
        for (const auto& id : chain.all)
          if (!graph._is_section_header(id) && seen.insert(id).second) members.push_back(id);
    }
  } catch (const std::exception& e) {
    log_warning(std::string("Цепочки переустановки: ") + e.what());
    members.clear();
  }
  return members.empty() ? installed : members;
}

std::string progress_details(const std::vector<std::string>& installed, const std::vector<std::string>& archives) {
  std::vector<std::string> parts;
  if (!archives.empty()) parts.push_back("архивы: " + join(archives, ", "));
  if (!installed.empty()) parts.push_back("компоненты: " + join(installed, ", "));
  return "Переустановка: " + join(parts, "; ");
}

// The old archive files set aside by the removal phase. Whatever is not
// settled by the end of the work goes back under its name.
class SetAsideCopies {
 public:
  SetAsideCopies() = default;
  SetAsideCopies(const SetAsideCopies&) = delete;
  SetAsideCopies& operator=(const SetAsideCopies&) = delete;
  ~SetAsideCopies() {
    for (const auto& copy : kept) settle_set_aside_archive(copy, false);
  }
  void settle(const std::vector<ArchiveResult>& fetched) {
    for (auto it = kept.begin(); it != kept.end();) {
      bool ok = false;
      for (const auto& result : fetched)
        if (result.archive_id == it->archive_id) ok = result.success;
      settle_set_aside_archive(*it, ok);
      it = kept.erase(it);
    }
  }
  std::vector<SetAsideArchive> kept;
};

}  // namespace

void run_wine_reinstall(WineTab& tab, const WineReinstallSeams& seams) {
  // Root check and the split of the ticked rows.
  WinePreambleTexts texts;
  texts.no_root_log = "[ERROR] Для переустановки Wine требуются права root";
  texts.empty_stage = "Ничего не выбрано для переустановки";
  auto split = wine_request_preamble(tab, texts);
  if (!split) return;
  const std::vector<std::string> archives = split->archive_ids;
  // Only the installed components are reinstalled; the others are unticked.
  const std::vector<std::string> installed = installed_selection(tab, split->component_ids);
  if (tab.window.component_statuses())
    for (const auto& id : split->component_ids)
      if (std::find(installed.begin(), installed.end(), id) == installed.end()) _set_component_checkbox(tab, id, false);
  if (installed.empty() && archives.empty()) {
    set_wine_stage(tab, "Среди выбранных нет установленных компонентов и не выбраны архивы", "orange");
    gui_line("[WARNING] Нет установленных компонентов и архивов для переустановки", "WARNING");
    return;
  }
  // The whole reinstall chains go to the confirmation.
  const std::vector<std::string> confirm = confirmation_list(tab, installed);
  if (!_ask_confirm_tree(tab, "Подтверждение переустановки", confirm, archives, "Переустановить")) return;
  tab.window.prepare_task_log("Переустановка выбранных компонентов и архивов", "WINE");
  // The operation starts here: a Cancel from now on is honoured.
  set_process_state(ProcessState::reinstalling);
  update_buttons_state();
  begin_user_operation();
  set_wine_stage(tab, "Переустановка...", "blue");
  // The completion looks at these rows again.
  if (tab.window.component_statuses())
    for (const auto& id : confirm) {
      tab.window.component_statuses()->update_component_status(id, ComponentTag::reinstalling);
      tcl_call({"update", "idletasks"});
    }
  _update_wine_status(tab);
  tcl_call({"update", "idletasks"});
  update_buttons_state();
  start_wine_progress(tab, "Подготовка к переустановке...", progress_details(installed, archives));
  // The work runs on its own thread; if that cannot start, the request ends as failed.
  WineTab* owner = &tab;
  if (!start_daemon_thread(
          "WineReinstallThread",
          [owner, installed, archives, seams, confirm] {
            _perform_wine_reinstall_impl(*owner, installed, archives, seams, confirm);
          },
          "Ошибка переустановки"))
    _reinstall_completed(tab, false, confirm);
}

void _perform_wine_reinstall_impl(WineTab& tab, const std::vector<std::string>& installed_ids,
                                  const std::vector<std::string>& archive_ids, const WineReinstallSeams& seams,
                                  const std::vector<std::string>& marked_ids) {
  WineTab* owner = &tab;
  const auto post = tab.window.detached_poster();
  std::vector<std::string> left_out;
  auto complete = [&](bool outcome) {
    post([owner, outcome, marked_ids, left_out] { _reinstall_completed(*owner, outcome, marked_ids, left_out); });
  };
  // The request cleared the cancel flag where the operation began; a Cancel since then stands.
  bool outcome = true;
  try {
    if (seams.before_work) seams.before_work();
    // The old files are set aside, fetched again, then dropped or put back.
    if (!archive_ids.empty()) {
      SetAsideCopies copies;
      ArchivePhaseCalls calls = seams.archives;
      calls.remove = [&copies](const std::vector<std::string>& ids, const ArchiveDoneCallback& on_done) {
        return set_aside_archives(ids, copies.kept, on_done);
      };
      if (!run_archive_removal_phase(tab, ArchivePhase::removal_reinstall, archive_ids, calls)) outcome = false;
      const auto fetched = run_archive_download_phase(tab, archive_ids, calls);
      copies.settle(fetched);
      for (const auto& result : fetched)
        if (!result.success) outcome = false;
    }
    // Then the components, unless a Cancel came.
    if (get_cancel_operation()) {
      outcome = false;
    } else if (!installed_ids.empty()) {
      ComponentInstaller* installer = tab.window.installer();
      if (!installer) {
        log_error("[ERROR] ComponentInstaller не инициализирован");
        outcome = false;
      } else {
        const bool before = outcome;
        bool installer_ok = false;
        if (!run_installer_request(tab, *installer, [&](ComponentInstaller& i) {
              installer_ok = i.reinstall_components(installed_ids);
              return installer_ok;
            }))
          outcome = false;
        // Nothing failed, but the installer left members as they were: why, each reason once.
        const ComponentResults results = last_install_results_on_this_thread();
        if (before && installer_ok && !outcome)
          for (const auto& [id, result] : results.entries())
            if (result.status == InstallResult::skipped) {
              const std::string reason = result.reason.value_or(id);
              if (std::find(left_out.begin(), left_out.end(), reason) == left_out.end()) left_out.push_back(reason);
            }
      }
    }
    complete(outcome);
  } catch (const std::exception& e) {
    gui_line(std::string("[ERROR] Ошибка переустановки: ") + e.what(), "ERROR");
    log_error(std::string("Трассировка: WineReinstallThread: ") + e.what());
    complete(false);
  } catch (...) {
    gui_line("[ERROR] Ошибка переустановки: неизвестная ошибка", "ERROR");
    complete(false);
  }
}

void _reinstall_completed(WineTab& tab, bool outcome, const std::vector<std::string>& marked_ids,
                          const std::vector<std::string>& left_out) {
  // A stop, a skip and a failure are each told as what they are.
  const bool stopped = get_cancel_operation();
  const bool skipped = !outcome && !stopped && !left_out.empty();
  // The rows first, so the buttons the idle state brings back follow them.
  set_cancel_operation(false);
  const std::string skipped_stage = "Некоторые компоненты не переустановлены: " + join(left_out, "; ");
  show_real_states(tab, marked_ids, [&tab](const std::string& id) { return installed_after_install(tab, id); });
  set_process_state(ProcessState::idle);
  _update_wine_status(tab);
  _update_create_template_button_state(tab);
  if (outcome) {
    set_wine_stage(tab, "Переустановка завершена успешно", "green");
    gui_line("[OK] Переустановка компонентов завершена успешно");
    _maybe_run_auto_cleanup_os(tab, "Переустановка");
  } else if (skipped) {
    set_wine_stage(tab, skipped_stage, "orange");
    gui_line("[WARNING] " + skipped_stage, "WARNING");
  } else {
    set_wine_stage(tab, "Ошибка переустановки", "red");
    gui_line("[ERROR] Ошибка переустановки компонентов", "ERROR");
  }
  // The progress panel shows the end; its stage stays on the line above.
  if (auto manager = get_global_progress_manager()) {
    if (outcome)
      manager->update_progress("complete", "Переустановка завершена", 100, 100, "Переустановка завершена успешно");
    else if (skipped)
      manager->update_progress("complete", skipped_stage, 0, 0, "Некоторые компоненты не переустановлены");
    else if (stopped)
      manager->update_progress("complete", "Переустановка прервана", 0, 0, "Ошибка переустановки");
    else
      manager->update_progress("complete", "Ошибка переустановки", 0, 0, "Ошибка переустановки");
  }
  _update_wine_status(tab);
}

}  // namespace qvt
