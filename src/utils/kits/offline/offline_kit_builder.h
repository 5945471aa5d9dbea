// Building or extending the offline OS update kit (offline_kit.h) on a machine
// with network access whose Astra build is the kit's.
//
// Phase 1 fills the private package cache (offline_collection.h). Phase 2
// merges the cache into the kit's pools by name and size: a new name joins
// common/pool; a kernel package, or a name whose common copy has another size,
// goes into kernel-<running release>/pool; equal name and size is skipped. The
// manifest is rewritten (the running release appended to `kernels`) and the kit
// packed plain into "<kit>.tmp", then renamed over <Kelmora>/Update/<kit name>
// (the path the catalog record of the role offline_system_update_archive_id
// must resolve to). So the kit file changes only by that one rename: a failure,
// a cancel or a full disk leaves the previous kit byte for byte, with no
// "<kit>.tmp" and no work folder behind.
//
// The cancel flag is read after each phase 1 stage, before the work folder is
// made, at every 100th copied file and before packing; an apt command in
// progress is never interrupted.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/base/slots.h"

namespace qvt {

// `build` unset: get_astra_build(). `app` (the window, or null) only decides
// whether progress is reported. (true, "Архив создан: <kit>") or (false,
// message); a cancel gives (false, "Отменено пользователем").
std::pair<bool, std::string> build_offline_repo_archive(const std::optional<std::string>& build = std::nullopt,
                                                        const GuiInstance* app = nullptr);

}  // namespace qvt
