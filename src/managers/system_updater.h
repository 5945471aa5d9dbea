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
#include "core/progress/progress_view.h"
#include "core/transfer/network_status.h"
#include "managers/os_update_window.h"
#include "managers/system_update_parser.h"
#include "managers/wine_deb_info.h"
#include "repos/repo_paths.h"

namespace qvt {

class GuiInstance;
class UniversalProcessRunner;

// Limits of the direct runs.
struct DirectRunLimits {
  std::chrono::milliseconds dpkg_audit{std::chrono::seconds(10)};         // status check, audit after repair
  std::chrono::milliseconds dpkg_audit_repair{std::chrono::seconds(15)};  // repair's audit, broken search
  std::chrono::milliseconds dpkg_configure{std::chrono::seconds(60)};
  // The repair after a stop cut dpkg off: a maintainer script may take a while.
  std::chrono::milliseconds dpkg_configure_after_stop{std::chrono::minutes(5)};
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

// What the OS update flow reads beyond the package tools, the system's by default.
struct OsUpdateFlowSettings {
  // The APT list files the flow scans and readiness rewrites.
  RepoPaths repo_paths = system_repo_paths();
  // The network status of readiness and of the gate before apt runs.
  std::function<NetworkStatus()> network_status;  // get_network_status() when empty
  // Repository readiness with the window (or none); empty: ensure_repos_ready_for_install
  // over `repo_paths` and `network_status`.
  std::function<std::pair<bool, std::string>(GuiInstance* gui_terminal)> ensure_repos_ready;
  std::chrono::milliseconds update_check_limit{std::chrono::seconds(10)};  // apt list --upgradable
  WineDebInfoPaths wine_deb_info;
};

// The answer of check_system_update_needed.
struct UpdateCheckResult {
  std::optional<bool> needs_update;  // nothing when the check failed
  int upgradable_count = 0;
  std::string message;
};

// The values update_detailed_bars reads; an absent one leaves its widget alone.
struct DetailedBarsUpdate {
  std::optional<double> download_progress, unpack_progress, config_progress;
  std::optional<long long> download_count, unpack_count, config_count, total_packages;
  static DetailedBarsUpdate from(const DetailedProgress& progress);
  // The progress manager's count pair: the unpack stage only.
  static DetailedBarsUpdate from(const DetailedBars& bars);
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
  OsUpdateFlowSettings flow;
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
  // Sets the bars and labels that are set and whose values the record holds. Tk thread.
  void update_detailed_bars(const DetailedBarsUpdate& detailed_progress);
  // The window hands over its bars and labels once, before any update runs.
  void set_detail_widgets(DetailWidgets widgets) { detail_widgets_ = std::move(widgets); }
  const DetailWidgets& detail_widgets() const { return detail_widgets_; }

  // ---- the OS update ----
  // True when nothing needed upgrading or an upgrade step succeeded.
  bool update_system(bool stop_timer_on_complete = true);
  bool _safe_update_retry(bool stop_timer_on_complete = false);
  UpdateCheckResult check_system_update_needed();
  bool _check_network_repositories();
  bool _has_file_repositories();
  bool _is_only_offline_repo_active();
  void _ui_refresh_repositories_tab();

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
  bool run_update_flow(bool stop_timer_on_complete);
  bool fallback_ladder(bool file_repositories, bool stop_timer_on_complete);
  std::pair<bool, std::string> ensure_repos_ready();
  bool apt_may_run();
  bool refresh_lists_with_repair(const char* code_log, bool main_refresh);
  bool scan_list_files(bool (*test)(const std::string& line), const char* hit_main, const char* hit_folder);
  bool may_force_remove(const std::string& package);
  // After a stop ended a package-manager command: dpkg left consistent, or
  // repaired (core/process/package_command.h), and the log says which.
  void leave_dpkg_consistent_after_stop();
  // A direct `dpkg --audit` that finds nothing; false on findings or errors.
  bool dpkg_audit_is_clean(std::string* findings = nullptr);
  // True when `code` is the answer of a command refused before its start
  // because the operation was stopped: it did not run, so it did not fail.
  // Logs "<what> не запущен..." then.
  bool not_run_after_stop(int code, const std::string& what, bool gui = false) const;

  SystemUpdaterSettings settings_;
  // The last command was refused before its start (the operation was stopped).
  bool last_refused_by_stop_ = false;
  std::unique_ptr<UniversalProcessRunner> own_runner_;
  UniversalProcessRunner* universal_runner_;
  std::atomic<GuiInstance*> gui_instance_{nullptr};
  std::unique_ptr<SystemUpdateParser> system_update_parser_;
  DetailWidgets detail_widgets_;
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
