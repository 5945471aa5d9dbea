// What the install, reinstall and uninstall flows of the Programs tab share:
// the request's preamble (root rights, the split of the ticked rows), the
// archive row phases a worker runs over catalog archives, and the start of
// the bottom panel's progress.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handlers/archives/archive_download.h"

namespace qvt {

struct WineTab;
class ComponentInstaller;
struct ArchiveRowState;

// The ticked cell ids split into archive ids ("archive:" cut off) and
// component ids (blank ids and archive section rows dropped), each in order.
struct WineSelectionSplit {
  std::vector<std::string> component_ids;
  std::vector<std::string> archive_ids;
};
WineSelectionSplit split_wine_selection(const std::vector<std::string>& cells);

// The texts a flow's preamble shows.
struct WinePreambleTexts {
  std::string no_root_stage = "Ошибка: требуются права root";
  std::string no_root_log = "[ERROR] Для установки Wine требуются права root";
  std::string empty_stage = "Ничего не выбрано для установки";
};

// The stage line of the bottom panel (Tk thread); nothing without it.
void set_wine_stage(WineTab& tab, const std::string& text, const std::string& colour);

// Root check, then the split of the ticked rows; nothing (with the texts
// shown) when the request ends there. Tk thread.
std::optional<WineSelectionSplit> wine_request_preamble(WineTab& tab, const WinePreambleTexts& texts = {});

// Progress start: `reset`, then `start` with the stage and details, then the panel reset. Tk thread.
void start_wine_progress(WineTab& tab, const std::string& stage, const std::string& details);

// The installed test of an install or a reinstall: the installer's, else the
// catalog's; a failing test counts as not installed.
bool installed_after_install(WineTab& tab, const std::string& id);

// As a request ends (Tk thread, before the idle state brings the buttons
// back): of the rows it marked, those still waiting or under way show
// `installed`'s answer as "ok" or "missing"; an error or a pending reboot stays.
void show_real_states(WineTab& tab, const std::vector<std::string>& marked_ids,
                      const std::function<bool(const std::string&)>& installed);

// On the worker: hands the installer the window's disk-space option, the
// window and its system updater, then makes `request` (an install or
// reinstall) as part of the operation the window has begun. False when the
// request fails or the installer skipped a member, which was then not put in place.
bool run_installer_request(WineTab& tab, ComponentInstaller& installer,
                           const std::function<bool(ComponentInstaller&)>& request);

// ---- archive row phases ----

enum class ArchivePhase { download, removal_reinstall, removal_uninstall };

// The set changes of one phase: at its start, before one archive and after it.
void archive_phase_start(ArchiveRowState& rows, ArchivePhase phase, const std::string& archive_id);
void archive_phase_before(ArchiveRowState& rows, ArchivePhase phase, const std::string& archive_id);
void archive_phase_after(ArchiveRowState& rows, ArchivePhase phase, const std::string& archive_id, bool success);

// The download and removal a phase calls; empty members: download_archives
// and remove_archives.
struct ArchivePhaseCalls {
  std::function<std::vector<ArchiveResult>(const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                           const ArchiveDoneCallback& on_done)>
      download;
  std::function<std::vector<ArchiveResult>(const std::vector<std::string>& ids, const ArchiveDoneCallback& on_done)>
      remove;
};

// On the worker: the download phase over all ids in one call; the row changes
// are posted to the Tk thread. One result per id.
std::vector<ArchiveResult> run_archive_download_phase(WineTab& tab, const std::vector<std::string>& archive_ids,
                                                      const ArchivePhaseCalls& calls = {});
// On the worker: one removal per id, in order; false when any failed.
bool run_archive_removal_phase(WineTab& tab, ArchivePhase phase, const std::vector<std::string>& archive_ids,
                               const ArchivePhaseCalls& calls = {});

}  // namespace qvt
