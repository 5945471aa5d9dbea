/*
 * Asks for confirmation, deletes the settings file, then resets the size manager's state and the
 * open windows and tables. The file goes first: if it cannot be deleted, the operator sees an
 * error and nothing on screen changes. The closing message appears only when every step before it
 * has returned normally.
 */
#include "gui/settings_reset.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/size_manager.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

constexpr const char* CONFIRM_TEXT =
    "Вы уверены, что хотите сбросить все пользовательские настройки?\n\n"
    "Будут удалены:\n"
    "- Размер и положение всех окон\n"
    "- Ширина колонок таблиц\n"
    "- Все остальные пользовательские настройки\n\n"
    "Это действие нельзя отменить.";
constexpr const char* DONE_TEXT =
    "Все пользовательские настройки успешно сброшены.\n"
    "При следующем запуске приложения будут использованы настройки по умолчанию.";

std::string message_box(const std::string& parent, const std::string& type, const std::string& icon,
                        const std::string& title, const std::string& text) {
  return tk_checked(
      {"tk_messageBox", "-parent", parent, "-type", type, "-icon", icon, "-title", title, "-message", text});
}

}  // namespace

std::string SettingsResetHost::settings_file_path() { return get_settings_file_path(); }

void reset_all_settings(SettingsResetHost& app) {
  try {
    const std::string parent = app.main_window();
    if (message_box(parent, "yesno", "warning", "Сброс настроек", CONFIRM_TEXT) != "yes") return;

    const std::string path = app.settings_file_path();
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed. With no file there is nothing to delete, and the reset goes on.
    if (fs::exists(fs::symlink_status(path, ec))) {
      if (!fs::remove(path, ec) || ec) {
        message_box(parent, "ok", "error", "Ошибка", "Не удалось удалить файл настроек:\n" + ec.message());
        return;
      }
      log_debug("Файл настроек удален");
    }

    SizeManager* sizes = app.size_manager();
    if (sizes) {
      // Deleting the file alone would leave the old state in memory, so the cache and its modified
      // flag are cleared before any window is reset.
      sizes->_config_cache.reset();
      sizes->_config_modified = false;
      sizes->reset_window("main_window", parent);
      // This reset is called even when the update-check window is closed, with an empty path;
      // tables that do not exist are skipped instead.
      sizes->reset_window("dialog_update_check", app.update_check_window());
      for (const char* key : SETTINGS_RESET_TREES)
        if (auto tree = app.tree_widget(key)) sizes->reset_tree(key, tree);
    }
    message_box(parent, "ok", "info", "Настройки сброшены", DONE_TEXT);
  } catch (const std::exception& e) {
    // A failing message box also ends here, so the operator gets no box, only the log line.
    log_debug(std::string("[WARNING] Ошибка при сбросе настроек: ") + e.what());
  }
}

}  // namespace qvt
