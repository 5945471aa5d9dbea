// The base of the nine category handlers: the interface the installer and
// console mode use, the status contract, commands with the package locks
// freed, Wine process control and the removal guard.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"
#include "handlers/component_files.h"
#include "handlers/package_locks.h"
#include "handlers/wine_processes.h"

namespace qvt {

class ComponentStatusManager;
class UniversalDownloader;
class UniversalProcessRunner;

struct HandlerOptions {
  std::string kelmora_dir;
  // The window's status callback; nothing in console mode.
  std::function<void(const std::string&)> callback;
  // Default: the process-wide runner.
  UniversalProcessRunner* universal_runner = nullptr;
  // Progress reports (stage, stage percent, overall percent, details); default:
  // the process-wide progress manager.
  std::function<void(const std::string&, double, double, const std::string&)> progress;
  // Without one, status changes only log a warning.
  ComponentStatusManager* status_manager = nullptr;
  PackageLockSettings package_locks;
  FileSourceSettings file_sources;
};

struct RunCommandOptions {
  std::string process_type = "install";
  std::vector<std::string> channels = {"file", "terminal"};
  std::optional<std::map<std::string, std::string>> env;
  std::optional<double> timeout;
  bool allow_retry = true;
};

class ComponentHandler {
 public:
  explicit ComponentHandler(HandlerOptions options = {});
  virtual ~ComponentHandler();
  ComponentHandler(const ComponentHandler&) = delete;
  ComponentHandler& operator=(const ComponentHandler&) = delete;

  virtual bool install(const std::string& component_id, const Json& config) = 0;
  virtual bool uninstall(const std::string& component_id, const Json& config) = 0;
  virtual bool check_status(const std::string& component_id, const Json& config) = 0;
  virtual std::string get_category() const = 0;
  // Remove, then install.
  virtual bool reinstall(const std::string& component_id, const Json& config);

  virtual std::string _get_script_dir() const;
  std::string _get_active_desktop_dir() const;
  virtual bool _check_command_available(const std::string& command) const;

  void _update_progress(const std::string& stage_name, double stage_progress, double global_progress,
                        const std::string& details = "");
  virtual void _update_status(const std::string& component_id, const std::string& status);

  // Runs a command through the runner: package locks freed first for apt/dpkg,
  // and one `dpkg --configure -a` recovery and retry of a failed `dpkg -i`.
  int _run_process(const std::vector<std::string>& command, const RunCommandOptions& options = {});

  // Stops the wineserver of a prefix, as the real user for that user's prefix.
  void _terminate_wineserver(const std::string& wine_source = "", const std::string& wineprefix_path = "");

  bool _is_leaf_component(const std::string& component_id) const;
  std::set<std::string> _collect_all_processes_for_stop(const std::string& component_id) const;
  bool _is_safe_to_remove_dir(const std::string& dir_path) const;

  // Component files and archives (component_files.cpp, archive_lookup.cpp).
  // One file from a text or a list of references, tried kind by kind; the
  // temporary folder of a found file is the caller's to remove.
  ResolvedFile _resolve_single_file(const Json& file_path, const Json& config = nullptr,
                                    const std::string& script_dir = "", bool cleanup_temp = true,
                                    const std::optional<std::string>& source_priority = std::nullopt,
                                    bool fallback = true, const std::string& component_id = "");
  std::optional<ResolvedComponentFiles> _resolve_component_files(
      const std::string& component_id, bool cleanup_temp = true,
      const std::optional<std::string>& source_priority = std::nullopt, bool fallback = true);
  // Places the component's files in target_dir[/target_subdir]: from its
  // archive first, then (with fallback) from its file references. Throws
  // when the target cannot be created.
  bool _prepare_component_files(const std::string& component_id, const std::string& target_dir,
                                const std::string& target_subdir = "");
  std::optional<std::string> _resolve_archive_name(const std::string& component_id);
  void _ui_mark_archive_row_for_component(const std::string& component_id, const std::string& state);
  // Kelmora folder, catalog archive or kit, Dunvale folder, remote source.
  std::optional<std::string> _find_archive(const std::string& kelmora_dir, const std::string& component_id,
                                           const std::string& archive_name = "", const std::string& search_dir = "");
  // An existing archive_path, else (when it is empty) the remote source once
  // more and then the operator's pick in the window.
  std::optional<std::string> _resolve_archive_path_with_dialog(const std::string& archive_path,
                                                               const std::string& component_id,
                                                               const std::string& archive_name = "",
                                                               const std::string& expected_location = "");
  std::pair<std::optional<std::string>, bool> _download_from_remote_source(
      const Json& remote_source_config, const std::optional<std::string>& local_path = std::nullopt,
      const std::string& component_id = "");
  ComponentExtractInfo _get_component_extract_info(const Json& config, const std::string& component_id) const;
  // Into <user_cache_dir>/<component_id>; the number of extracted members, 0 on
  // failure. Throws when the folders cannot be created.
  int _extract_from_archive(const std::string& archive_path, const ComponentExtractInfo& extract_info,
                            const std::string& component_id, const std::string& user_cache_dir);

  const std::string& kelmora_dir() const { return options_.kelmora_dir; }
  const std::string& home() const { return home_; }
  UniversalDownloader& downloader() { return *downloader_; }
  ComponentStatusManager* status_manager() const { return options_.status_manager; }
  UniversalProcessRunner* universal_runner() const { return runner_; }

  // The prefix of the call at hand; subclasses set it per call.
  std::string wineprefix;
  // (start, end) overall percentages of the component, set by the installer.
  std::optional<std::pair<double, double>> _current_progress_range;

 protected:
  void free_package_locks() { _ensure_package_manager_ready_before_run(options_.package_locks); }

 private:
  HandlerOptions options_;
  UniversalProcessRunner* runner_ = nullptr;
  std::unique_ptr<UniversalDownloader> downloader_;
  std::string home_;
};

}  // namespace qvt
