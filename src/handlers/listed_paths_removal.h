// Removal of an application by the paths its record lists: the uninstall of
// the main application and of the Wine applications. Nothing is removed
// without an explicit list; the handler's status test, not the counts,
// decides the result.
#pragma once

#include <string>

#include "core/base/catalog_json.h"
#include "handlers/component_handler.h"

namespace qvt {

// Removes each `uninstall_paths` entry ("drive_c/..." below the handler's
// current prefix, "~/..." in the real user's home, "/..." as written; a
// "drive_c/" or "~/" entry whose parent really lies outside the prefix or the
// home is refused), syncs, then lets `handler.check_status` decide: missing
// and true, or error and false.
bool remove_listed_paths(ComponentHandler& handler, const std::string& component_id, const Json& config,
                         const Json& uninstall_paths);

}  // namespace qvt
