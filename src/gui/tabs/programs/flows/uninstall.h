// "Удалить выбранные": the ticked components, application instances and
// catalog archives are removed; a ticked Wine prefix takes its application
// instances with it, and the installed dependants of the selection go too.
// The request and the completion run on the Tk thread, the work on the daemon
// thread WineUninstallThread (ArchiveRemoveThread for archives alone).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/tabs/programs/flows/flow_shared.h"

namespace qvt {

struct WineTab;

// What the flow reaches beyond the window; empty members take the real ones.
struct WineUninstallSeams {
  // Only `remove` is used.
  ArchivePhaseCalls archives;
  // Runs first on the worker; what it throws ends the work as an unexpected error.
  std::function<void()> before_work;
};

// The display names of the last confirmed request, read by its completion. Tk thread.
struct UninstallRequestNames {
  std::vector<std::string> components, archives;
};
UninstallRequestNames& uninstall_request_names();

// The uninstall button's command (Tk thread).
void run_wine_uninstall(WineTab& tab, const WineUninstallSeams& seams = {});
// The worker's body; always ends by posting exactly one completion, which
// gets `marked_ids`.
void _perform_wine_uninstall(WineTab& tab, const std::vector<std::string>& installed_ids,
                             const std::vector<std::string>& archive_ids, const WineUninstallSeams& seams = {},
                             const std::vector<std::string>& marked_ids = {});
// The completion (Tk thread). `marked_ids` are the rows the request marked
// waiting; those still showing an operation under way show their real state.
void _wine_uninstall_completed(WineTab& tab, bool outcome, const std::vector<std::string>& marked_ids = {});

// The ticked ids arranged for removal: application instances (those of every
// ticked prefix added after the ticked ones), then the prefixes, then the
// rest, each in selection order. `added` gets (instance, prefix) of each
// instance that was not ticked.
struct WineRemovalList {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> added;
};
WineRemovalList arrange_wine_removal(const std::vector<std::string>& ids, const std::vector<std::string>& prefix_ids,
                                     const std::function<std::vector<std::string>(const std::string&)>& instances_of);

}  // namespace qvt
