/*
 * Shared machinery for installing and removing catalog components: status and progress reports,
 * guarded command runs, reinstallation, and stopping processes before a removal. A reinstallation
 * runs the handler's own check_status, uninstall and install in that order and sets the final tag
 * itself. Package commands go through _run_process, which waits for the package locks first and
 * may repair dpkg and repeat a failed install once. Removal steps use the catalog's dependency
 * lists to decide whose processes must stop. The options given at construction supply the status
 * sink, progress callback and runner used throughout.
 */
#include "handlers/component_handler.h"

#include "core/progress/progress_manager.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/activity_tracker.h"
#include "core/process/child_process.h"
#include "core/process/process_runner.h"
#include "core/process/package_command.h"
#include "handlers/removal_guard.h"
#include "core/platform/path_within.h"
#include "core/platform/paths.h"
#include "core/platform/real_user.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Uses the error_code overload, so a path that cannot be examined counts as no folder instead of
// throwing.
bool folder_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// Runs argv with an added environment and a time-out; the exit code, or
// nothing when it could not start or timed out.
std::optional<int> run_with_limit(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                                  std::chrono::seconds limit, std::string* error) {
  // Only a normal exit yields a code, and that code may be nonzero; a time-out or failed start
  // yields nothing, with the reason in error when the caller passed a pointer.
  auto run = ChildProcess::run(argv, limit, extra_env);
  if (run.exited()) return run.exit_code;
  if (error) *error = run.end == ChildRun::End::timed_out ? std::string("таймаут") : run.error;
  return std::nullopt;
}

}  // namespace

// Without a runner in the options the process-wide one is used. The runner is held by plain
// pointer, so one that is passed in must outlive the handler.
ComponentHandler::ComponentHandler(HandlerOptions options)
    : options_(std::move(options)),
      runner_(options_.universal_runner ? options_.universal_runner : &get_global_universal_runner()),
      home_(get_real_user_home()) {
  wineprefix = (fs::path(home_) / ".wine-pellitor").string();
  FileSourceSettings files = options_.file_sources;
  // Filled in only when the caller gave no script_dir of its own. The lambda keeps this, so the
  // handler must stay at the same address for as long as files_ can call it.
  if (!files.script_dir) files.script_dir = [this] { return _get_script_dir(); };
  files_ = std::make_unique<ComponentFiles>(options_.kelmora_dir, std::move(files), options_.progress);
}

ComponentHandler::~ComponentHandler() = default;

std::string ComponentHandler::_get_script_dir() const { return get_script_dir(); }

// The fallback folder is returned without checking that it exists, so callers must be ready for a
// missing one.
std::string ComponentHandler::_get_active_desktop_dir() const {
  std::string desktop = expand_user_path("~/Desktop");
  return folder_exists(desktop) ? desktop : expand_user_path("~/Desktops/Desktop1");
}

// A command containing a slash is tested as a path, and a bare name is searched for:
// "/usr/bin/wine" goes to access(), "wine" to find_program().
bool ComponentHandler::_check_command_available(const std::string& command) const {
  if (command.find('/') != std::string::npos) return ::access(command.c_str(), X_OK) == 0;
  return !find_program(command).empty();
}

// A callback in the options replaces the global progress manager entirely; with neither present
// the report is dropped.
void ComponentHandler::_update_progress(const std::string& stage_name, double stage_progress,
                                        double global_progress, const std::string& details) {
  if (options_.progress) {
    options_.progress(stage_name, stage_progress, global_progress, details);
    return;
  }
  if (auto manager = get_global_progress_manager())
    manager->update_progress("wine_install", stage_name, stage_progress, global_progress, details);
}

// Without a sink the change is only logged, so operations still run when nothing displays their
// status.
void ComponentHandler::_update_status(const std::string& component_id, ComponentTag status) {
  auto* sink = options_.status_manager;
  if (!sink) {
    log_warning("_update_status() status_manager отсутствует, статус не обновлен");
    return;
  }
  // While a component shows reinstalling, the inner removal and install keep it.
  if ((status == ComponentTag::removing || status == ComponentTag::installing) &&
      sink->transient_tag(component_id) == ComponentTag::reinstalling)
    return;
  sink->set(component_id, status);
}

// An empty answer means nothing stands in the way and reinstall() may go on; a text is the reason
// it logs before refusing.
std::optional<std::string> ComponentHandler::install_again_obstacle(const std::string&, const Json&) {
  return std::nullopt;
}

// Refusal because of an obstacle leaves both the component and its tag untouched. After that point
// each return sets ok or error, which replaces the reinstalling tag that the inner steps are kept
// from overwriting.
bool ComponentHandler::reinstall(const std::string& component_id, const Json& config) {
  const std::string name = ComponentRecord(config).name(component_id);
  // What could not be put back is not taken away.
  if (auto obstacle = install_again_obstacle(component_id, config)) {
    log_error("[REINSTALL] Переустановка компонента " + name + " невозможна: " + *obstacle);
    return false;
  }
  if (auto* sink = options_.status_manager)
    if (sink->transient_tag(component_id) != ComponentTag::reinstalling)
      _update_status(component_id, ComponentTag::reinstalling);
  // A component that is not installed skips removal and goes straight to installation. A failed
  // removal ends here, so nothing is installed over a half-removed component.
  if (check_status(component_id, config)) {
    log_info("[REINSTALL] Переустановка компонента " + name + ": удаление...");
    if (!uninstall(component_id, config)) {
      log_error("[REINSTALL] Ошибка удаления компонента " + component_id);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  log_info("[REINSTALL] Переустановка компонента " + name + ": установка...");
  const bool ok = install(component_id, config);
  if (ok) {
    log_info("[REINSTALL] Компонент " + name + " переустановлен успешно");
    _update_status(component_id, ComponentTag::ok);
  } else {
    log_error("[REINSTALL] Ошибка переустановки компонента " + component_id);
    _update_status(component_id, ComponentTag::error);
  }
  return ok;
}

// Turns a fixed text into the failure hook of the other overload. With a null text the bare throw
// passes the current exception on to the caller; that works only because the hook is called inside
// the catch block, and it also skips the error tag.
bool ComponentHandler::run_in_frame(const char* class_name, const char* operation, const std::string& component_id,
                                    const char* failure_text, const std::function<std::optional<bool>()>& steps) {
  return run_in_frame(
      class_name, operation, component_id,
      [failure_text](const std::exception& e) {
        if (!failure_text) throw;
        log_error(std::string(failure_text) + ": " + e.what());
      },
      steps);
}

// The steps answer in three ways: true or false is returned as it is, with the status left to the
// steps, while an empty answer or a logged exception sets the error tag and returns false.
bool ComponentHandler::run_in_frame(const char* class_name, const char* operation, const std::string& component_id,
                                    const std::function<void(const std::exception&)>& log_failure,
                                    const std::function<std::optional<bool>()>& steps) {
  auto activity = track_class_activity(class_name, operation);
  try {
    if (auto answer = steps()) return *answer;
  } catch (const std::exception& e) {
    log_failure(e);
  }
  _update_status(component_id, ComponentTag::error);
  return false;
}

// Lets a step log and leave in one statement, "return failed_step(...)"; the empty result is what
// makes run_in_frame set the error tag.
std::optional<bool> ComponentHandler::failed_step(const std::string& line) {
  log_error(line);
  return std::nullopt;
}

// Remembers the outcome in package_manager_busy_, so that a lock refusal can still be recognised
// after the command's code has been returned.
bool ComponentHandler::free_package_locks() {
  package_manager_busy_ = _ensure_package_manager_ready_before_run(options_.package_locks).busy_dpkg.has_value();
  return !package_manager_busy_;
}

// Returns the command's exit code, or PACKAGE_MANAGER_BUSY when the locks did not come free and
// the command was not run. Only a failed dpkg install with allow_retry set goes on to the recovery
// below, and never after a cancel.
int ComponentHandler::_run_process(const std::vector<std::string>& command, const RunCommandOptions& options) {
  const bool package_command = _is_package_manager_command(command);
  // Stopped already: the runner refuses the command, so no lock is waited for.
  const bool stopped_before = get_cancel_operation();
  if (package_command && !stopped_before && !free_package_locks()) return PACKAGE_MANAGER_BUSY;
  if (!runner_) return -1;
  RunOptions run;
  run.process_type = options.process_type;
  run.channels = options.channels;
  run.timeout = options.timeout;
  run.env = options.env;
  const int code = runner_->run_process(command, run);
  // Cancel was clear before the run and is set now, so the command may have been cut off midway
  // and left packages half configured. A command refused from the start changed nothing and needs
  // no such repair.
  if (code == -1 && package_command && !stopped_before && get_cancel_operation())
    leave_dpkg_consistent_after_stop(options_.dpkg_after_stop);
  if (!options.allow_retry || code == 0 || !_is_dpkg_install_command(command) || get_cancel_operation())
    return code;

  const PrintOptions gui{"analysis", "WARNING", true};
  try {
    universal_print("[PKG_RETRY] dpkg -i завершился с кодом " + std::to_string(code) + ". Выполняю recovery и повтор...",
                    gui);
    if (!free_package_locks()) return PACKAGE_MANAGER_BUSY;
    // The recovery goes through this same method, so allow_retry is switched off to keep it from
    // starting a recovery of its own. The environment meant for the install is not handed to it.
    RunCommandOptions fix = options;
    fix.process_type = "fix";
    fix.env.reset();
    fix.allow_retry = false;
    // Only a lock refusal stops the recovery; any other result of the configure run is passed
    // over, and the install is tried again regardless.
    if (_run_process({"dpkg", "--configure", "-a"}, fix) == PACKAGE_MANAGER_BUSY && package_manager_busy())
      return PACKAGE_MANAGER_BUSY;
    // The locks are checked anew because another package manager may have taken them since the
    // configure run ended.
    if (!free_package_locks()) return PACKAGE_MANAGER_BUSY;
    const bool stopped_before_second = get_cancel_operation();
    const int second = runner_->run_process(command, run);
    if (second == -1 && !stopped_before_second && get_cancel_operation())
      leave_dpkg_consistent_after_stop(options_.dpkg_after_stop);
    if (second == 0)
      universal_print("[PKG_RETRY] Повтор dpkg -i завершился успешно", {"analysis", "INFO", true});
    else
      universal_print("[PKG_RETRY] Повтор dpkg -i завершился с кодом " + std::to_string(second),
                      {"analysis", "ERROR", true});
    return second;
  } catch (const std::exception& e) {
    universal_print(std::string("[PKG_RETRY] Ошибка recovery/retry dpkg -i: ") + e.what(), {"analysis", "ERROR", true});
    // If the recovery throws, the caller gets the code of the first attempt.
    return code;
  }
}

// Picks the wineserver by source: "system", "kelmora", an existing folder holding the binary, then
// the search path, and last the Kelmora build. Failures are logged and never reach the caller, so
// a removal or install is not stopped by them.
void ComponentHandler::_terminate_wineserver(const std::string& wine_source, const std::string& wineprefix_path) {
  try {
    std::string server;
    if (wine_source == "system") {
      server = "/usr/bin/wineserver";
    } else if (wine_source == "kelmora") {
      server = get_wine_bin_path("kelmora", "", nullptr, wineprefix_path) + "/wineserver";
    } else if (!wine_source.empty() && folder_exists(wine_source)) {
      server = (fs::path(wine_source) / "wineserver").string();
    } else if (std::string found = find_program("wineserver"); !found.empty()) {
      server = found;
    } else {
      server = get_wine_bin_path("kelmora", "", nullptr, wineprefix) + "/wineserver";
    }
    if (::access(server.c_str(), F_OK) != 0) {
      log_warning("[ComponentHandler] wineserver не найден: " + server);
      return;
    }
    // An empty prefix argument means the handler's own wineprefix.
    const std::string prefix = wineprefix_path.empty() ? wineprefix : expand_user_path(wineprefix_path);

    // A root wineserver -k cannot reach the user's wineserver: the user's
    // prefix is stopped as that user.
    std::vector<std::string> argv = {server, "-k"};
    std::vector<std::string> env = {"WINEPREFIX=" + prefix};
    auto user = get_real_user_account();
    if (user && ::geteuid() == 0 && path_strictly_within(prefix, user->home)) {
      argv = su_command(user->name, "WINEPREFIX=" + shell_quote(prefix) + " " + shell_quote(server) + " -k");
      // The su command line already sets WINEPREFIX itself, quoted for the shell, so the separate
      // environment entry is dropped.
      env.clear();
    }
    std::string error;
    auto code = run_with_limit(argv, env, std::chrono::seconds(10), &error);
    if (!code) {
      log_warning("[ComponentHandler] Ошибка при остановке wineserver: " + error);
      return;
    }
    // Codes 0 and 1 both pass without a warning. The pause that follows applies to any exit code,
    // but not to a time-out or failed start.
    if (*code != 0 && *code != 1)
      log_warning("[ComponentHandler] Ошибка остановки wineserver: код " + std::to_string(*code));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } catch (const std::exception& e) {
    log_warning(std::string("[ComponentHandler] Ошибка при остановке wineserver: ") + e.what());
  }
}

// A leaf is a component that no catalog record names among its dependencies.
bool ComponentHandler::_is_leaf_component(const std::string& component_id) const {
  for (auto it = components_config().begin(); it != components_config().end(); ++it) {
    auto deps = ComponentRecord(it.value()).dependencies();
    if (std::find(deps.begin(), deps.end(), component_id) != deps.end()) return false;
  }
  return true;
}

// For a leaf only the names in own are stopped. Otherwise own is not used: the names come from the
// catalog records of the component and of everything that depends on it, directly or through
// others.
void ComponentHandler::stop_processes_before_removal(const std::string& component_id,
                                                     const std::vector<std::string>& own) {
  std::vector<std::string> processes;
  if (_is_leaf_component(component_id)) {
    processes = own;
    if (!processes.empty()) log_info("Остановка своих процессов (листовой элемент): " + join(processes, ", "));
  } else {
    auto all = _collect_all_processes_for_stop(component_id);
    processes.assign(all.begin(), all.end());
    if (!processes.empty()) log_info("Остановка всех процессов (родитель): " + join(processes, ", "));
  }
  if (!processes.empty()) _stop_processes(processes, 30);
}

// Walks the dependency lists backwards, from a component to those that need it. If B depends on A
// and C on B, starting at A queues B, then C, and the result joins the process names of all three;
// the set drops duplicates.
std::set<std::string> ComponentHandler::_collect_all_processes_for_stop(const std::string& component_id) const {
  std::set<std::string> names;
  std::set<std::string> visited;
  std::vector<std::string> pending = {component_id};
  while (!pending.empty()) {
    std::string id = pending.back();
    pending.pop_back();
    if (!visited.insert(id).second) continue;  // each id once, so cycles end
    // An id without a record adds no names, but its dependents are still searched for.
    if (const Json* record = find_component(id))
      for (auto& name : ComponentRecord(*record).processes_to_stop()) names.insert(name);
    for (auto it = components_config().begin(); it != components_config().end(); ++it) {
      auto deps = ComponentRecord(it.value()).dependencies();
      if (std::find(deps.begin(), deps.end(), id) != deps.end()) pending.push_back(it.key());
    }
  }
  return names;
}

bool ComponentHandler::_is_safe_to_remove_dir(const std::string& dir_path) const {
  // The qvt:: prefix is needed: inside the class the member of the same name hides the free
  // function, and the two-argument call would not compile.
  return qvt::_is_safe_to_remove_dir(dir_path, home_);
}

}  // namespace qvt
