/*
 * Supplies the console pipeline with real implementations of its steps and runs it under the
 * signal scopes. The steps are lambdas over process-wide objects, a shared updater made on demand,
 * and an installation object built when the pipeline asks for it. The pipeline's outcome then
 * decides whether this process ends here or the result goes back to the caller.
 */
#include "runtime/console/console_mode.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_runner.h"
#include "handlers/component_handler.h"
#include "managers/component_status_manager.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/handler_table.h"
#include "managers/installer/operation_begun.h"
#include "managers/system_updater.h"
#include "repos/repo_check_run.h"
#include "runtime/console/console_interrupt.h"
#include "core/platform/paths.h"

namespace qvt {
namespace {

// A status manager without callback, the nine handlers on the process-wide
// runner and logger, and a component installer over them.
class ProgramInstallation final : public ConsoleInstallation {
 public:
  // The status manager must exist first: the handlers receive a plain pointer to it, while the
  // installer shares its ownership.
  ProgramInstallation() : status_manager_(std::make_shared<ComponentStatusManager>()) {
    UniversalProcessRunner& runner = get_global_universal_runner();
    HandlerOptions options;
    options.kelmora_dir = get_kelmora_dir();
    options.universal_runner = &runner;
    options.status_manager = status_manager_.get();
    installer_ = std::make_unique<ComponentInstaller>(make_component_handler_table(options), status_manager_, nullptr,
                                                      &runner, get_global_dual_logger());
  }

  std::vector<std::string> get_missing_components() override { return status_manager_->get_missing_components(); }
  bool install_components(const std::vector<std::string>& ids) override { return installer_->install_components(ids); }
  bool check_component_status(const std::string& id) override { return installer_->check_component_status(id); }
  std::vector<std::pair<std::string, std::string>> last_install_results() override {
    const ComponentResults last = last_install_results_on_this_thread();
    std::vector<std::pair<std::string, std::string>> results;
    // The status words go on to count_install_results, which compares them with "ok", "skipped"
    // and "failed" and leaves other words uncounted.
    for (const auto& [id, result] : last.entries()) results.emplace_back(id, install_result_words(result.status).name);
    return results;
  }

 private:
  // Declared before the installer so that it is destroyed after it; the handler options hold only
  // a raw pointer to this object.
  std::shared_ptr<ComponentStatusManager> status_manager_;
  std::unique_ptr<ComponentInstaller> installer_;
};

}  // namespace

ConsoleSteps make_console_steps() {
  // One updater for the resource check and the update, made at the check.
  auto updater = std::make_shared<std::unique_ptr<SystemUpdater>>();
  // Both steps hold a copy of this lambda, and the shared pointer makes the copies use one slot.
  // Whichever step runs first creates the updater, and the other reuses it.
  auto updater_of = [updater]() -> SystemUpdater& {
    if (!*updater) *updater = std::make_unique<SystemUpdater>(&get_global_universal_runner());
    return **updater;
  };
  ConsoleSteps steps;
  steps.check_repositories = [] { return run_repo_checker(); };
  steps.check_system_resources = [updater_of] { return updater_of().check_system_resources(); };
  steps.update_system = [updater_of] { return updater_of().update_system(); };
  // Each call builds a fresh status manager and installer, owned by the caller.
  steps.make_installation = [] { return std::make_unique<ProgramInstallation>(); };
  steps.analysis_log_path = [] { return get_global_log_file(); };
  steps.executable_path = [] { return get_linux_frozen_reloc_source_path().value_or("QVT-Morvane"); };
  steps.stop_file_logging = [] {
    if (auto logger = get_global_dual_logger()) logger->stop_file_logging(true);
  };
  return steps;
}

bool run_console_mode() {
  ConsoleOutcome outcome;
  {
    ConsoleInterruptScope interrupt;
    ConsoleHangupScope hangup;
    // The temporary steps live until this full statement ends, which the pipeline relies on
    // because it keeps only a reference to them. The inner block restores the signal dispositions
    // before the outcome is acted on.
    outcome = run_console_pipeline(make_console_steps());
  }
  // A set exit code means the process ends here; without one, the plain result is returned and the
  // program goes on.
  if (outcome.exit_code) {
    // The log files are closed by now. Worker threads are not waited for, so
    // the process ends without the global destructors they could still meet.
    std::fflush(nullptr);
    std::_Exit(*outcome.exit_code);
  }
  return outcome.result;
}

}  // namespace qvt
