// What install and reinstall do before their first member runs: the
// operation context, the archive prefetch from the Dunvale kit, the offline
// repository preparation and its wait, the Kelmora folder, the conflicting
// apt/dpkg processes and the full-prefix overlay of a Wine prefix.
#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/transfer/network_status.h"
#include "handlers/component_handler.h"
#include "handlers/wine/wine_application_handler.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/install_system_checks.h"
#include "managers/system_updater.h"
#include "repos/offline_repo_deploy.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_roles.h"
#include "utils/kits/monolith/monolith_extract.h"

namespace fs = std::filesystem;

namespace qvt {

namespace {


// Uses the error_code overloads, so a missing path or denied access yields false instead of an
// exception. A zero-length file also counts as absent, which keeps an empty leftover from being
// taken for a ready archive.
bool prepared_file_present(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

// ---- operation context ----

OperationContext ComponentInstaller::_build_operation_context(const std::string& operation_type,
                                                              const std::vector<std::string>& component_ids) {
  // Builds the facts that planning and the installation steps share: the chains, their members
  // without duplicates, and the flags drawn from those members. Everything after the chain lookup
  // depends on resolved_components being filled first.
  OperationContext context;
  // Normalised because the comparisons below are exact: " Reinstall " becomes "reinstall" and
  // picks the reinstall chains, while any other value falls through to the install chains.
  context.operation_type = to_lower_ascii(trim(operation_type));
  context.selected_ids.insert(component_ids.begin(), component_ids.end());
  StatusChecker checker = [this](const std::string& id) { return check_component_status(id); };
  context.chain_dicts = context.operation_type == "reinstall"
                            ? dependency_graph->get_reinstall_chains(component_ids, checker)
                            : dependency_graph->get_install_chains(component_ids, checker);
  for (const auto& chain : context.chain_dicts) {
    context.chains.push_back(chain.all);
    // The set detects repeats and the vector keeps first-seen order. Chains {A, B} and {A, C} give
    // A, B, C, so a shared dependency is listed once and stays ahead of the members that followed
    // it.
    for (const auto& member : chain.all)
      if (context.all_components_in_chains.insert(member).second) context.resolved_components.push_back(member);
    if (context.operation_type == "install")
      log_info("[INSTALL] Цепочка для " + chain.root + ": " + std::to_string(chain.all.size()) +
               " компонентов, выбрано: " + std::to_string(chain.selected.size()));
  }
  // Section headers stay in resolved_components but are kept out of the installable list, so they
  // affect neither the skip flag nor the repository flag below.
  for (const auto& id : context.resolved_components)
    if (!dependency_graph->_is_section_header(id)) context.installable_components.push_back(id);
  // Starts false for an empty list, so an operation with nothing installable does not skip the
  // system checks. Otherwise the checks are skipped only by agreement: one member without a record
  // or without the flag turns this false.
  bool all_skip = !context.installable_components.empty();
  for (const auto& id : context.installable_components) {
    const Json* record = find_component(id);
    if (!record || !ComponentRecord(*record).skip_system_checks_truthy()) all_skip = false;
    // One member is enough to need repositories. The loop has no early exit because all_skip and
    // need_repos are gathered together and a later member can still change either.
    if (requires_repos(id)) context.need_repos = true;
  }
  context.skip_system_checks = all_skip;
  context.full_prefix_enabled = _is_full_prefix_overlay_enabled();
  return context;
}

// ---- prefetch ----

std::set<std::string> ComponentInstaller::_resolve_prefix_prefetch_exclusions(const OperationContext& context) {
  // Collects the members whose own archives need not be prefetched because a full prefix archive
  // is already on disk. With the overlay option off the set is empty and planning considers every
  // resolved member.
  std::set<std::string> excluded;
  if (!context.full_prefix_enabled) return excluded;
  try {
    const auto& members = context.all_components_in_chains;
    for (const auto& id : context.resolved_components) {
      auto record = get_component_data(id);
      if (!record || ComponentRecord(*record).category() != "wine_environment") continue;
      std::string archive_id = _resolve_full_prefix_archive_id(*record);
      // The archive must be present now, not merely named in the record. Without this test the
      // members would lose their prefetch while there was no image to replace it.
      if (archive_id.empty() || !_is_full_prefix_archive_locally_ready(archive_id)) continue;
      excluded.insert(id);
      // The graph can return relatives outside this operation, so both loops keep only those found
      // in the operation's chains. This also keeps the count logged by the planner limited to its
      // members.
      for (const auto& child : dependency_graph->get_all_children(id))
        if (members.count(child)) excluded.insert(child);
      for (const auto& parent : dependency_graph->get_all_parents(id))
        if (members.count(parent)) excluded.insert(parent);
    }
  } catch (const std::exception& e) {
    log_debug(std::string("[PREFIX_ARCHIVE] Ошибка определения исключений prefetch: ") + e.what());
    // Drops even the exclusions found so far. The cost of a failure is then extra extraction, not
    // a member left without its archive.
    return {};
  }
  return excluded;
}

// Returns either both values or neither, so a caller never gets an archive id without a place to
// put it. A component with no archive id or no remote source object has nothing to prefetch.
std::pair<std::optional<std::string>, std::optional<std::string>>
ComponentInstaller::_resolve_component_archive_destination(const std::string& component_id) const {
  auto record = get_component_data(component_id);
  if (!record) return {};
  const ComponentRecord component(*record);
  std::string archive_id = trim(component.archive_id());
  if (archive_id.empty() || !component.remote_source_is_object()) return {};
  const RemoteSourceRecord remote = component.remote_source();

  // The names are tried from the most specific to the most general, and the first that is not
  // blank wins. With only source_dir "foo" set, the name becomes "foo.tar.gz" and the folder
  // "foo", giving foo/foo.tar.gz under the Kelmora folder.
  std::string name = trim(component.winetricks_archive_name());
  if (name.empty()) name = trim(component.archive_name());
  if (name.empty()) name = trim(remote.file_name());
  std::string source_dir = trim(component.source_dir());
  if (name.empty() && !source_dir.empty()) name = source_dir + ".tar.gz";
  std::string folder = trim(component.archive_group());
  if (folder.empty()) folder = source_dir;

  std::string destination;
  // Folder and name are both required here; if either is blank, the remote record's local path is
  // the fallback.
  if (!folder.empty() && !name.empty()) {
    destination = (fs::path(seams_.kelmora_dir()) / folder / name).string();
  } else {
    // An absolute local path is used unchanged, and a relative one is placed under the Kelmora
    // folder. If this is blank too, the destination stays empty and the component is left out of
    // the plan.
    std::string local_path = trim(remote.local_path());
    if (!local_path.empty())
      destination = fs::path(local_path).is_absolute() ? local_path
                                                        : (fs::path(seams_.kelmora_dir()) / local_path).string();
  }
  if (destination.empty()) return {};
  return {archive_id, destination};
}

PrefetchPlan ComponentInstaller::_plan_operation_archives(const OperationContext& context) {
  PrefetchPlan plan;
  // The first destination registered for an archive id wins, and aid_order records each id once in
  // the order it was planned. Two components sharing an archive therefore cause one extraction, to
  // the first one's path.
  auto add = [&plan](const std::string& archive_id, const std::string& destination) {
    if (plan.aid_to_dest.emplace(archive_id, destination).second) plan.aid_order.push_back(archive_id);
  };
  plan.excluded_components = _resolve_prefix_prefetch_exclusions(context);
  for (const auto& id : context.resolved_components) {
    if (plan.excluded_components.count(id)) continue;
    // The try block is inside the loop so that a faulty record loses only its own archive and
    // planning goes on with the next member.
    try {
      auto [archive_id, destination] = _resolve_component_archive_destination(id);
      if (archive_id && destination) add(*archive_id, *destination);
    } catch (const std::exception& e) {
      log_warning("[MONOLITH_MATERIALIZE] Не удалось определить место архива " + id + ": " + e.what());
    }
  }
  bool network = seams_.network_available ? seams_.network_available() : network_available();
  // A missing network matters only when some member needs repositories; an operation without such
  // members does not pull in the offline update archive.
  plan.offline_required = context.need_repos && !network;

  // Must come before any start of the preparation thread. The state's started flag lets the thread
  // run once, so a state kept from an earlier operation would block this one.
  _reset_offline_repo_prepare_state();

  if (plan.offline_required) {
    try {
      std::string archive_id = get_offline_system_update_archive_id();
      plan.offline_update_archive_id = archive_id;
      ArchivePath path = resolve_archive_catalog_path(archive_id);
      if (path.path) {
        add(archive_id, *path.path);
        // Set and published before the thread can start, because the later wait returns at once
        // when the state it reads is not marked as required.
        offline_repo_prepare_state()->required.store(true);
        publish_offline_state();
        // An archive already on disk lets preparation run in parallel with the prefetch. Otherwise
        // the start is left to the extraction callback in _execute_operation_prefetch.
        if (prepared_file_present(*path.path)) _start_offline_repo_prepare_thread();
      } else {
        gui_warning("[WARNING] Не удалось определить путь офлайн-архива обновления (" + archive_id +
                    "): " + path.error.value_or(""));
      }
    } catch (const std::exception& e) {
      log_warning(std::string("[WARNING] Ошибка подготовки офлайн-архива обновления: ") + e.what());
    }
  }
  if (context.full_prefix_enabled && !plan.excluded_components.empty())
    gui_info("[PREFIX_ARCHIVE] Prefetch из монолита пропущен для " + std::to_string(plan.excluded_components.size()) +
             " компонентов (покрываются локальным полным префиксом)");
  if (!plan.aid_to_dest.empty())
    log_info("[MONOLITH_MATERIALIZE] План prefetch для " +
             (context.operation_type.empty() ? std::string("operation") : context.operation_type) + ": " +
             std::to_string(plan.aid_to_dest.size()) + " архивов");
  return plan;
}

std::map<std::string, bool> ComponentInstaller::_execute_operation_prefetch(const PrefetchPlan& plan) {
  if (plan.aid_to_dest.empty()) return {};
  // Holds the plan by reference, so it is valid only while this call runs. It starts repository
  // preparation as soon as the update archive is out, without waiting for the remaining archives,
  // and swallows errors so that they cannot break the extraction.
  auto on_extracted = [this, &plan](const std::string& archive_id, const std::string&) {
    try {
      if (plan.offline_required && plan.offline_update_archive_id && archive_id == *plan.offline_update_archive_id)
        _start_offline_repo_prepare_thread();
    } catch (...) {
    }
  };
  // Prefetch is a preparation step, so a failure is logged and returned as an empty map, the same
  // result as for an empty plan.
  try {
    GuiInstance* app = _get_gui_app_for_archive_updates();
    if (seams_.materialize_archives) return seams_.materialize_archives(plan.aid_to_dest, on_extracted, app);
    return materialize_archives_from_monolith_to_paths(plan.aid_to_dest, {}, on_extracted, app);
  } catch (const std::exception& e) {
    log_warning(std::string("[WARNING] Предподготовка архивов из монолита: ") + e.what());
    return {};
  }
}

// ---- offline repository preparation ----

std::shared_ptr<OfflineRepoPrepareState> ComponentInstaller::offline_repo_prepare_state() const {
  // The lock covers the pointer, not the fields behind it. The returned copy keeps the state alive
  // even if a reset replaces the member immediately afterwards.
  std::lock_guard lock(offline_mutex_);
  return offline_state_;
}

void ComponentInstaller::publish_offline_state() {
  // The cast gives null both for a missing GUI and for one without the host interface; in either
  // case there is nobody to publish to.
  InstallerGuiHost* host = dynamic_cast<InstallerGuiHost*>(_get_gui_app_for_archive_updates());
  if (!host) return;
  try {
    host->set_offline_repo_prepare_state(offline_repo_prepare_state());
  } catch (...) {
  }
}

void ComponentInstaller::_reset_offline_repo_prepare_state() {
  {
    // The inner block releases the mutex before publishing, since publish_offline_state takes it
    // again through offline_repo_prepare_state.
    std::lock_guard lock(offline_mutex_);
    // A new object is made instead of clearing the old one. A worker still running from an earlier
    // operation holds its own pointer and finishes into the old state, so it cannot mark this
    // operation as prepared.
    offline_state_ = std::make_shared<OfflineRepoPrepareState>();
  }
  publish_offline_state();
}

void ComponentInstaller::_start_offline_repo_prepare_thread() {
  auto state = offline_repo_prepare_state();
  // The atomic exchange lets only one caller through: planning and the extraction callback may
  // both ask for a start, and the second sees true and leaves.
  if (state->started.exchange(true)) return;
  publish_offline_state();
  // The worker gets copies of the function and the state pointer, not the installer itself, so it
  // does not depend on how long this object lives.
  auto prepare = seams_.ensure_offline_repo_ready;
  bool started = start_daemon_thread("OfflineRepoPrepareThread", [state, prepare] {
    bool ok = false;
    try {
      ok = (prepare ? prepare() : ensure_offline_repo_ready()).first;
    } catch (const std::exception& e) {
      universal_print(std::string("[OFFLINE] Ошибка подготовки офлайн-репозитория: ") + e.what(),
                      {"analysis", "ERROR", true});
    }
    // The result is stored before the event is set, so whoever wakes on the event reads the final
    // value and not the initial one.
    state->ok.store(ok ? 1 : 0);
    state->event->set();
  });
  if (!started) {
    // No thread: the preparation counts as ended without success, so the wait
    // does not stand for the whole limit; readiness prepares it later itself.
    state->ok.store(0);
    state->event->set();
  }
}

void ComponentInstaller::_wait_for_offline_repo_prepare() {
  try {
    // This wait reaches the state through the updater's GUI, so it sees what was last published
    // there. Without such a host it returns immediately.
    SystemChecksUpdater* updater = checks_updater();
    GuiInstance* app = updater ? updater->gui_instance() : nullptr;
    auto* host = dynamic_cast<InstallerGuiHost*>(app);
    if (!host) return;
    auto state = host->offline_repo_prepare_state();
    // A required preparation that never started, for instance because its archive was not
    // extracted, will not set the event. Waiting for it would use up the whole limit, so it is
    // passed over like a finished one.
    if (!state || !state->required.load() || !state->started.load() || state->event->is_set()) return;
    gui_info("Ожидание подготовки офлайн-репозитория...");
    // The limit is a fractional number of seconds and has to be cast to the clock's whole ticks.
    // With nanosecond ticks, 1.5 becomes 1,500,000,000.
    auto deadline = seams_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(seams_.offline_wait_limit_seconds));
    while (!state->event->is_set()) {
      // Cancellation is tested before the deadline on each pass. Waiting in short steps instead of
      // one long wait is what lets a cancel request take effect well before the limit.
      if (get_cancel_operation()) return;
      if (seams_.now() >= deadline) {
        gui_warning("[WARNING] Таймаут ожидания подготовки офлайн-репозитория, продолжаю");
        return;
      }
      state->event->wait_for(seams_.offline_wait_step_seconds);
    }
  } catch (...) {
  }
}

GuiInstance* ComponentInstaller::_get_gui_app_for_archive_updates() const {
  // The installer's own GUI comes first, then the updater's, then the global one. The result may
  // still be null, so callers must allow for that.
  if (gui_instance) return gui_instance;
  if (system_updater && system_updater->gui_instance()) return system_updater->gui_instance();
  return get_gui_instance();
}

void ComponentInstaller::_ensure_kelmora_dir() {
  try {
    // Permissions are adjusted only for a folder created here; an existing one keeps its own. A
    // failure is logged and the operation goes on.
    std::string dir = seams_.kelmora_dir();
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      fix_permissions(dir, true);
    }
  } catch (const std::exception& e) {
    log_warning(std::string("[WARNING] Не удалось создать папку Kelmora: ") + e.what());
  }
}

// ---- conflicting processes ----

std::vector<InstallationProcessInfo> ComponentInstaller::_detect_conflicting_installation_processes() {
  // An empty list means no conflicts, no host to ask, or a failed query. The precheck treats all
  // three alike and lets the operation continue.
  InstallerGuiHost* host = gui_host();
  if (!host) return {};
  try {
    return host->running_installation_processes();
  } catch (const std::exception& e) {
    log_warning(std::string("[WARNING] Не удалось проверить конфликтующие процессы: ") + e.what());
    return {};
  }
}

ConflictDialogAnswer ComponentInstaller::_ask_user_kill_conflicting_processes(
    const std::vector<InstallationProcessInfo>& processes) {
  InstallerGuiHost* host = gui_host();
  // With no dialog root the question cannot be shown, so a fixed answer is returned without going
  // through the UI thread.
  if (!host || !host->has_dialog_root()) return {true, false};
  // The answer lives apart from this call: after a time-out the window stays
  // open and a later click writes here unread.
  auto answer = std::make_shared<ConflictDialogAnswer>();
  try {
    // The process list is captured by value because the callback may still be running after a
    // time-out, when the caller's list may be gone. The inner catch keeps dialog errors from
    // escaping into the UI thread.
    host->run_on_ui_thread(
        [host, processes, answer] {
          try {
            *answer = host->show_conflicting_processes_dialog(processes);
          } catch (const std::exception& e) {
            log_warning(std::string("[WARNING] Ошибка показа диалога конфликтующих процессов: ") + e.what());
            *answer = {};
          }
        },
        seams_.dialog_timeout_seconds);
  } catch (const std::exception& e) {
    log_warning(std::string("[PRECHECK] Нет ответа диалога конфликтующих процессов: ") + e.what());
    return {};
  }
  return *answer;
}

// Returns false only when the user declines. Failing to end the processes is reported but does not
// stop the operation.
bool ComponentInstaller::_precheck_and_handle_conflicting_processes() {
  auto processes = _detect_conflicting_installation_processes();
  if (processes.empty()) return true;
  std::vector<std::string> pids;
  // A process without a known pid still appears in the warning, as in "120, ?, 345", so the number
  // of entries matches the number of processes found.
  for (const auto& p : processes) pids.push_back(p.pid ? std::to_string(*p.pid) : "?");
  gui_warning("[PRECHECK] Обнаружены конфликтующие процессы установки: " + join(pids, ", "));

  bool confirmed = true;
  // The session flag suppresses the question, not the action: confirmed stays true and the
  // processes found are still ended below.
  if (!_skip_pkg_process_warning_this_session) {
    ConflictDialogAnswer answer = _ask_user_kill_conflicting_processes(processes);
    if (answer.dont_ask) _skip_pkg_process_warning_this_session = true;
    confirmed = answer.confirmed;
  }
  if (!confirmed) {
    gui_warning("[PRECHECK] Установка отменена пользователем: обнаружены конфликтующие процессы");
    return false;
  }
  InstallerGuiHost* host = gui_host();
  try {
    if (host) {
      int killed = host->kill_installation_processes(processes);
      gui_info("[PRECHECK] Завершено конфликтующих процессов: " + std::to_string(killed));
    }
  } catch (const std::exception& e) {
    gui_warning(std::string("[WARNING] Не удалось завершить конфликтующие процессы: ") + e.what());
  }
  return true;
}

// ---- full-prefix overlay ----

bool ComponentInstaller::_is_full_prefix_overlay_enabled() {
  // A live GUI option takes precedence over the saved setting. If the GUI has no such option or
  // reading it fails, the stored value decides, and with neither available the overlay is off.
  if (InstallerGuiHost* host = gui_host()) {
    try {
      if (host->has_full_prefix_var()) {
        // Held by a shared pointer because the callback may run after the wait has timed out and
        // this function has returned; a reference to a local would then dangle.
        auto value = std::make_shared<bool>(false);
        host->run_on_ui_thread([host, value] { *value = host->full_prefix_var_value(); }, seams_.dialog_timeout_seconds);
        return *value;
      }
    } catch (const std::exception& e) {
      log_debug(std::string("[PREFIX_ARCHIVE] Не удалось прочитать опцию полного префикса: ") + e.what());
    }
  }
  try {
    Json settings = load_setting("download_settings", Json::object(), seams_.settings_path);
    if (const Json* flag = json_field(settings, "full_prefix_overlay")) return json_truthy(*flag);
  } catch (...) {
  }
  return false;
}

std::optional<bool> ComponentInstaller::read_check_disk_space_option() {
  // An empty optional means that no such option exists, which callers can tell apart from an
  // option that is switched on or off.
  if (!check_disk_space_var) return std::nullopt;
  try {
    if (InstallerGuiHost* host = gui_host()) {
      auto value = std::make_shared<bool>(true);
      // The reader is copied so that a late callback on the UI thread does not touch the
      // installer's member. Without a host there is no UI thread to go through, and the reader is
      // called directly.
      auto reader = check_disk_space_var;
      host->run_on_ui_thread([reader, value] { *value = reader(); }, seams_.dialog_timeout_seconds);
      return *value;
    }
    return check_disk_space_var();
  } catch (const std::exception& e) {
    log_debug(std::string("Не удалось прочитать опцию проверки места: ") + e.what());
    // An unreadable option counts as on, so a GUI failure does not silently drop the disk space
    // check.
    return true;
  }
}

std::string ComponentInstaller::_resolve_full_prefix_archive_id(const Json& record) {
  if (!record.is_object()) return "";
  return trim(ComponentRecord(record).full_prefix_archive_id());
}

bool ComponentInstaller::_is_full_prefix_archive_locally_ready(const std::string& archive_id) const {
  // A blank id is rejected before the catalogue is consulted. After that, an unresolved path, an
  // empty file and an exception all mean not ready, so callers need no error handling of their
  // own.
  if (trim(archive_id).empty()) return false;
  try {
    ArchivePath path = resolve_catalog_archive_full_path(trim(archive_id));
    return path.path && prepared_file_present(*path.path);
  } catch (...) {
    return false;
  }
}

std::map<std::string, std::string> ComponentInstaller::_build_full_prefix_descendant_map(
    const std::vector<std::string>& chain) {
  // A prefix image covers what was installed into that prefix: every member
  // that descends from it, also when the prefix itself depends on a Wine
  // build (the chain's root is then the build, not the prefix).
  std::set<std::string> prefixes;
  // The first pass gathers only prefixes that name a full archive; one without an archive id has
  // no image and can cover nothing.
  for (const auto& id : chain) {
    auto record = _get_component_config(id);
    if (record && ComponentRecord(*record).category() == "wine_environment" &&
        !_resolve_full_prefix_archive_id(*record).empty())
      prefixes.insert(id);
  }
  std::map<std::string, std::string> map;
  if (prefixes.empty() || !dependency_graph) return map;
  for (const auto& member : chain) {
    // An image prefix is not mapped to another one, even when it descends from it, so keys and
    // covering prefixes stay separate.
    if (prefixes.count(member)) continue;
    try {
      // Ancestors come root first, so the last image prefix is the nearest.
      const auto ancestors = dependency_graph->get_all_parents(member);
      // Walking backwards finds the nearest prefix: for ancestors [build, prefix1, prefix2], with
      // both prefixes having images, the member maps to prefix2. A member with no such ancestor,
      // or whose lookup throws, gets no entry.
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
        if (prefixes.count(*it)) {
          map[member] = *it;
          break;
        }
    } catch (...) {
    }
  }
  return map;
}

// Tries to lay a ready archive over the prefix in place of the ordinary installation. Each
// obstacle, from a disabled option to a failed copy, returns false, which tells the caller to
// install the usual way, so none of them is fatal.
bool ComponentInstaller::_try_apply_full_prefix_overlay(const std::string& component_id, const Json& record,
                                                        const std::optional<ProgressRange>& progress_range) {
  if (!_is_full_prefix_overlay_enabled() || ComponentRecord(record).category() != "wine_environment") return false;
  std::string archive_id = _resolve_full_prefix_archive_id(record);
  if (archive_id.empty()) {
    gui_warning("[PREFIX_ARCHIVE] Для " + component_id +
                " не задан full_prefix_archive_id (полный префикс отключен для компонента)");
    return false;
  }
  ArchivePath path;
  // An exception is folded into path.error so that a thrown failure and a returned one share the
  // warning below.
  try {
    path = resolve_catalog_archive_full_path(archive_id);
  } catch (const std::exception& e) {
    path.error = e.what();
  }
  if (!path.path) {
    std::string error = path.error.value_or("");
    gui_warning("[PREFIX_ARCHIVE] " + archive_id + ": не удалось определить локальный путь архива: " +
                (error.empty() ? std::string("неизвестная ошибка") : error));
    return false;
  }
  // Only a local archive is used; nothing is fetched at this point. Its absence is an ordinary
  // case and is therefore reported as information, not as a warning.
  if (!prepared_file_present(*path.path)) {
    gui_info("[PREFIX_ARCHIVE] " + archive_id + ": локальный архив отсутствует, продолжаю обычную установку");
    return false;
  }
  ComponentHandler* handler = component_handlers.find("wine_application");
  auto* app_handler = dynamic_cast<WineApplicationHandler*>(handler);
  // The replaceable copy function can stand in for the Wine application handler's own method, but
  // a registered handler is needed either way because it is passed to that function by reference.
  if (!handler || (!seams_.copy_from_archive_fast && !app_handler)) {
    gui_warning("[PREFIX_ARCHIVE] Не найден обработчик _copy_from_archive_fast, продолжаю обычную установку");
    return false;
  }
  gui_info("[PREFIX_ARCHIVE] Накат полного префикса из " + *path.path);
  // The status is only for display, so an error while setting it must not prevent the overlay.
  try {
    set_status(component_id, ComponentTag::extracting);
  } catch (...) {
  }
  report_progress("progress", "Распаковка полного префикса", 0, 0, "Накат архива " + archive_id);

  std::vector<double> range;
  if (progress_range) {
    auto [start, end] = *progress_range;
    // The first step spans the whole range and the later marks sit at its end: a range of 10 to 40
    // gives {10, 40, 40, 40, 40, 40}. Without a range the vector stays empty.
    range = {start, end, end, end, end, end};
  }
  bool applied = false;
  try {
    auto start = seams_.now();
    applied = seams_.copy_from_archive_fast
                  ? seams_.copy_from_archive_fast(*handler, *path.path, "", component_id, record, start, range)
                  : app_handler->_copy_from_archive_fast(*path.path, "", component_id, record, start, range);
  } catch (const std::exception& e) {
    // A thrown error ends up as the same false result as a copy that reports failure, so the
    // closing message and the caller deal with one outcome.
    gui_warning("[PREFIX_ARCHIVE] Ошибка наката полного префикса (" + archive_id + "): " + e.what() +
                ". Продолжаю обычную установку.");
    applied = false;
  }
  if (applied)
    gui_info("[PREFIX_ARCHIVE] Накат " + archive_id + " завершен, продолжаю цепочку с проверкой фактических статусов");
  else
    gui_warning("[PREFIX_ARCHIVE] Накат " + archive_id + " не выполнен, продолжаю обычную установку");
  return applied;
}

}  // namespace qvt
