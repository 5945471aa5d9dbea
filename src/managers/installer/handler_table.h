// The nine component handlers under their category keys, as the window and
// console mode both build them.
#pragma once

#include "handlers/component_handler.h"
#include "managers/installer/component_installer.h"

namespace qvt {

// One handler per category, in registration order, all made from `options`.
ComponentHandlerTable make_component_handler_table(const HandlerOptions& options);

}  // namespace qvt
