// The two steps an install or a reinstall runs after its archive prefetch and
// before its first chain:
//  - the repository step: the wait for the offline repository preparation,
//    then repository readiness with the apt update step as its update action.
//    It never ends a request: a failure only marks apt as not ready, and the
//    flow skips the members that need repositories ("APT недоступен: %s");
//  - the system checks: dpkg state, broken dependencies, the automatic OS
//    update (run without a success marker for this platform, else only when
//    packages are upgradable; its success writes the marker) and free space.
//    Any failure or error there ends the request with false.
// Both run on the caller's worker thread and need a system updater; without
// one (console mode) neither runs. Install and reinstall differ only in their
// wording.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "managers/repo_readiness.h"
#include "managers/system_updater.h"

namespace qvt {

class GuiInstance;
class SystemUpdateMarker;
class UniversalProgressManager;

// The few system updater calls the two steps make. SystemUpdaterChecks is the
// real one; tests script their own.
class SystemChecksUpdater {
 public:
  virtual ~SystemChecksUpdater() = default;
  // The updater's window (its runner's GUI object); null in console mode.
  virtual GuiInstance* gui_instance() = 0;
  virtual std::pair<bool, std::string> ensure_repos_ready_for_install(GuiInstance* gui_terminal,
                                                                      const RunAptUpdate& run_apt_update) = 0;
  virtual int run_command_with_interactive_handling(const std::vector<std::string>& cmd, bool gui_terminal) = 0;
  virtual bool _check_dpkg_status() = 0;
  virtual bool _fix_broken_dependencies() = 0;
  virtual UpdateCheckResult check_system_update_needed() = 0;
  virtual bool update_system(bool stop_timer_on_complete) = 0;
  virtual bool _check_disk_space() = 0;
};

// The seam over a real SystemUpdater; readiness runs over the updater's list
// files and network status.
class SystemUpdaterChecks : public SystemChecksUpdater {
 public:
  explicit SystemUpdaterChecks(SystemUpdater& updater) : updater_(updater) {}
  GuiInstance* gui_instance() override;
  std::pair<bool, std::string> ensure_repos_ready_for_install(GuiInstance* gui_terminal,
                                                              const RunAptUpdate& run_apt_update) override;
  int run_command_with_interactive_handling(const std::vector<std::string>& cmd, bool gui_terminal) override;
  bool _check_dpkg_status() override;
  bool _fix_broken_dependencies() override;
  UpdateCheckResult check_system_update_needed() override;
  bool update_system(bool stop_timer_on_complete) override;
  bool _check_disk_space() override;

 private:
  SystemUpdater& updater_;
};

enum class SystemChecksWording { install, reinstall };

// What the installer hands both steps for one request.
struct SystemChecksSetup {
  SystemChecksWording wording = SystemChecksWording::install;
  SystemChecksUpdater* updater = nullptr;  // none: neither step runs
  SystemUpdateMarker* marker = nullptr;    // needed when the OS update may run
  UniversalProgressManager* progress_manager = nullptr;  // may be null
  // The installer's wait for its offline repository preparation (may be empty).
  std::function<void()> wait_for_offline_repo;
  // Reads the free-space option (on the Tk thread); empty: the option is not
  // set and the check never runs. A read that throws counts as on.
  std::function<bool()> check_disk_space_option;
};

struct RepositoryStepResult {
  bool apt_ready = true;    // also true when the step did not run
  std::string apt_problem;  // readiness's message, or "репозитории недоступны"
};

// The repository step; runs only with repositories needed, chains present and
// an updater attached.
RepositoryStepResult run_repository_step(const SystemChecksSetup& setup, bool need_repos, bool has_chains);

// The system checks; true to go on. With `skip_system_checks` only the
// "only shortcuts" line is logged.
bool run_system_checks(const SystemChecksSetup& setup, bool need_repos, bool skip_system_checks, bool apt_ready);

// The apt update step given to readiness: `apt-get update` through the
// updater's command runner, then the repositories tab reloaded on the Tk
// thread when the updater's window has one. True when apt-get exited 0.
bool run_apt_update_step(SystemChecksUpdater& updater);

}  // namespace qvt
