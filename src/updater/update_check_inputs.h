// What every update check starts from: the enabled sources in the order they
// are asked, and the size of the executable that runs.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/catalog_json.h"
#include "updater/self_updater.h"

namespace qvt {

// The update sources the user has switched on (`options.update_sources`, else
// the process-wide table; `options.settings_path` for the switches), stably
// sorted by `priority` (999 when absent).
std::vector<Json> enabled_update_sources_by_priority(const SelfUpdaterOptions& options);

// `sources` stably sorted by `priority`.
std::vector<Json> sorted_by_priority(std::vector<Json> sources);

// The size of `options.current_path`, else of /proc/self/exe; 0 when unreadable.
std::uint64_t running_executable_size(const SelfUpdaterOptions& options);

}  // namespace qvt
