// The OS-update view's reset before an OS update starts and after it is
// stopped: the RAW log buffer, the three stage bars, the update table with
// its caches, the apt output parser and the progress manager. Every widget
// is tested for existence first, so a variant without the packages tab (or
// a window without the OS-update tab) resets what it has.
#pragma once

namespace qvt {

struct OsUpdateTab;

// Tk thread. A failure is logged and ends the reset where it occurred.
void _reset_system_update_ui_func(OsUpdateTab& tab);

}  // namespace qvt
