// The console run mode's pass: the repository check, the resource check, the
// OS update, the installation of every missing component, the summary and the
// closing steps, in that order. The steps themselves are handed in, so the
// pass is the same whatever performs them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvt {

// The status manager, the handlers and the component installer of one run.
class ConsoleInstallation {
 public:
  virtual ~ConsoleInstallation() = default;
  // Every catalog id whose installed test fails, in catalog order.
  virtual std::vector<std::string> get_missing_components() = 0;
  virtual bool install_components(const std::vector<std::string>& component_ids) = 0;
  virtual bool check_component_status(const std::string& component_id) = 0;
  // The last request's member results as its summary counted them: (id,
  // "ok" / "skipped" / "failed" / ...) in summary order; empty when it
  // ended before its members.
  virtual std::vector<std::pair<std::string, std::string>> last_install_results() = 0;
};

struct ConsoleSteps {
  std::function<bool()> check_repositories;
  std::function<bool()> check_system_resources;
  std::function<bool()> update_system;
  std::function<std::unique_ptr<ConsoleInstallation>()> make_installation;
  std::function<std::string()> analysis_log_path;
  std::function<std::string()> executable_path;
  // The first closing step; an error it throws is printed, not passed on.
  std::function<void()> stop_file_logging;
};

struct ConsoleOutcome {
  bool result = false;            // update and installation both succeeded
  std::optional<int> exit_code;   // set when the process must end with it
};

// Runs the pass on the calling thread. A stop of the program (program_stop.h)
// seen between steps takes the Ctrl+C path; any error the critical-error path.
// Both, and a failed resource check, give exit code 1, always after the
// closing steps.
ConsoleOutcome run_console_pipeline(const ConsoleSteps& steps);

// The closing counts of an installation, from the request's member
// results: "ok" members that were missing before it (`installed`) or were not
// (`already_installed`: ancestors it found in place), "skipped" and "failed".
struct ConsoleInstallCounts {
  int installed = 0;
  int already_installed = 0;
  int skipped = 0;
  int failed = 0;
};
ConsoleInstallCounts count_install_results(const std::vector<std::pair<std::string, std::string>>& results,
                                           const std::vector<std::string>& missing_before);

// The ids of `missing` that console mode installs: records that are enabled
// (`enabled` not exactly false), no template and no section header.
std::vector<std::string> console_installable_components(const std::vector<std::string>& missing);

}  // namespace qvt
