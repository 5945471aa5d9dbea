// The component installer: turns a selection of component ids into handler
// calls, chain by chain over the dependency graph. It has no window of its
// own and works the same in the window and in console mode; every window
// service it touches (InstallerGuiHost) is optional.
//
// Each request (install, uninstall, reinstall) runs on its caller's thread.
// The installer's only own thread is OfflineRepoPrepareThread, at most one
// per operation, which prepares the offline apt repository while the archive
// prefetch goes on; the request waits for it before the repository step.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/base/slots.h"
#include "managers/component_status_manager.h"
#include "managers/installer/installer_gui_host.h"
#include "managers/installer/system_update_marker.h"
#include "managers/wine_application_instances.h"
#include "utils/components/dependency_graph.h"

namespace qvt {

class ComponentHandler;
struct MemberChain;
struct MemberRun;
enum class RequestEnd;
struct RequestEndTexts;
class DualStreamLogger;
class SystemChecksUpdater;
struct RepositoryStepResult;
struct SystemChecksSetup;
class SystemUpdater;
class UniversalProcessRunner;
class UniversalProgressManager;

// The category table: category key -> handler, in registration order (the
// first entry is the process-control handler).
class ComponentHandlerTable {
 public:
  ComponentHandlerTable() = default;
  ComponentHandlerTable(std::vector<std::pair<std::string, std::shared_ptr<ComponentHandler>>> entries)
      : entries_(std::move(entries)) {}
  void add(const std::string& category, std::shared_ptr<ComponentHandler> handler);
  // Null when the category has no handler.
  ComponentHandler* find(const std::string& category) const;
  ComponentHandler* first() const { return entries_.empty() ? nullptr : entries_.front().second.get(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::shared_ptr<ComponentHandler>>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<ComponentHandler>>> entries_;
};

// The record of one install or reinstall.
struct OperationContext {
  std::string operation_type;  // "install" or "reinstall"
  std::set<std::string> selected_ids;
  std::vector<DependencyChain> chain_dicts;
  std::vector<std::vector<std::string>> chains;  // each chain's members in run order
  std::set<std::string> all_components_in_chains;
  std::vector<std::string> resolved_components;  // run order, each id once
  std::vector<std::string> installable_components;
  bool skip_system_checks = false;
  bool need_repos = false;
  bool full_prefix_enabled = false;
};

// The archives of one operation taken from the Dunvale kit before it starts.
struct PrefetchPlan {
  std::map<std::string, std::string> aid_to_dest;  // archive id -> absolute destination
  std::vector<std::string> aid_order;              // archive ids in planning order
  std::set<std::string> excluded_components;
  bool offline_required = false;
  std::optional<std::string> offline_update_archive_id;
};

// The outcome of one member of an install or a reinstall; `cancelled`: a
// cancel came first.
enum class InstallResult { ok, skipped, failed, cancelled };

// How a result is named: its lower-case name ("ok", "skipped", "failed",
// "cancelled"), the word the summary counts it under ("OK", "SKIP", "FAIL",
// "CANCEL") and the summary's reason for a member that has none.
struct InstallResultWords {
  const char* name;
  const char* summary;
  const char* default_reason;
};
const InstallResultWords& install_result_words(InstallResult result);

struct ComponentResult {
  InstallResult status = InstallResult::ok;
  std::optional<std::string> reason;
};

// Member id -> result, in the order members first got an entry; a later entry
// replaces the value and keeps the place.
class ComponentResults {
 public:
  void set(const std::string& id, InstallResult status, std::optional<std::string> reason = std::nullopt);
  const ComponentResult* find(const std::string& id) const;
  bool any(InstallResult status) const;
  const std::vector<std::pair<std::string, ComponentResult>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, ComponentResult>> entries_;
};

// A member's folder lies in a Wine prefix that cannot be found: the uninstall
// request ends with this error, which reaches its caller.
class UninstallPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcome of one removal chain.
struct UninstallChainResult {
  bool success = true;
  bool cancelled = false;
  std::set<std::string> removed_ids;
  std::set<std::string> failed_ids;
};

// The size share of one member on the overall bar.
struct ComponentWeight {
  double weight = 0;  // bytes
  std::optional<std::string> archive_path;
  double size = 0;
  double normalized_weight = 0;
};

using ProgressRange = std::pair<double, double>;

// What the installer reaches beyond its own objects; the system's by default,
// injected by tests. Empty members take the real operation.
struct InstallerSeams {
  std::function<void(std::chrono::duration<double> pause)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // A progress report (process type, stage, stage %, overall %, details);
  // default: the installer's progress manager, when it has one.
  std::function<void(const std::string&, const std::string&, double, double, const std::string&)> report_progress;
  // The catalog's installed test (check_component_status of the catalog).
  std::function<bool(const std::string& component_id)> catalog_installed_test;
  std::function<bool()> network_available;
  std::function<std::pair<bool, std::string>()> ensure_offline_repo_ready;
  // One pass over the Dunvale kit: archive id -> destination; the callback is
  // called for every file actually written.
  std::function<std::map<std::string, bool>(const std::map<std::string, std::string>& aid_to_dest,
                                            const std::function<void(const std::string& archive_id,
                                                                     const std::string& dest_abs)>& on_extracted,
                                            GuiInstance* app)>
      materialize_archives;
  // Wine process control through the process-control handler.
  std::function<bool(double max_wait)> wait_for_all_processes_terminated;
  std::function<bool(double max_wait)> ensure_no_conflicting_processes;
  std::function<void(ComponentHandler& handler, const std::string& wine_source, const std::string& wineprefix_path)>
      terminate_wineserver;
  // The wine_application handler's full-archive extraction over a prefix;
  // default: WineApplicationHandler::_copy_from_archive_fast when the
  // handler is one.
  std::function<bool(ComponentHandler& handler, const std::string& archive_path, const std::string& source_dir,
                     const std::string& component_id, const Json& config,
                     std::chrono::steady_clock::time_point install_start, const std::vector<double>& progress_range)>
      copy_from_archive_fast;
  // The start folder and the Kelmora folder in it; default _get_start_dir()
  // and get_kelmora_dir(), read when used.
  std::function<std::string()> script_dir;
  std::function<std::string()> kelmora_dir;
  // The settings file; empty: `.settings.json` in the start folder.
  std::string settings_path;
  // The OS-update marker's platform; empty: the detected build.
  std::function<std::string()> current_platform;
  // The system updater's calls as the system checks make them; empty: the
  // installer's `system_updater`.
  SystemChecksUpdater* system_checks_updater = nullptr;
  double dialog_timeout_seconds = 180;
  double offline_wait_limit_seconds = 1200;
  double offline_wait_step_seconds = 0.5;
};

class ComponentInstaller : public InstanceStatusSource {
 public:
  ComponentInstaller(ComponentHandlerTable component_handlers = {},
                     std::shared_ptr<ComponentStatusManager> status_manager = nullptr,
                     std::shared_ptr<UniversalProgressManager> progress_manager = nullptr,
                     UniversalProcessRunner* universal_runner = nullptr,
                     std::shared_ptr<DualStreamLogger> dual_logger = nullptr, InstallerSeams seams = {});
  ~ComponentInstaller() override;
  ComponentInstaller(const ComponentInstaller&) = delete;
  ComponentInstaller& operator=(const ComponentInstaller&) = delete;

  ComponentHandlerTable component_handlers;
  std::shared_ptr<ComponentStatusManager> status_manager;
  std::shared_ptr<UniversalProgressManager> progress_manager;
  // Kept for the handlers' sake; the installer does not use them.
  UniversalProcessRunner* universal_runner = nullptr;
  std::shared_ptr<DualStreamLogger> dual_logger;
  // Application instances; the Programs tab creates and drops them here.
  WineApplicationInstanceManager wine_app_manager;
  // Over the components table, built once; never rebuilt.
  std::unique_ptr<DependencyGraph> dependency_graph;

  // Set by the Programs tab before every install and reinstall; console mode
  // leaves them unset.
  GuiInstance* gui_instance = nullptr;
  SystemUpdater* system_updater = nullptr;
  // Reads the free-space option's Tk variable (run on the Tk thread); empty
  // when the caller gave none.
  std::function<bool()> check_disk_space_var;

  // ---- requests ----
  bool install_components(const std::vector<std::string>& component_ids);
  bool uninstall_components(const std::vector<std::string>& component_ids);
  bool reinstall_components(const std::vector<std::string>& component_ids);
  bool install_component(const std::string& component_id, const std::optional<ProgressRange>& progress_range = {});
  bool uninstall_component(const std::string& component_id);

  // ---- lookups ----
  bool check_component_status(const std::string& component_id) override;
  std::optional<Json> _get_component_config(const std::string& component_id) const;
  std::string _get_script_dir() const;
  std::string _get_kelmora_dir() const;
  ComponentHandler* _get_handler_for_component(const std::string& component_id) const;
  ComponentHandler* _get_any_handler() const;
  bool _is_leaf_component(const std::string& component_id) const;
  bool _is_leaf_child_component(const std::string& component_id) const;

  // ---- preparation ----
  OperationContext _build_operation_context(const std::string& operation_type,
                                            const std::vector<std::string>& component_ids);
  std::set<std::string> _resolve_prefix_prefetch_exclusions(const OperationContext& context);
  std::pair<std::optional<std::string>, std::optional<std::string>> _resolve_component_archive_destination(
      const std::string& component_id) const;
  PrefetchPlan _plan_operation_archives(const OperationContext& context);
  std::map<std::string, bool> _execute_operation_prefetch(const PrefetchPlan& plan);
  void _reset_offline_repo_prepare_state();
  void _start_offline_repo_prepare_thread();
  // The current operation's preparation record (never null).
  std::shared_ptr<OfflineRepoPrepareState> offline_repo_prepare_state() const;
  // Waits for the preparation mirrored on the system updater's window (the
  // first part of the repository step).
  void _wait_for_offline_repo_prepare();
  GuiInstance* _get_gui_app_for_archive_updates() const;
  void _ensure_kelmora_dir();

  // ---- conflicting processes ----
  std::vector<InstallationProcessInfo> _detect_conflicting_installation_processes();
  ConflictDialogAnswer _ask_user_kill_conflicting_processes(const std::vector<InstallationProcessInfo>& processes);
  bool _precheck_and_handle_conflicting_processes();
  bool skip_pkg_process_warning_this_session() const { return _skip_pkg_process_warning_this_session; }

  // ---- OS-update marker (kept for the installer's life) ----
  std::string _platform_key() const { return system_update_marker_._platform_key(); }
  Json _load_system_update_state() { return system_update_marker_._load_system_update_state(); }
  bool _has_system_update_marker() { return system_update_marker_._has_system_update_marker(); }
  void _mark_system_update_success() { system_update_marker_._mark_system_update_success(); }
  SystemUpdateMarker& system_update_marker() { return system_update_marker_; }

  // ---- full-prefix overlay ----
  bool _is_full_prefix_overlay_enabled();
  static std::string _resolve_full_prefix_archive_id(const Json& record);
  bool _is_full_prefix_archive_locally_ready(const std::string& archive_id) const;
  std::map<std::string, std::string> _build_full_prefix_descendant_map(const std::vector<std::string>& chain);
  bool _try_apply_full_prefix_overlay(const std::string& component_id, const Json& record,
                                      const std::optional<ProgressRange>& progress_range = {});
  // The free-space option as the system checks read it: nothing when the
  // caller gave none; a failed read counts as on.
  std::optional<bool> read_check_disk_space_option();

  // ---- install pieces ----
  std::map<std::string, ComponentWeight> _calculate_component_weights(const std::vector<std::string>& component_ids);
  std::pair<bool, std::vector<std::string>> _check_dependencies_status(const std::string& component_id);
  bool _check_component_status_with_grace(const std::string& component_id, int retries = 6, double delay_sec = 0.2);
  void _normalize_component_final_status(const std::string& component_id);
  std::pair<bool, bool> _install_component_with_optional_overlay(
      const std::string& component_id, const Json& component_config, const std::set<std::string>& explicit_selected_ids,
      bool full_prefix_mode_enabled, std::set<std::string>* full_prefix_overlay_attempted = nullptr,
      std::set<std::string>* full_prefix_covered_roots = nullptr,
      const std::optional<ProgressRange>& progress_range = {});
  // A cancelled request says so with `cancelled_line` and counts its
  // cancelled members besides; an empty line: it was not cancelled.
  void _print_install_summary(const ComponentResults& results, const std::string& title = "Сводка установки",
                              const std::string& cancelled_line = "");
  void _set_component_checkbox(const std::string& component_id, bool checked);

  // ---- removal pieces ----
  UninstallChainResult _execute_uninstall_chain(const std::vector<std::string>& chain, ComponentHandler* handler,
                                                int chain_idx, int total_chains, bool preserve_status,
                                                bool update_missing_on_success, bool check_path_presence,
                                                bool mark_error_on_failure, const std::string& log_prefix);
  std::pair<bool, bool> _uninstall_component_with_post_actions(const std::string& component_id,
                                                               const Json& component_config, ComponentHandler* handler,
                                                               int idx, const std::vector<std::string>& chain,
                                                               bool preserve_status, bool update_missing_on_success,
                                                               const std::string& log_prefix);

  const InstallerSeams& seams() const { return seams_; }

 private:
  // The window's installer services: the process-wide GUI instance's.
  InstallerGuiHost* gui_host() const;
  void sleep_for(double seconds) const;
  void report_progress(const std::string& process_type, const std::string& stage, double stage_progress,
                       double global_progress, const std::string& details = "") const;
  bool process_wait(double max_wait) const;
  void set_status(const std::string& component_id, ComponentTag tag) const;
  ComponentTag status_tag(const std::string& component_id) const;
  std::string component_name(const std::string& component_id) const;
  // Stops the wineservers of a chain's Wine members (or of the two default
  // sources); errors logged with `log_tag`, or silently ignored when empty.
  void stop_chain_wineservers(const std::vector<std::string>& chain, const std::string& log_tag);
  void pause_before_next(const std::vector<std::string>& chain, size_t position) const;
  // After a cancel, every member without a result gets one, so the summary
  // tells what was done by then. An install's: "ok" when it is installed now,
  // else "cancelled" (the `interrupted` one during its step, the others never
  // begun). A reinstall's are all "cancelled": never begun while still
  // installed, else removed and not put back.
  void record_cancelled_members(ComponentResults& results, const std::vector<std::string>& members,
                                const std::string& interrupted, bool reinstall = false);
  void publish_offline_state();
  // requires_repos of a catalog member by truth value; an id outside the
  // catalog needs the repositories.
  static bool requires_repos(const std::string& component_id);
  // A winetricks member leaves a wineserver behind: it is stopped once the
  // member's step is done (errors logged under `log_tag`).
  void stop_winetricks_wineserver(const std::string& component_id, ComponentHandler& handler,
                                  const std::string& log_tag);
  // The record of a single install or removal; nothing, with the error lines,
  // when the id is unknown or names no category (then `error`).
  std::optional<Json> categorised_record(const std::string& component_id);
  // The request's closing line and progress report.
  void report_request_end(RequestEnd end, const RequestEndTexts& texts) const;

  // ---- the member steps install and reinstall share (member_run.h) ----
  MemberRun begin_member_run(bool reinstall, const std::vector<std::string>& component_ids,
                             const RepositoryStepResult& repos);
  void skip_member(MemberRun& run, MemberChain& chain, const std::string& id, const std::string& reason);
  // Skips a member whose repositories are not ready or whose dependency in the
  // chain failed or was skipped; true when skipped.
  bool skipped_for_repos_or_chain(MemberRun& run, MemberChain& chain, const std::string& id, const Json* record);
  // A member below a prefix whose image was applied, confirmed installed.
  bool covered_by_prefix_image(const MemberRun& run, const MemberChain& chain, const std::string& id);
  void record_member_done(MemberRun& run, const std::string& id);
  // The handler's step did not leave the member installed: done when it waits
  // for a reboot, else failed.
  void record_member_failure(MemberRun& run, MemberChain& chain, const std::string& id);
  // After a cancel the members without a result get one; then the summary.
  void close_member_run(MemberRun& run, const OperationContext& context);

  // ---- install steps ----
  void show_install_start(const OperationContext& context);
  std::map<std::string, ProgressRange> member_progress_ranges(const std::vector<std::string>& component_ids);
  bool install_chain(MemberRun& run, const std::vector<std::string>& members, size_t index, size_t total);
  // False when a cancel ends the chain's members.
  bool install_member(MemberRun& run, MemberChain& chain, size_t position);
  bool record_if_installed(MemberRun& run, const MemberChain& chain, const std::string& id);
  bool skipped_for_failed_dependencies(MemberRun& run, MemberChain& chain, const std::string& id);
  bool settle_installed_member(MemberRun& run, const MemberChain& chain, size_t position);
  bool install_cancelled(MemberRun& run, const char* detail);
  void report_install_end(const MemberRun& run);

  // ---- reinstall steps ----
  bool reinstall_chains_independent(const OperationContext& context);
  void show_reinstall_start(const OperationContext& context, const std::vector<std::string>& component_ids);
  bool reinstall_chain(MemberRun& run, const std::vector<std::string>& members, size_t index, size_t total);
  bool left_as_it_cannot_come_back(MemberRun& run, MemberChain& chain);
  bool remove_for_reinstall(MemberRun& run, MemberChain& chain, size_t index, size_t total);
  bool reinstall_member(MemberRun& run, MemberChain& chain, const std::string& id, const std::string& position);
  void stop_reinstall(MemberRun& run);
  void retest_unfinished_members(const OperationContext& context);

  // ---- uninstall steps ----
  std::vector<std::string> list_uninstall_members(const std::vector<DependencyChain>& chains);
  void mark_dependants_missing(const std::vector<std::string>& members);

  // The system updater as the system checks see it: the injected one, else
  // a view of `system_updater`; null without either.
  SystemChecksUpdater* checks_updater();
  SystemChecksSetup system_checks_setup(bool reinstall);

  // The start an install and a reinstall share once their list is known to be
  // non-empty: conflicting processes, the Kelmora folder, the start report,
  // the operation context, its archives, the repository step and the system
  // checks. False when the request ends there.
  bool prepare_operation(bool reinstall, const std::vector<std::string>& component_ids, OperationContext& context,
                         RepositoryStepResult& repos);

  InstallerSeams seams_;
  SystemUpdateMarker system_update_marker_;
  std::unique_ptr<SystemChecksUpdater> own_checks_updater_;
  SystemUpdater* own_checks_updater_target_ = nullptr;
  mutable std::mutex offline_mutex_;
  std::shared_ptr<OfflineRepoPrepareState> offline_state_;
  bool _skip_pkg_process_warning_this_session = false;
};

}  // namespace qvt
