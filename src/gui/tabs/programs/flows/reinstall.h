// "Переустановить выбранные": every ticked catalog archive is fetched again
// and every ticked installed component is reinstalled (removed, then
// installed, chain by chain). An archive's old file is only set aside while
// its replacement is fetched, and comes back when the fetch fails. The
// request and the completion run on the Tk thread, the work on the daemon
// thread WineReinstallThread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/tabs/programs/flows/flow_shared.h"

namespace qvt {

struct WineTab;

// What the flow reaches beyond the window; empty members take the real ones.
struct WineReinstallSeams {
  // Only `download` is used: the old files are always set aside, not removed.
  ArchivePhaseCalls archives;
  // Runs first on the worker; what it throws ends the work as an unexpected error.
  std::function<void()> before_work;
};

// The reinstall button's command (Tk thread).
void run_wine_reinstall(WineTab& tab, const WineReinstallSeams& seams = {});
// The worker's body; always ends by posting exactly one completion, which
// gets `marked_ids`.
void _perform_wine_reinstall_impl(WineTab& tab, const std::vector<std::string>& installed_ids,
                                  const std::vector<std::string>& archive_ids, const WineReinstallSeams& seams = {},
                                  const std::vector<std::string>& marked_ids = {});
// The completion (Tk thread). `marked_ids` are the rows the request marked
// for the reinstall; those still showing an operation under way show their real state.
// `left_out` holds why the installer left members as they were, when that
// alone kept the request from succeeding: the end is then told as a skip, not
// as a failure. A Cancel still standing tells it as a stop.
void _reinstall_completed(WineTab& tab, bool outcome, const std::vector<std::string>& marked_ids = {},
                          const std::vector<std::string>& left_out = {});

}  // namespace qvt
