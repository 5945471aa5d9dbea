// "Проверка обновлений": the window in which the operator checks the update
// sources on demand, picks which of them take part (kept in the settings
// file), sees each source's reachability and verdict, and updates, also by
// force. At most one is open; opening it again raises it. Its checks run in
// workers (UpdateCheckThread, ForceUpdateThread, UpdateSourcesAvail) that post
// every widget change to the Tk thread.
#pragma once

#include <optional>
#include <string>

#include "gui/update/update_dialogs.h"

namespace qvt {

class Window;

struct UpdateCheckWindowSettings {
  // The sources, the switches' file, the updater's surroundings and the
  // dialogs' waits.
  UpdateDialogSettings dialogs;
  // The longest wait for an answer to the SMB login dialog.
  double login_wait_seconds = 120.0;
};

// Opens the window, or raises the open one (Tk thread).
void open_update_check_window_func(Window& window, const UpdateCheckWindowSettings& settings = {});

// The open window's path; nothing while none is open (Tk thread).
std::optional<std::string> open_update_check_window_path();

}  // namespace qvt
