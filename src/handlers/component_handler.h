// The base of the nine category handlers: the interface the installer and
// console mode use, the status contract, commands with the package locks
// freed, Wine process control and the removal guard. A component's files and
// archives come from the ComponentFiles the handler owns.
#pragma once

#include <exception>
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
#include "core/process/package_command.h"
#include "core/process/package_locks.h"
#include "handlers/status_sink.h"
#include "handlers/wine/wine_processes.h"

namespace qvt {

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
  HandlerProgress progress;
  // The status manager. Without one, status changes only log a warning.
  ComponentStatusSink* status_manager = nullptr;
  PackageLockSettings package_locks;
  // The dpkg repair after a stop ended a package command.
  DpkgStopRepairSettings dpkg_after_stop;
  // For the handler's ComponentFiles; its script_dir defaults to _get_script_dir().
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
  // Asked before a reinstall removes the component: why its install could not
  // put it back now (which package, and what stands in the way), or nothing
  // when it could or the handler cannot tell.
  virtual std::optional<std::string> install_again_obstacle(const std::string& component_id, const Json& config);

  virtual std::string _get_script_dir() const;
  std::string _get_active_desktop_dir() const;
  virtual bool _check_command_available(const std::string& command) const;

  void _update_progress(const std::string& stage_name, double stage_progress, double global_progress,
                        const std::string& details = "");
  virtual void _update_status(const std::string& component_id, ComponentTag status);

  // Runs a command through the runner: package locks freed first for apt/dpkg,
  // and one `dpkg --configure -a` recovery and retry of a failed `dpkg -i`.
  // A stop that ends an apt/dpkg command leaves dpkg consistent before this
  // returns (-1). A package command that dpkg at work keeps from its locks
  // past the wait does not run: PACKAGE_MANAGER_BUSY, and
  // package_manager_busy() says so until the next package command.
  int _run_process(const std::vector<std::string>& command, const RunCommandOptions& options = {});

  // Stops the wineserver of a prefix, as the real user for that user's prefix.
  void _terminate_wineserver(const std::string& wine_source = "", const std::string& wineprefix_path = "");

  bool _is_leaf_component(const std::string& component_id) const;
  std::set<std::string> _collect_all_processes_for_stop(const std::string& component_id) const;
  bool _is_safe_to_remove_dir(const std::string& dir_path) const;
  // Before a removal: a leaf component's own processes (`own`), a parent's
  // every process of its subtree, named in the log and stopped.
  void stop_processes_before_removal(const std::string& component_id, const std::vector<std::string>& own);

  // A component's files and archives; the three the handlers call most are
  // forwarded here.
  ComponentFiles& component_files() { return *files_; }
  ResolvedFile _resolve_single_file(const Json& file_path, const Json& config = nullptr,
                                    const std::string& script_dir = "", bool cleanup_temp = true,
                                    const std::optional<std::string>& source_priority = std::nullopt,
                                    bool fallback = true, const std::string& component_id = "") {
    return files_->_resolve_single_file(file_path, config, script_dir, cleanup_temp, source_priority, fallback,
                                        component_id);
  }
  bool _prepare_component_files(const std::string& component_id, const std::string& target_dir,
                                const std::string& target_subdir = "") {
    return files_->_prepare_component_files(component_id, target_dir, target_subdir);
  }
  std::optional<std::string> _resolve_archive_path_with_dialog(const std::string& archive_path,
                                                               const std::string& component_id,
                                                               const std::string& archive_name = "",
                                                               const std::string& expected_location = "") {
    return files_->_resolve_archive_path_with_dialog(archive_path, component_id, archive_name, expected_location);
  }

  const std::string& kelmora_dir() const { return options_.kelmora_dir; }
  const std::string& home() const { return home_; }
  UniversalDownloader& downloader() { return files_->downloader(); }
  ComponentStatusSink* status_manager() const { return options_.status_manager; }
  UniversalProcessRunner* universal_runner() const { return runner_; }

  // The prefix of the call at hand; subclasses set it per call.
  std::string wineprefix;
  // (start, end) overall percentages of the component, set by the installer.
  std::optional<std::pair<double, double>> _current_progress_range;

 protected:
  // True when the last package command did not run because dpkg at work held
  // the locks past the wait.
  bool package_manager_busy() const { return package_manager_busy_; }
  // Frees the locks; false when dpkg at work keeps them past the wait.
  bool free_package_locks();

  // The frame of an install or uninstall run: marked "<class_name>.<operation>"
  // in the activity register while it lasts. `steps` give the run's answer, or
  // nothing when they end without one; that, like an exception they throw
  // (logged as "<failure_text>: <what>"), ends the run with the status
  // "error" and false. Without a failure text an exception goes on to the
  // caller as it is, for handlers whose runs never caught one.
  bool run_in_frame(const char* class_name, const char* operation, const std::string& component_id,
                    const char* failure_text, const std::function<std::optional<bool>()>& steps);
  // The same frame where `log_failure` reports the exception instead. It is
  // called while the exception is being handled, so a handler whose caller
  // reports its exceptions passes them on with a bare `throw;`.
  bool run_in_frame(const char* class_name, const char* operation, const std::string& component_id,
                    const std::function<void(const std::exception&)>& log_failure,
                    const std::function<std::optional<bool>()>& steps);
  // A step's failure inside the frame: `line` logged as an error, no answer.
  static std::optional<bool> failed_step(const std::string& line);

 private:
  HandlerOptions options_;
  UniversalProcessRunner* runner_ = nullptr;
  std::string home_;
  std::unique_ptr<ComponentFiles> files_;
  bool package_manager_busy_ = false;
};

// What _run_process answers for a package command it did not run because
// dpkg kept the locks: apt-get's own code for a lock it could not get.
inline constexpr int PACKAGE_MANAGER_BUSY = 100;

}  // namespace qvt
