// Finding a component's archive: the Kelmora folder, the catalog archive (its
// own file or the Dunvale kit), the Dunvale folder, the remote source, and
// last the operator's pick in the window. The operations are members of
// ComponentFiles (component_files.h); this is what they need of the window
// besides the file picker.
#pragma once

#include <optional>

#include "core/base/slots.h"
#include "core/download/component_download.h"

namespace qvt {

// The window's download-source tick boxes. The application object implements
// it beside GuiInstance; the lookup finds it through the GUI instance slot.
class EnabledSourcesHost {
 public:
  virtual ~EnabledSourcesHost() = default;
  // Source id -> ticked, or nothing while the tick boxes do not exist. Called
  // from worker threads: the implementation reads the tick boxes on its UI
  // thread itself (run_on_ui_thread) and may throw when that fails.
  virtual std::optional<EnabledSources> source_checkboxes() = 0;
};

// The window's tick boxes; nothing in console mode, without tick boxes, or
// when reading them fails (every source is then allowed).
std::optional<EnabledSources> read_enabled_sources();

}  // namespace qvt
