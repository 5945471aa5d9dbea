// The system updater: runs every apt and dpkg command of an OS update through
// one command runner (task markers, heartbeat, lock release, segfault
// recovery), repairs the package system after a failed command, and checks
// that the package system and the disk can take a change.
//
// Everything runs on the caller's thread; the only other thread is the
// heartbeat of a running command. Commands of the update go through the
// process runner; the short queries and repairs of the checks are direct runs:
// child processes with captured output and a limit each, stdin from the null
// device and DEBIAN_FRONTEND=noninteractive, not streamed into the RAW log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "core/process/package_locks.h"
#include "managers/system_update_parser.h"

namespace qvt {

class GuiInstance;
class UniversalProcessRunner;

// Limits of the direct runs.
struct DirectRunLimits {
  std::chrono::milliseconds dpkg_audit{std::chrono::seconds(10)};         // status check, audit after repair
  std::chrono::milliseconds dpkg_audit_repair{std::chrono::seconds(15)};  // repair's audit, broken search
  std::chrono::milliseconds dpkg_configure{std::chrono::seconds(60)};
  std::chrono::milliseconds dpkg_remove{std::chrono::seconds(60)};
  std::chrono::milliseconds dpkg_list{std::chrono::seconds(10)};          // dpkg -l, dpkg-query
  std::chrono::milliseconds dpkg_version{std::chrono::seconds(5)};
  std::chrono::milliseconds apt_check{std::chrono::seconds(60)};
  std::chrono::milliseconds apt_fix_broken_after_check{std::chrono::seconds(300)};
  std::chrono::milliseconds apt_fix_broken_repair{std::chrono::seconds(90)};
  std::chrono::milliseconds apt_fix_broken_recovery{std::chrono::seconds(120)};
  std::chrono::milliseconds apt_clean{std::chrono::seconds(30)};
};

// Sizes of the file system that holds "/", in bytes.
struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;  // available to an unprivileged writer, as statvfs's f_bavail
};

struct SystemUpdaterSettings {
  std::chrono::milliseconds heartbeat_period{std::chrono::seconds(30)};
  // How long the command runner waits for the heartbeat thread after the command.
  std::chrono::milliseconds heartbeat_join{std::chrono::seconds(1)};
  // The heartbeat's clock; the steady clock when empty.
  ChildClock clock;
  // The pause after the window was asked to end its installation processes.
  std::chrono::milliseconds process_end_wait{std::chrono::seconds(2)};
  // Pauses; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  DirectRunLimits limits;
  // The lock release: holders are never signalled.
  PackageLockSettings package_locks = default_lock_settings();
  // Sizes of "/"; statvfs when empty. False with `error` when they cannot be read.
  std::function<bool(DiskUsage* usage, std::string* error)> disk_usage;

  static PackageLockSettings default_lock_settings();
};

// What the system updater asks of the window about installation processes
// the window knows of. The application object implements it beside
// GuiInstance; console mode has none.
class InstallationProcessHost {
 public:
  virtual ~InstallationProcessHost() = default;
  // The installation processes running now, by process id.
  virtual std::vector<int> _get_running_installation_processes() = 0;
  // Ends them (all it knows of when `processes_to_kill` is empty).
  virtual void _kill_all_installation_processes(const std::vector<int>& processes_to_kill) = 0;
};

// The apt and dpkg arguments that keep dpkg from asking about a configuration
// file: the existing file stays unless the package's default is to replace an
// unchanged one.
extern const std::vector<std::string> DPKG_CONFFILE_OPTIONS;  // for apt: -o Dpkg::Options::=...
extern const std::vector<std::string> DPKG_CONFFILE_FLAGS;    // for dpkg itself

class SystemUpdater : public SystemUpdateParserOwner {
 public:
  static constexpr double DEFAULT_COMMAND_TIMEOUT = 3600;  // seconds

  // Without a runner the updater makes one of its own.
  explicit SystemUpdater(UniversalProcessRunner* universal_runner = nullptr, SystemUpdaterSettings settings = {});
  ~SystemUpdater() override;
  SystemUpdater(const SystemUpdater&) = delete;
  SystemUpdater& operator=(const SystemUpdater&) = delete;

  UniversalProcessRunner& universal_runner() const { return *universal_runner_; }
  SystemUpdateParser& system_update_parser() { return *system_update_parser_; }
  // The application object; set by the window after construction, none in console mode.
  GuiInstance* gui_instance() const override { return gui_instance_.load(); }
  void set_gui_instance(GuiInstance* instance) { gui_instance_.store(instance); }
  void update_detailed_bars(const DetailedProgress& detailed_progress) override;

  double min_free_space_gb = 2.0;

  // ---- the command runner ----
  // 0 success; -1 not run to its end (cancelled before the start, busy runner,
  // not started, cancelled, hung, timed out); 139 a segmentation fault that
  // the recovery repaired, 1 one it did not (or an error of the run itself);
  // otherwise the command's exit status. `gui_terminal` is not used.
  int run_command_with_interactive_handling(const std::vector<std::string>& cmd, bool gui_terminal = true,
                                            std::optional<double> timeout = std::nullopt);
  static std::string _build_command_stage_label(const std::vector<std::string>& cmd);
  // Removes the lock files nobody holds; a held one is reported and left.
  void _ensure_package_manager_ready_before_run();

  // ---- repairs ----
  bool _recover_from_segfault();
  // After a failed upgrade: true once both repairs ran, whatever they gave.
  bool auto_fix_dpkg_errors();
  // After a failed list refresh: true once the chain ran to its end.
  bool _auto_fix_update_errors();

  // ---- resource checks ----
  bool check_system_resources();
  bool _check_disk_space(bool gui_log_details = false);
  bool _fix_broken_dependencies();
  bool _check_dpkg_status();
  bool _fix_dpkg_issues();
  std::vector<std::string> _find_broken_packages();
  bool _force_remove_broken_packages(const std::vector<std::string>& broken_packages);
  bool _quick_dpkg_check();

  const SystemUpdaterSettings& settings() const { return settings_; }

 private:
  void pause(std::chrono::milliseconds wait) const;
  bool may_force_remove(const std::string& package);

  SystemUpdaterSettings settings_;
  std::unique_ptr<UniversalProcessRunner> own_runner_;
  UniversalProcessRunner* universal_runner_;
  std::atomic<GuiInstance*> gui_instance_{nullptr};
  std::unique_ptr<SystemUpdateParser> system_update_parser_;
};

// A direct run of a package tool: argv, the limit, stdin from the null device,
// the program's environment with DEBIAN_FRONTEND=noninteractive.
ChildRun run_package_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A direct run that did not end on its own: the tool did not start or ran out
// of time. Thrown and caught inside the updater's steps only.
class DirectRunError : public std::runtime_error {
 public:
  DirectRunError(const std::string& what, bool timed_out) : std::runtime_error(what), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// run_package_tool that throws DirectRunError unless the tool ran to its end.
ChildRun must_run_package_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace qvt
