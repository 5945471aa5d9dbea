// The system tab's "Сброс настроек": after the operator confirms, the settings
// file goes, and the main window, the update-check window and every table that
// exists are put back to their defaults at once.
#pragma once

#include <optional>
#include <string>

namespace qvt {

class SizeManager;

// What the reset needs of the application object.
class SettingsResetHost {
 public:
  virtual ~SettingsResetHost() = default;
  virtual SizeManager* size_manager() = 0;
  // Tk path of the main window.
  virtual std::string main_window() = 0;
  // Tk path of the update-check window while it is open.
  virtual std::optional<std::string> update_check_window() = 0;
  // Tk path of a table by its tree key, when it has been built.
  virtual std::optional<std::string> tree_widget(const std::string& tree_key) = 0;
  // The settings file; the start directory's unless a test says otherwise.
  virtual std::string settings_file_path();
};

// The trees the reset puts back, in this order.
inline constexpr const char* SETTINGS_RESET_TREES[] = {"packages_tree",   "wine_tree",
                                                       "processes_tree",  "repos_tree",
                                                       "installed_packages_tree", "available_packages_tree"};

// Runs on the Tk thread.
void reset_all_settings(SettingsResetHost& app);

}  // namespace qvt
