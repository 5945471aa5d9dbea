// The background update check's last summary, kept process-wide for the
// window's hand-off to the update dialogs. Any thread.
#pragma once

#include <optional>

#include "updater/self_updater.h"

namespace qvt {

std::optional<UpdateSummary> get_update_summary();
void set_update_summary(std::optional<UpdateSummary> summary);

}  // namespace qvt
