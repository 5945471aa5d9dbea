// The main window in a test: a forked child whose Tcl is up (Tk is the
// window's to start), a process-wide log writing into a test folder, and
// window options over a temporary start folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/config/settings_store.h"
#include "core/log/dual_stream_logger.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "support/window/tk_child.h"

namespace qvt::test {

// The process-wide log of a child, writing apt_raw.log and analysis.log into `dir`.
inline std::shared_ptr<DualStreamLogger> start_window_logger(const std::filesystem::path& dir) {
  auto logger = std::make_shared<DualStreamLogger>(DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                                                   (dir / "apt_raw.log").string(), (dir / "analysis.log").string());
  logger->start_file_logging();
  set_global_dual_logger(logger);
  return logger;
}

// A window over a temporary start folder, with no timed start-up tasks; the
// standard streams stay as they are.
inline ApplicationOptions window_options_in(const std::filesystem::path& dir) {
  ApplicationOptions options;
  options.settings_file = (dir / SETTINGS_FILE_NAME).string();
  options.kelmora_dir = (dir / "Kelmora").string();
  options.resource_dir = dir / "resources";
  options.redirect_output = [] {};
  options.hooks.arm_startup_timers = nullptr;
  options.repo_paths = repo_paths_under((dir / "apt-root").string(), false);
  return options;
}

// Runs `body` in a forked Tk child with QVT_UI_VARIANT set to `variant`.
inline SubprocessResult with_window(const std::string& variant, const std::function<void(ChildChecks&)>& body) {
  return run_tk_child(
      [&](ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", variant.c_str(), 1);
        set_toolkit_loaded(true);
        body(checks);
        set_global_progress_manager(nullptr);
      },
      false);
}

}  // namespace qvt::test
