/*
 * Gives the installer's requests their common ground: finding the record and handler of an id,
 * testing whether it is installed, keeping ordered results, and reaching progress, status and the
 * window. An id can belong to an application instance or to the catalog, and the lookups differ in
 * which they ask first. Outside operations go through the seams, which the constructor fills with
 * real ones where the caller left them empty. Progress manager, status manager and window may each
 * be absent, and the helpers here test for that before using them.
 */
#include "managers/installer/component_installer.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/constants.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "handlers/component_handler.h"
#include "handlers/wine/wine_application_handler.h"
#include "handlers/wine/wine_processes.h"
#include "managers/installer/install_system_checks.h"
#include "core/platform/paths.h"
#include "utils/components/component_utils.h"

namespace qvt {

// Replacing a handler keeps its place in the table, so registering the first category again does
// not change which entry first() returns.
void ComponentHandlerTable::add(const std::string& category, std::shared_ptr<ComponentHandler> handler) {
  for (auto& entry : entries_)
    if (entry.first == category) {
      entry.second = std::move(handler);
      return;
    }
  entries_.emplace_back(category, std::move(handler));
}

// The pointer is borrowed: the table shares ownership of the handler, and replacing the entry
// through add() may destroy it.
ComponentHandler* ComponentHandlerTable::find(const std::string& category) const {
  for (const auto& entry : entries_)
    if (entry.first == category) return entry.second.get();
  return nullptr;
}

const InstallResultWords& install_result_words(InstallResult result) {
  // Rows are picked by the enum's numeric value, so they must follow the order of InstallResult:
  // `failed` is 2 and gives "FAIL". Static storage keeps the returned reference valid after the
  // call.
  static constexpr InstallResultWords words[] = {
      {"ok", "OK", ""}, {"skipped", "SKIP", "пропущено"}, {"failed", "FAIL", "ошибка"}, {"cancelled", "CANCEL", ""}};
  return words[static_cast<size_t>(result)];
}

// The whole value is replaced, so a second call without a reason drops the earlier one: failed
// with "x", then ok, leaves ok and no reason.
void ComponentResults::set(const std::string& id, InstallResult status, std::optional<std::string> reason) {
  for (auto& entry : entries_)
    if (entry.first == id) {
      entry.second = {status, std::move(reason)};
      return;
    }
  entries_.push_back({id, {status, std::move(reason)}});
}

// The pointer leads into the vector; a later set() that adds an id may move the entries and leave
// it dangling.
const ComponentResult* ComponentResults::find(const std::string& id) const {
  for (const auto& entry : entries_)
    if (entry.first == id) return &entry.second;
  return nullptr;
}

bool ComponentResults::any(InstallResult status) const {
  return std::any_of(entries_.begin(), entries_.end(), [status](const auto& entry) { return entry.second.status == status; });
}

bool ComponentInstaller::requires_repos(const std::string& component_id) {
  const Json* record = find_component(component_id);
  return !record || ComponentRecord(*record).requires_repos_truthy();
}

namespace {

// Members filled here can be called without a test. The others may still be empty and need one at
// the point of use, as report_progress() does.
InstallerSeams with_defaults(InstallerSeams seams) {
  if (!seams.sleep)
    seams.sleep = [](std::chrono::duration<double> pause) {
      // The cast truncates to whole microseconds: 0.2 s becomes 200000, and anything under one
      // microsecond becomes zero.
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(pause));
    };
  if (!seams.now) seams.now = [] { return std::chrono::steady_clock::now(); };
  if (!seams.script_dir) seams.script_dir = [] { return _get_start_dir(); };
  if (!seams.kelmora_dir) seams.kelmora_dir = [] { return get_kelmora_dir(); };
  if (!seams.catalog_installed_test)
    seams.catalog_installed_test = [](const std::string& id) { return qvt::check_component_status(id); };
  if (!seams.wait_for_all_processes_terminated)
    seams.wait_for_all_processes_terminated = [](double max_wait) { return _wait_for_all_processes_terminated(max_wait); };
  if (!seams.ensure_no_conflicting_processes)
    seams.ensure_no_conflicting_processes = [](double max_wait) { return _ensure_no_conflicting_processes(max_wait); };
  if (!seams.terminate_wineserver)
    seams.terminate_wineserver = [](ComponentHandler& handler, const std::string& source, const std::string& prefix) {
      handler._terminate_wineserver(source, prefix);
    };
  return seams;
}

}  // namespace

// The marker's settings are read from `seams_`, not from the parameter, which has been moved from
// by then. This relies on `seams_` being declared before `system_update_marker_` in the class,
// because members are initialised in declaration order.
ComponentInstaller::ComponentInstaller(ComponentHandlerTable component_handlers_,
                                       std::shared_ptr<ComponentStatusManager> status_manager_,
                                       std::shared_ptr<UniversalProgressManager> progress_manager_,
                                       UniversalProcessRunner* universal_runner_,
                                       std::shared_ptr<DualStreamLogger> dual_logger_, InstallerSeams seams)
    : component_handlers(std::move(component_handlers_)),
      status_manager(std::move(status_manager_)),
      progress_manager(std::move(progress_manager_)),
      universal_runner(universal_runner_),
      dual_logger(std::move(dual_logger_)),
      dependency_graph(std::make_unique<DependencyGraph>(components_config())),
      seams_(with_defaults(std::move(seams))),
      system_update_marker_(SystemUpdateMarkerSettings{seams_.settings_path, seams_.current_platform, {}}),
      offline_state_(std::make_shared<OfflineRepoPrepareState>()) {}

// Defined here because the header only forward-declares SystemChecksUpdater, and deleting it
// through unique_ptr needs the complete type.
ComponentInstaller::~ComponentInstaller() = default;

// ---- lookups ----

bool ComponentInstaller::check_component_status(const std::string& component_id) {
  if (auto instance = wine_app_manager.get_instance_config(component_id)) {
    std::optional<std::string> prefix;
    std::string path = ComponentRecord(*instance).wineprefix_path();
    // A record without a prefix path passes no prefix at all, rather than an expanded empty
    // string.
    if (!path.empty()) prefix = expand_user_path(path);
    return check_record_paths(component_id, *instance, prefix);
  }
  return seams_.catalog_installed_test(component_id);
}

// An instance hides a catalog record with the same id. The result is a copy, so changing it leaves
// the catalog untouched.
std::optional<Json> ComponentInstaller::_get_component_config(const std::string& component_id) const {
  if (auto instance = wine_app_manager.get_instance_config(component_id)) return instance;
  if (const Json* record = find_component(component_id)) return *record;
  return std::nullopt;
}

std::string ComponentInstaller::_get_script_dir() const { return seams_.script_dir(); }

std::string ComponentInstaller::_get_kelmora_dir() const {
  return (std::filesystem::path(_get_script_dir()) / KELMORA_DIR_NAME).string();
}

// The catalog category is asked first here, unlike in _get_component_config. A category with no
// registered handler gives null at once, without trying the instances.
ComponentHandler* ComponentInstaller::_get_handler_for_component(const std::string& component_id) const {
  const Json* record = find_component(component_id);
  if (record) {
    std::string category = ComponentRecord(*record).category();
    if (!category.empty()) return component_handlers.find(category);
  }
  if (wine_app_manager.get_instance_config(component_id)) return component_handlers.find("wine_application");
  if (record && ComponentRecord(*record).is_template()) {
    log_warning("Предупреждение: попытка установить шаблон " + component_id + " напрямую");
    return nullptr;
  }
  return nullptr;
}

ComponentHandler* ComponentInstaller::_get_any_handler() const { return component_handlers.first(); }

// A leaf is an id that no catalog record lists as a dependency. If B depends on A, A is not a
// leaf; an id unknown to the catalog counts as one.
bool ComponentInstaller::_is_leaf_component(const std::string& component_id) const {
  for (const auto& [id, record] : components_config().items()) {
    auto deps = ComponentRecord(record).dependencies();
    if (std::find(deps.begin(), deps.end(), component_id) != deps.end()) return false;
  }
  return true;
}

// Narrower than a leaf: the id must be in the catalog, not be an instance, and have a dependency
// of its own. A record with neither dependants nor dependencies is a leaf but fails here.
bool ComponentInstaller::_is_leaf_child_component(const std::string& component_id) const {
  const Json* record = find_component(component_id);
  if (!record || wine_app_manager.get_instance_config(component_id)) return false;
  return _is_leaf_component(component_id) && !ComponentRecord(*record).dependencies().empty();
}

// ---- helpers ----

SystemChecksUpdater* ComponentInstaller::checks_updater() {
  if (seams_.system_checks_updater) return seams_.system_checks_updater;
  if (!system_updater) return nullptr;
  // The view is bound to one updater, so it is rebuilt when `system_updater` points elsewhere;
  // pointers returned earlier are then invalid.
  if (!own_checks_updater_ || own_checks_updater_target_ != system_updater) {
    own_checks_updater_ = std::make_unique<SystemUpdaterChecks>(*system_updater);
    own_checks_updater_target_ = system_updater;
  }
  return own_checks_updater_.get();
}

// Null both without a GUI instance and when that instance does not implement InstallerGuiHost, so
// callers must test it.
InstallerGuiHost* ComponentInstaller::gui_host() const { return dynamic_cast<InstallerGuiHost*>(get_gui_instance()); }

void ComponentInstaller::sleep_for(double seconds) const {
  if (seconds > 0) seams_.sleep(std::chrono::duration<double>(seconds));
}

// An injected report replaces the progress manager instead of adding to it. Standard exceptions
// end in the debug log, so a failed report does not break off the operation.
void ComponentInstaller::report_progress(const std::string& process_type, const std::string& stage,
                                         double stage_progress, double global_progress,
                                         const std::string& details) const {
  try {
    if (seams_.report_progress)
      seams_.report_progress(process_type, stage, stage_progress, global_progress, details);
    else if (progress_manager)
      progress_manager->update_progress(process_type, stage, stage_progress, global_progress, details);
  } catch (const std::exception& e) {
    log_debug(std::string("Ошибка обновления прогресса: ") + e.what());
  }
}

// False covers both a wait that returned false and one that threw; the caller cannot tell them
// apart.
bool ComponentInstaller::process_wait(double max_wait) const {
  try {
    return seams_.wait_for_all_processes_terminated(max_wait);
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка ожидания завершения процессов wine: ") + e.what());
    return false;
  }
}

void ComponentInstaller::set_status(const std::string& component_id, ComponentTag tag) const {
  if (status_manager) status_manager->update_component_status(component_id, tag);
}

// Without a manager, or when the query throws a standard exception, the answer is `none`, so
// `none` does not prove that a status was read.
ComponentTag ComponentInstaller::status_tag(const std::string& component_id) const {
  if (!status_manager) return ComponentTag::none;
  auto record = _get_component_config(component_id);
  std::string name = record ? ComponentRecord(*record).name(component_id) : component_id;
  try {
    return status_manager->get_component_status(component_id, name).tag;
  } catch (const std::exception&) {
    return ComponentTag::none;
  }
}

std::string ComponentInstaller::component_name(const std::string& component_id) const {
  auto record = _get_component_config(component_id);
  if (!record) return component_id;
  // An empty name is treated like a missing record: both give the id.
  std::string name = ComponentRecord(*record).name("");
  return name.empty() ? component_id : name;
}

void ComponentInstaller::_set_component_checkbox(const std::string& component_id, bool checked) {
  InstallerGuiHost* host = gui_host();
  if (!host) return;
  try {
    // The id is captured by value because the posted call may run after this function has
    // returned; the host is a raw pointer and must still exist then. The inner catch covers that
    // later run, which the outer one, guarding only the posting, would not reach.
    host->post_to_ui([host, component_id, checked] {
      try {
        host->apply_component_checkbox(component_id, checked);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace qvt
