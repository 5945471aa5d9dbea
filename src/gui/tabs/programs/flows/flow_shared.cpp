/*
 * Splits the ticked rows into archives and components, wraps an installer request, and moves
 * catalog archives through their waiting, running and error sets. The phase runners work on a
 * worker thread and touch the window only through closures they post, so the row sets, the row
 * redraws and the buttons change together inside one posted closure. Each archive goes through a
 * start, a before and an after step, and these three keep its id in at most one of the waiting and
 * running sets of its phase. After a request ends, rows still marked as under way are settled by a
 * fresh installed test.
 */
#include "gui/tabs/programs/flows/flow_shared.h"

#include <set>

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/download/download_progress.h"
#include "core/progress/progress_manager.h"
#include "gui/tk/tk_calls.h"
#include "gui/tabs/programs/selection.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "managers/component_status_manager.h"
#include "managers/installer/operation_begun.h"
#include "utils/components/component_utils.h"

namespace qvt {

namespace {

// Anchoring rfind at position 0 makes it a pure prefix test: a match further into the text does
// not count.
bool flow_starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string row_of(const std::string& archive_id) { return std::string(ARCHIVE_ROW_PREFIX) + archive_id; }

// Posts one archive's change: the sets, the row, the rest of its cell, the buttons.
using Poster = std::function<bool(std::function<void()>)>;

// The closure runs after this call has returned, so the id and both callbacks are held by value;
// the tab is held as a plain pointer and must outlive the posted work. The set change has its own
// try block, so a throw there still lets the row redraw. The buttons come last because `rest` may
// change ticks first.
void post_row_change(const Poster& post, WineTab* owner, const std::string& archive_id,
                     std::function<void(ArchiveRowState&)> change, std::function<void(WineTab&)> rest = {}) {
  post([owner, archive_id, change = std::move(change), rest = std::move(rest)] {
    try {
      change(owner->archive_rows);
    } catch (...) {
    }
    try {
      update_single_component_row(*owner, row_of(archive_id));
      if (rest) rest(*owner);
      _update_wine_buttons(*owner);
    } catch (const std::exception& e) {
      log_warning(std::string("Обновление строки архива ") + archive_id + ": " + e.what());
    }
  });
}

// Posts the start mark of every archive, one redraw of each row and one button refresh.
void post_phase_start(const Poster& post, WineTab* owner, ArchivePhase phase,
                      const std::vector<std::string>& archive_ids) {
  post([owner, phase, archive_ids] {
    for (const auto& id : archive_ids) {
      // Caught per id, so one failing mark does not leave the archives after it unmarked.
      try {
        archive_phase_start(owner->archive_rows, phase, id);
      } catch (...) {
      }
    }
    try {
      for (const auto& id : archive_ids) update_single_component_row(*owner, row_of(id));
      _update_wine_buttons(*owner);
    } catch (const std::exception& e) {
      log_warning(std::string("Обновление строк архивов: ") + e.what());
    }
  });
}

}  // namespace

// For example, the cells "archive:a", "" and "b" give the archive id "a" and the component id "b".
// Duplicates are kept as they come.
WineSelectionSplit split_wine_selection(const std::vector<std::string>& cells) {
  WineSelectionSplit split;
  for (const auto& cell : cells) {
    if (flow_starts_with(cell, ARCHIVE_ROW_PREFIX))
      split.archive_ids.push_back(cell.substr(std::string(ARCHIVE_ROW_PREFIX).size()));
    else if (!cell.empty() && cell != AUTONOMOUS_SECTION_ID && !flow_starts_with(cell, ARCHIVE_SECTION_PREFIX))
      split.component_ids.push_back(cell);
  }
  return split;
}

void set_wine_stage(WineTab& tab, const std::string& text, const std::string& colour) {
  if (widget_exists(tab.window.bottom_panel().wine_stage_label))
    tcl_call({tab.window.bottom_panel().wine_stage_label, "configure", "-text", text, "-foreground", colour});
}

std::optional<WineSelectionSplit> wine_request_preamble(WineTab& tab, const WinePreambleTexts& texts) {
  // Root is checked before the ticks are read, so a request without root ends with the root
  // message even when nothing is ticked.
  if (!tab.window.running_as_root()) {
    set_wine_stage(tab, texts.no_root_stage, "red");
    universal_print(texts.no_root_log, {"analysis", "ERROR", true});
    return std::nullopt;
  }
  WineSelectionSplit split = split_wine_selection(get_selected_wine_components(tab));
  if (split.component_ids.empty() && split.archive_ids.empty()) {
    set_wine_stage(tab, texts.empty_stage, "orange");
    return std::nullopt;
  }
  return split;
}

// Configures the installer anew for each request, then combines two answers: what the request
// returned and what the per-component results say. The system updater is replaced only when the
// window has one; otherwise the installer keeps what it had.
bool run_installer_request(WineTab& tab, ComponentInstaller& installer,
                           const std::function<bool(ComponentInstaller&)>& request) {
  WineTab* owner = &tab;
  // The installer gets a callable rather than a value, so it reads the option at the moment it
  // asks.
  installer.check_disk_space_var = [owner] { return owner->check_disk_space_var.load(); };
  installer.gui_instance = tab.window.gui_instance();
  if (tab.window.system_updater()) installer.system_updater = tab.window.system_updater();
  bool ok = true;
  {
    // The inner braces end this object's life as soon as the request returns, before the results
    // are read.
    const OperationBegun begun;
    ok = request(installer);
  }
  // The results are looked up per thread, so this has to stay on the thread that made the request.
  const ComponentResults results = last_install_results_on_this_thread();
  // A request that returned true with one member done and one skipped still ends as false here.
  for (const auto& [id, result] : results.entries())
    if (result.status == InstallResult::skipped) ok = false;
  return ok;
}

// The manager may be absent; the panel's bars are reset either way.
void start_wine_progress(WineTab& tab, const std::string& stage, const std::string& details) {
  if (auto manager = get_global_progress_manager()) {
    manager->update_progress("reset", "", 0, 0, "");
    manager->update_progress("start", stage, 0, 0, details);
  }
  tab.window.reset_progress_bars();
}

// Because a throw becomes false, an install request treats a component whose check fails as still
// to be installed. Without an installer the catalog is asked first, so an unknown id is false
// without a status check.
bool installed_after_install(WineTab& tab, const std::string& id) {
  try {
    if (tab.window.installer()) return tab.window.installer()->check_component_status(id);
    return find_component(id) && check_component_status(id);
  } catch (...) {
    return false;
  }
}

// A member the request skipped, one a cancel never reached, or all of them
// when it stopped before its members would otherwise stay waiting, and the
// buttons would count it busy until the next component check.
void show_real_states(WineTab& tab, const std::vector<std::string>& marked_ids,
                      const std::function<bool(const std::string&)>& installed) {
  ComponentStatusManager* manager = tab.window.component_statuses();
  if (!manager) return;
  // Tags outside this set are final as far as the request is concerned and are left alone.
  static const std::set<ComponentTag> UNDER_WAY = {ComponentTag::pending, ComponentTag::installing,
                                                   ComponentTag::extracting, ComponentTag::removing,
                                                   ComponentTag::reinstalling};
  for (const auto& id : marked_ids)
    if (UNDER_WAY.count(manager->transient_tag(id)))
      manager->update_component_status(id, installed(id) ? ComponentTag::ok : ComponentTag::missing);
}

// Both removal phases share one group of sets, while the download has its own. Erasing the running
// mark as well lets an archive be queued again after an earlier phase that never reached its after
// step.
void archive_phase_start(ArchiveRowState& rows, ArchivePhase phase, const std::string& id) {
  if (phase == ArchivePhase::download) {
    rows.download_error_archives.erase(id);
    rows.downloading_archives.erase(id);
    rows.pending_download_archives.insert(id);
  } else {
    rows.remove_error_archives.erase(id);
    rows.removing_archives.erase(id);
    rows.pending_remove_archives.insert(id);
  }
}

// Moves the id from waiting to running. A reinstall does not clear the old error here, which makes
// no difference after archive_phase_start, since that has already erased it.
void archive_phase_before(ArchiveRowState& rows, ArchivePhase phase, const std::string& id) {
  switch (phase) {
    case ArchivePhase::download:
      rows.download_error_archives.erase(id);
      rows.pending_download_archives.erase(id);
      rows.downloading_archives.insert(id);
      break;
    case ArchivePhase::removal_uninstall:
      rows.remove_error_archives.erase(id);
      // An uninstall also needs the move from waiting to running below.
      [[fallthrough]];
    case ArchivePhase::removal_reinstall:
      rows.pending_remove_archives.erase(id);
      rows.removing_archives.insert(id);
      break;
  }
}

// Clears both the waiting and the running mark, so it is correct even when no before step came. A
// failed download of "a" leaves "a" only in download_error_archives; a later success erases it
// from there too.
void archive_phase_after(ArchiveRowState& rows, ArchivePhase phase, const std::string& id, bool success) {
  auto& errors = phase == ArchivePhase::download ? rows.download_error_archives : rows.remove_error_archives;
  if (phase == ArchivePhase::download) {
    rows.pending_download_archives.erase(id);
    rows.downloading_archives.erase(id);
  } else {
    rows.pending_remove_archives.erase(id);
    rows.removing_archives.erase(id);
  }
  if (success)
    errors.erase(id);
  else
    errors.insert(id);
}

std::vector<ArchiveResult> run_archive_download_phase(WineTab& tab, const std::vector<std::string>& archive_ids,
                                                      const ArchivePhaseCalls& calls) {
  const Poster post = tab.window.detached_poster();
  WineTab* owner = &tab;
  // Queued before the download is called, so the archives are marked as waiting ahead of the first
  // start callback.
  post_phase_start(post, owner, ArchivePhase::download, archive_ids);
  // The callbacks copy the poster and the pointer, so they do not depend on this function's
  // locals.
  const ArchiveStartCallback on_start = [post, owner](const std::string& id) {
    post_row_change(post, owner, id,
                    [id](ArchiveRowState& rows) { archive_phase_before(rows, ArchivePhase::download, id); });
  };
  const ArchiveDoneCallback on_done = [post, owner](const std::string& id, bool success, const std::string&) {
    post_row_change(
        post, owner, id,
        [id, success](ArchiveRowState& rows) { archive_phase_after(rows, ArchivePhase::download, id, success); },
        [id, success](WineTab& tab) {
          // A failed archive keeps its tick and so stays part of the selection.
          if (success) _set_component_checkbox(tab, row_of(id), false);
        });
  };
  if (calls.download) return calls.download(archive_ids, on_start, on_done);
  return download_archives(archive_ids, global_progress_manager_ref(), std::nullopt, true, on_start, on_done);
}

// Archives are removed one at a time, so each row turns to running just before its own removal. A
// failure does not stop the loop: results of true, false and true still process all three and
// return false. An empty list returns true.
bool run_archive_removal_phase(WineTab& tab, ArchivePhase phase, const std::vector<std::string>& archive_ids,
                               const ArchivePhaseCalls& calls) {
  const Poster post = tab.window.detached_poster();
  WineTab* owner = &tab;
  post_phase_start(post, owner, phase, archive_ids);
  bool ok = true;
  for (const auto& id : archive_ids) {
    post_row_change(post, owner, id, [id, phase](ArchiveRowState& rows) { archive_phase_before(rows, phase, id); });
    // The row is settled from the id the callback reports, not from the loop variable.
    const ArchiveDoneCallback on_done = [post, owner, phase](const std::string& done_id, bool success,
                                                              const std::string&) {
      post_row_change(
          post, owner, done_id,
          [done_id, phase, success](ArchiveRowState& rows) { archive_phase_after(rows, phase, done_id, success); },
          [done_id, phase, success](WineTab& tab) {
            // Runs after the row redraw, for failures as well as successes, because both the
            // column and the full-prefix checkbox are refreshed from the new state.
            _refresh_availability_column(tab, "none");
            _update_full_prefix_checkbox_state(tab);
            // After the removal half of a reinstall the tick stays; only a real uninstall clears
            // it.
            if (success && phase == ArchivePhase::removal_uninstall)
              _set_component_checkbox(tab, row_of(done_id), false);
          });
    };
    // An empty `calls.remove` selects the default removal; both get a list holding just this id.
    const auto results = calls.remove ? calls.remove({id}, on_done) : remove_archives({id}, on_done);
    for (const auto& r : results) ok = ok && r.success;
  }
  return ok;
}

}  // namespace qvt
