// "Установить выбранные": the ticked catalog archives are put in place, then
// the ticked components and application instances are installed with their
// missing ancestors. The request and the completion run on the Tk thread,
// the work on the daemon thread WineInstallThread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/tabs/programs/flows/flow_shared.h"
#include "gui/tabs/programs/flows/reboot_offer.h"

namespace qvt {

struct WineTab;

// What the flow reaches beyond the window; empty members take the real ones.
struct WineInstallSeams {
  ArchivePhaseCalls archives;
  // Runs first on the worker; what it throws ends the work as an unexpected error.
  std::function<void()> before_work;
  RebootCommands reboot;
};

// The install button's command (Tk thread).
void run_wine_install(WineTab& tab, const WineInstallSeams& seams = {});
// The worker's body; always ends by posting exactly one completion, which
// gets `marked_ids`.
void _perform_wine_install(WineTab& tab, const std::vector<std::string>& component_ids,
                           const std::vector<std::string>& archive_ids, const WineInstallSeams& seams = {},
                           const std::vector<std::string>& marked_ids = {});
// The completion (Tk thread). `marked_ids` are the rows the request marked
// waiting; those still showing an operation under way show their real state.
void _install_completed(WineTab& tab, bool outcome, const WineInstallSeams& seams = {},
                        const std::vector<std::string>& marked_ids = {});

// The component list after instance creation: the other ids, the Wine
// prefixes, the existing instances, then the new ones; templates dropped.
struct WineInstallClasses {
  std::vector<std::string> templates, instances, prefixes, others;
};
WineInstallClasses classify_wine_install_ids(const std::vector<std::string>& ids,
                                             const std::function<bool(const std::string&)>& is_template,
                                             const std::vector<std::string>& prefix_ids);

}  // namespace qvt
