// Loading the widget toolkit at start-up: the Tcl interpreter of Debian's
// libtcl8.6 on the main thread. Tk itself is initialised later, only when a
// window is opened, so console mode needs no display.
#pragma once

namespace qvt {

// True when the toolkit is loaded (also published in the configuration).
bool init_toolkit();

}  // namespace qvt
