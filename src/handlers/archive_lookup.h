// Finding a component's archive: the Kelmora folder, the catalog archive (its
// own file or the Dunvale kit), the Dunvale folder, the remote source, and
// last the operator's pick in the window. The operations are members of
// ComponentHandler (archive_lookup.cpp); this is what they need of the window.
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
  // Source id -> ticked, or nothing while the tick boxes do not exist. Tk thread only.
  virtual std::optional<EnabledSources> source_checkboxes() = 0;
};

// The tick boxes read on the Tk thread; nothing in console mode, without
// tick boxes, or when reading them fails (every source is then allowed).
std::optional<EnabledSources> read_enabled_sources();

}  // namespace qvt
