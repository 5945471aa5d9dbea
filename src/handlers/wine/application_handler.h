// The handler of the main application (`application`): finds the Tovrix
// installer (installer cache, the component's archive, a folder beside the
// program, a download), runs it under Wine as the real user, and writes or
// removes the start script ~/start-tovrix.sh. Removal by listed paths lives
// in listed_paths_removal.h, shared with the Wine application handler.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process/child_process.h"
#include "handlers/component_handler.h"

namespace qvt {

struct ApplicationTimings {
  std::chrono::milliseconds installer_limit{std::chrono::seconds(600)};
  // The pause between a finished installer and the status test.
  std::chrono::milliseconds settle{std::chrono::seconds(3)};
  // Where the installer limit is measured; the steady clock when empty.
  ChildClock now;
  // Every fixed pause; a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr const char* START_SCRIPT_NAME = "start-tovrix.sh";

class ApplicationHandler : public ComponentHandler {
 public:
  explicit ApplicationHandler(HandlerOptions options = {}, ApplicationTimings timings = {});

  std::string get_category() const override { return "application"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;

  // The installer in ~/.cache/winetricks/<id>/, filled from the first source that has it.
  std::optional<std::string> _find_installer_file(const std::string& component_id, const Json& config);
  bool _install_wine_executable(const std::string& component_id, const Json& config);
  bool _install_script_creation(const std::string& component_id, const Json& config);
  bool _uninstall_wine_executable(const std::string& component_id, const Json& config);
  bool _uninstall_script_removal(const std::string& component_id, const Json& config);

  // The eight lines of the start script, without a final newline.
  static std::string start_script_text(const std::string& wineprefix, const std::string& wine);
  // The installer's Wine variables, in order.
  static std::vector<std::pair<std::string, std::string>> installer_environment(const std::string& wineprefix,
                                                                                const std::string& bin_dir,
                                                                                const std::string& lib_dir);
  std::string start_script_path() const;
  // ~/.cache/winetricks/<component id> of the real user.
  std::string installer_cache_dir(const std::string& component_id) const;

 private:
  void pause(std::chrono::milliseconds duration) const;
  ApplicationTimings timings_;
};

}  // namespace qvt
