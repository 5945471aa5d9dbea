// The Programs tab's tick boxes in the settings file: `pre_install_checks`
// (the disk-space check) and `download_settings` (the three switches and the
// source tick boxes). Read once when the tab is built, written when the
// window closes. Best effort: a failure is a debug line and the defaults stand.
// Tk thread only.
#pragma once

namespace qvt {

struct WineTab;

void _wine_tab_save_checkboxes(WineTab& tab);
// Also restarts the background availability timers after `download_settings`.
void _wine_tab_load_checkboxes(WineTab& tab);

}  // namespace qvt
