// The self-update's three modal dialogs, each over a parent window, on the Tk
// thread: the SMB login, the choice among several update sources, and the
// confirmation that starts the update (download, check, swap and restart) in
// the worker UpdateThread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/self_updater.h"
#include "utils/credentials/smb_prompt.h"

namespace qvt {

class Window;

// What the dialogs take from their surroundings; the defaults are the real ones.
struct UpdateDialogSettings {
  // The running executable (current_path) whose size the choice compares.
  SelfUpdaterOptions updater;
  // APP_VERSION and APP_BUILD_TIME when unset.
  std::optional<std::string> version;
  std::optional<std::string> build_time;
  // The update worker's pause before it starts, and its longest wait for the
  // settings to be saved on the Tk thread.
  double start_delay_seconds = 0.5;
  double save_wait_seconds = 3.0;
};

// "Аутентификация SMB - <source_name>": (user, password), each trimmed and
// nothing when empty; both nothing after "Отмена", Escape or a close.
SmbAuthDialogResult show_smb_auth_dialog_func(Window& window, const std::string& parent,
                                              const std::string& source_name = "SMB сервер", int attempt = 1,
                                              int max_attempts = 3);

// "Выбор источника обновления": the chosen record, or nothing after "Отмена",
// a close, or a parent that is already gone (then a warning is logged).
std::optional<UpdateSourceInfo> show_source_selection_dialog_func(Window& window, const std::string& parent,
                                                                  const std::vector<UpdateSourceInfo>& sources,
                                                                  const UpdateDialogSettings& settings = {});

// "Обновление доступно": on "Да" saves the settings and updates from the
// record's source in UpdateThread. While another operation runs, "Да" starts
// nothing and says which operation it waits for.
void show_update_dialog_func(Window& window, const std::string& parent, std::shared_ptr<SelfUpdater> updater,
                             const std::string& new_version, const std::optional<UpdateSourceInfo>& source,
                             const UpdateDialogSettings& settings = {});

}  // namespace qvt
