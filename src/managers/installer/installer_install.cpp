// The install request: chain by chain, member by member, through the
// category handlers, with the progress bar shared by archive size, the
// optional full-prefix overlay, and the "[SUMMARY]" block at the end.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "handlers/component_handler.h"
#include "managers/installer/chain_loop.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/operation_begun.h"
#include "managers/installer/install_system_checks.h"
#include "managers/installer/member_run.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"
#include "utils/credentials/smb_prompt.h"

namespace fs = std::filesystem;

namespace qvt {

namespace {


// A double, so the weights built from it are fractional from the start and can be divided without
// integer truncation.
constexpr double MIB = 1024.0 * 1024.0;

// Rounds to the nearest whole number for log lines, so 33.4 gives "33" and 66.6 gives "67".
std::string whole(double value) { return std::to_string(std::llround(value)); }


}  // namespace

// ---- shared pieces ----

void ComponentInstaller::stop_chain_wineservers(const std::vector<std::string>& chain, const std::string& log_tag) {
  // The terminate call needs some handler to work through, and any will do. Without one the method
  // returns at once, skipping the waits at its end as well.
  ComponentHandler* handler = _get_any_handler();
  if (!handler) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& id : chain) {
    const Json* record = find_component(id);
    if (!record) continue;
    const ComponentRecord member(*record);
    std::string category = member.category();
    // Only these three categories contribute a source and prefix pair. A winetricks member is left
    // out here and is dealt with by stop_winetricks_wineserver after its own install.
    if (category != "wine_environment" && category != "wine_application" && category != "wine_packages") continue;
    std::string source = member.given_wine_source();
    std::string prefix = member.wineprefix_path();
    if (source.empty() || prefix.empty()) continue;
    // Keeps each pair once, in chain order: three members sharing one source and prefix lead to a
    // single stop.
    if (std::find(pairs.begin(), pairs.end(), std::make_pair(source, prefix)) == pairs.end())
      pairs.emplace_back(source, prefix);
  }
  for (const auto& [source, prefix] : pairs) {
    // Each pair has its own try block, so one wineserver that cannot be stopped does not keep the
    // others from being tried. An empty log_tag silences the warning.
    try {
      seams_.terminate_wineserver(*handler, source, prefix);
    } catch (const std::exception& e) {
      if (!log_tag.empty())
        log_warning(log_tag + " Ошибка при остановке wineserver (" + source + "/" + prefix + "): " + e.what());
    }
  }
  // When no member names both a source and a prefix, both known sources are tried with an empty
  // prefix. The fallback depends on the pairs found, not on whether stopping them worked.
  if (pairs.empty()) {
    for (const char* source : {"system", "kelmora"}) {
      try {
        seams_.terminate_wineserver(*handler, source, "");
      } catch (const std::exception& e) {
        if (!log_tag.empty()) log_warning(log_tag + " Ошибка при остановке wineserver (" + source + "): " + e.what());
      }
    }
  }
  // The wait and the pause follow even when a stop threw, so the caller never continues straight
  // from the terminate calls.
  process_wait(30);
  sleep_for(2);
}

// The length of the pause depends on the member that comes next, not on the one just finished: 1
// second before winetricks, wine_application or wine_environment, 0.1 before desktop_shortcut, and
// 0.5 otherwise, including when the next id is not in the catalog. The last member gets no pause.
void ComponentInstaller::pause_before_next(const std::vector<std::string>& chain, size_t position) const {
  if (position + 1 >= chain.size()) return;
  const Json* next = find_component(chain[position + 1]);
  std::string category = next ? ComponentRecord(*next).category() : "";
  if (category == "winetricks" || category == "wine_application" || category == "wine_environment")
    sleep_for(1);
  else if (category == "desktop_shortcut")
    sleep_for(0.1);
  else
    sleep_for(0.5);
}

// Does nothing for members outside the winetricks category, so callers may call it after any
// member. A failed stop is only logged, and the wait for processes still follows.
void ComponentInstaller::stop_winetricks_wineserver(const std::string& component_id, ComponentHandler& handler,
                                                    const std::string& log_tag) {
  const Json* record = find_component(component_id);
  if (!record || ComponentRecord(*record).category() != "winetricks") return;
  sleep_for(2);
  try {
    seams_.terminate_wineserver(handler, "", "");
  } catch (const std::exception& e) {
    log_warning(log_tag + " Ошибка при остановке wineserver: " + e.what());
  }
  process_wait(10);
}

// Looks up a record that is fit for choosing a handler. An unknown id is only logged, whereas a
// known component without a category is also marked with the error status.
std::optional<Json> ComponentInstaller::categorised_record(const std::string& component_id) {
  auto record = _get_component_config(component_id);
  if (!record) {
    log_error("Ошибка: компонент '" + component_id + "' не найден в конфигурации");
    return std::nullopt;
  }
  if (ComponentRecord(*record).category().empty()) {
    log_error("Ошибка: компонент '" + component_id + "' не имеет категории");
    set_status(component_id, ComponentTag::error);
    return std::nullopt;
  }
  return record;
}

// Closes the progress display in one of three ways. A full success and one with members left out
// both end at 100 of 100 but with different texts; otherwise the bar is sent 0 of 0.
void ComponentInstaller::report_request_end(RequestEnd end, const RequestEndTexts& texts) const {
  if (end == RequestEnd::all_done) {
    log_info(texts.all_done);
    report_progress("complete", texts.complete_stage, 100, 100, texts.all_done);
  } else if (end == RequestEnd::some_left_out) {
    // Members left out were not done: the request does not close as a full success.
    log_info(texts.some_left_out);
    report_progress("complete", texts.left_out_stage ? texts.left_out_stage : texts.complete_stage, 100, 100,
                    texts.some_left_out);
  } else {
    log_info(texts.some_left_out);
    // A cancelled request gets no closing stage here, so the cancel stage that install_cancelled
    // reports when it sees the stop is not overwritten by a failure text.
    if (get_cancel_operation()) return;
    if (texts.failed_stage)
      report_progress("complete", texts.failed_stage, 0, 0, texts.error_details);
    else
      report_progress("cancel", texts.stopped_stage, 0, 0, texts.error_details);
  }
}

// The functions stored in the setup capture this, and marker points at a member of the installer,
// so the setup must not outlive the installer. prepare_operation keeps it as a local.
SystemChecksSetup ComponentInstaller::system_checks_setup(bool reinstall) {
  SystemChecksSetup setup;
  setup.wording = reinstall ? SystemChecksWording::reinstall : SystemChecksWording::install;
  setup.updater = checks_updater();
  setup.marker = &system_update_marker_;
  setup.progress_manager = progress_manager.get();
  setup.wait_for_offline_repo = [this] { _wait_for_offline_repo_prepare(); };
  // Left empty when the option does not exist, which turns the free-space check off. An option
  // that exists but yields no value counts as on.
  if (check_disk_space_var) setup.check_disk_space_option = [this] { return read_check_disk_space_option().value_or(true); };
  return setup;
}

// ---- single install ----

bool ComponentInstaller::install_component(const std::string& component_id,
                                           const std::optional<ProgressRange>& progress_range) {
  auto record = categorised_record(component_id);
  if (!record) return false;
  const std::string category = ComponentRecord(*record).category();
  ComponentHandler* handler = _get_handler_for_component(component_id);
  if (!handler) {
    log_error("Ошибка: handler не найден для категории '" + category + "' компонента '" + component_id + "'");
    set_status(component_id, ComponentTag::error);
    return false;
  }
  // The range travels as a field of the handler rather than as an argument. It is assigned on each
  // call, even when empty, because a range left from an earlier call on the same handler would
  // otherwise shift this member's progress.
  handler->_current_progress_range = progress_range;
  return handler->install(component_id, *record);
}

// ---- weights ----

std::map<std::string, ComponentWeight> ComponentInstaller::_calculate_component_weights(
    const std::vector<std::string>& component_ids) {
  // A weight is the size of the archive on disk when one is found and a fixed estimate otherwise.
  // Weights are first collected in bytes and then divided by their total.
  std::map<std::string, ComponentWeight> weights;
  double total = 0;
  for (const auto& id : component_ids) {
    ComponentWeight w;
    auto record = _get_component_config(id);
    if (!record) {
      w.weight = 100 * MIB;
    } else if (std::string source_dir = ComponentRecord(*record).source_dir(); !source_dir.empty()) {
      fs::path base = _get_kelmora_dir();
      std::string group = ComponentRecord(*record).archive_group();
      if (!group.empty()) base /= group;
      std::string name = ComponentRecord(*record).archive_name();
      if (name.empty()) name = source_dir + ".tar.gz";
      // The estimate for a component whose archive is not on disk; the loop below replaces it with
      // the real size if either candidate can be read.
      w.weight = 500 * MIB;
      // The first readable candidate wins. With source_dir "app" and no archive_name, app.tar.gz
      // is tried first and then app.tar; an archive_name replaces only the first of the two.
      for (const fs::path& candidate : {base / name, base / (source_dir + ".tar")}) {
        // The error_code overloads report an unreadable file through ec instead of throwing, so
        // such a candidate is passed over and the estimate stays.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
          auto size = fs::file_size(candidate, ec);
          if (!ec) {
            w.weight = static_cast<double>(size);
            w.archive_path = candidate.string();
            break;
          }
        }
      }
    } else {
      std::string category = ComponentRecord(*record).category();
      w.weight = category == "winetricks"         ? 200 * MIB
                 : category == "wine_packages"    ? 50 * MIB
                 : category == "wine_application" ? 300 * MIB
                                                  : 100 * MIB;
    }
    w.size = w.weight;
    total += w.weight;
    weights[id] = w;
  }
  // Members of 200, 300 and 500 MiB get 0.2, 0.3 and 0.5. A total of zero, possible when the
  // archives are empty files, gives equal shares; with no members the loop body never runs, so
  // there is no division by zero.
  for (auto& [id, w] : weights)
    w.normalized_weight = total > 0 ? w.weight / total : 1.0 / static_cast<double>(weights.size());
  return weights;
}

// ---- member tests ----

std::pair<bool, std::vector<std::string>> ComponentInstaller::_check_dependencies_status(
    const std::string& component_id) {
  // Without a record or a status manager nothing can be judged, and the dependencies count as met.
  auto record = _get_component_config(component_id);
  if (!record || !status_manager) return {true, {}};
  std::vector<std::string> failed;
  for (const auto& dependency : ComponentRecord(*record).dependencies()) {
    std::optional<Json> dep_record;
    if (const Json* catalog = find_component(dependency))
      dep_record = *catalog;
    else
      dep_record = wine_app_manager.get_instance_config(dependency);
    // A dependency known neither to the catalog nor to the Wine application manager is ignored
    // rather than treated as failed.
    if (!dep_record) continue;
    std::string name = ComponentRecord(*dep_record).name(dependency);
    // Only the error status blocks a member. A dependency that is merely missing or pending passes
    // this test.
    if (status_manager->get_component_status(dependency, name).tag == ComponentTag::error) failed.push_back(dependency);
  }
  return {failed.empty(), failed};
}

bool ComponentInstaller::_check_component_status_with_grace(const std::string& component_id, int retries,
                                                            double delay_sec) {
  int tries = std::max(1, retries);
  for (int attempt = 0; attempt < tries; ++attempt) {
    try {
      if (check_component_status(component_id)) return true;
    } catch (const std::exception&) {
    }
    if (attempt + 1 < tries) sleep_for(delay_sec);
  }
  return false;
}

// Sets the status from a new installed test, but leaves pending_reboot alone, since ok or missing
// would hide that a restart is still due. If a test throws, the status stays as it was.
void ComponentInstaller::_normalize_component_final_status(const std::string& component_id) {
  if (!status_manager) return;
  try {
    if (status_tag(component_id) == ComponentTag::pending_reboot) return;
    set_status(component_id, check_component_status(component_id) ? ComponentTag::ok : ComponentTag::missing);
  } catch (const std::exception&) {
  }
}

// Tries the full-prefix overlay first where it applies and falls back to the normal install. The
// returned pair holds what the install reported and what the installed test afterwards confirmed;
// the two can differ.
std::pair<bool, bool> ComponentInstaller::_install_component_with_optional_overlay(
    const std::string& component_id, const Json& component_config, const std::set<std::string>& explicit_selected_ids,
    bool full_prefix_mode_enabled, std::set<std::string>* full_prefix_overlay_attempted,
    std::set<std::string>* full_prefix_covered_roots, const std::optional<ProgressRange>& progress_range) {
  // A leaf child the user picked explicitly is treated as not installed outside full-prefix mode,
  // so it is installed again even when present. Other components are passed over if the test finds
  // them.
  bool installed_now = explicit_selected_ids.count(component_id) && _is_leaf_child_component(component_id) &&
                               !full_prefix_mode_enabled
                           ? false
                           : check_component_status(component_id);
  // Callers may pass null for either set. The local ones stand in, so the code below can use both
  // pointers without testing them.
  std::set<std::string> local_attempted, local_covered;
  if (!full_prefix_overlay_attempted) full_prefix_overlay_attempted = &local_attempted;
  if (!full_prefix_covered_roots) full_prefix_covered_roots = &local_covered;
  if (full_prefix_mode_enabled && !full_prefix_overlay_attempted->count(component_id) &&
      ComponentRecord(component_config).category() == "wine_environment") {
    // Recorded before the attempt, so an overlay that fails or throws is not tried again for this
    // component while the caller keeps the same set.
    full_prefix_overlay_attempted->insert(component_id);
    bool applied = false;
    try {
      applied = _try_apply_full_prefix_overlay(component_id, component_config, progress_range);
    } catch (const std::exception& e) {
      gui_warning("[PREFIX_ARCHIVE] Не удалось обработать режим полного префикса для " + component_id + ": " +
                  e.what());
    }
    if (applied) {
      // An applied overlay counts only once the installed test agrees. The component then becomes
      // a covered root, which lets covered_by_prefix_image accept members below it; without
      // confirmation control falls through to the normal install.
      if (_check_component_status_with_grace(component_id)) {
        full_prefix_covered_roots->insert(component_id);
        return {true, true};
      }
      gui_warning("[PREFIX_ARCHIVE] После наката " + _resolve_full_prefix_archive_id(component_config) +
                  " компонент " + component_id + " не подтвержден, выполняю fallback-установку");
    }
  }
  // Uses the answer taken before the overlay attempt, so a component that was already installed
  // then is not installed here, even if the overlay could not be confirmed.
  bool result = installed_now ? true : install_component(component_id, progress_range);
  bool actual = _check_component_status_with_grace(component_id);
  return {result, actual};
}

// ---- summary ----

void ComponentInstaller::_print_install_summary(const ComponentResults& results, const std::string& title,
                                                const std::string& cancelled_line) {
  // An empty line is the sign that the request was not cancelled; there is no separate flag for
  // it.
  const bool cancelled = !cancelled_line.empty();
  try {
    gui_info("[SUMMARY] ===== " + title + " =====");
    if (cancelled) gui_warning("[SUMMARY] " + cancelled_line);
    // One count a result, in this order; the cancelled members only when the request was.
    for (InstallResult kind : {InstallResult::ok, InstallResult::skipped, InstallResult::failed, InstallResult::cancelled}) {
      // Leaving the loop is enough because cancelled is the last kind in the list; a kind added
      // after it would be lost.
      if (kind == InstallResult::cancelled && !cancelled) break;
      const InstallResultWords& words = install_result_words(kind);
      std::vector<std::string> ids, lines;
      for (const auto& [id, r] : results.entries()) {
        if (r.status != kind) continue;
        ids.push_back(id);
        const std::string reason = r.reason.value_or("");
        lines.push_back(id + ": " + (reason.empty() ? std::string(words.default_reason) : reason));
      }
      gui_info(std::string("[SUMMARY] ") + words.summary + ": " + std::to_string(ids.size()));
      // Done members are named on one line, the others one a line with their reason.
      if (kind == InstallResult::ok) {
        if (!ids.empty()) log_info("[SUMMARY]   " + join(ids, ", "));
      } else {
        for (const auto& line : lines) log_info("[SUMMARY]   " + line);
      }
    }
    gui_info("[SUMMARY] =======================");
  } catch (const std::exception& e) {
    gui_warning(std::string("[SUMMARY] Ошибка формирования сводки: ") + e.what());
  }
}

// ---- the member steps install and reinstall share ----

MemberRun ComponentInstaller::begin_member_run(bool reinstall, const std::vector<std::string>& component_ids,
                                               const RepositoryStepResult& repos) {
  // Collects the state that the member steps share across all chains. The progress ranges are not
  // filled here: install_components adds them afterwards, and a member without one uses 0 to 100.
  MemberRun run;
  run.reinstall = reinstall;
  run.full_prefix = _is_full_prefix_overlay_enabled();
  run.explicit_ids = {component_ids.begin(), component_ids.end()};
  run.repos = repos;
  run.handler = _get_any_handler();
  return run;
}

// Besides recording the result, it adds the id to the chain's failed_or_skipped set, through which
// members that depend on it are skipped in turn. It leaves run.success alone; callers decide
// whether a skip spoils the request.
void ComponentInstaller::skip_member(MemberRun& run, MemberChain& chain, const std::string& id,
                                     const std::string& reason) {
  gui_warning("[SKIP] " + id + ": " + reason);
  run.results.set(id, InstallResult::skipped, reason);
  chain.failed_or_skipped.insert(id);
}

// Tests for apt first, then for dependencies that failed or were skipped earlier in the same
// chain. Skips spread: if B needs A and C needs B, skipping A skips B, which in turn skips C. This
// relies on dependencies standing before their dependents.
bool ComponentInstaller::skipped_for_repos_or_chain(MemberRun& run, MemberChain& chain, const std::string& id,
                                                    const Json* record) {
  if (requires_repos(id) && !run.repos.apt_ready) {
    skip_member(run, chain, id, apt_skip_reason(run.repos));
    return true;
  }
  std::vector<std::string> unmet;
  if (record)
    for (const auto& dependency : ComponentRecord(*record).dependencies())
      if (chain.failed_or_skipped.count(dependency)) unmet.push_back(dependency);
  if (unmet.empty()) return false;
  skip_member(run, chain, id, "зависимости не выполнены: " + join(unmet, ", "));
  return true;
}

// A member counts as covered only if its prefix root was confirmed during this run and its own
// installed test passes. The costly repeated test comes last, so members without a covered root
// are answered at once.
bool ComponentInstaller::covered_by_prefix_image(const MemberRun& run, const MemberChain& chain,
                                                 const std::string& id) {
  auto it = chain.image_prefix_of.find(id);
  return it != chain.image_prefix_of.end() && run.covered_roots.count(it->second) &&
         _check_component_status_with_grace(id, 12, 0.25);
}

void ComponentInstaller::record_member_done(MemberRun& run, const std::string& id) {
  _normalize_component_final_status(id);
  // A reinstall unticks its member at once, an install once the installed test confirms it.
  if (run.reinstall || _check_component_status_with_grace(id)) _set_component_checkbox(id, false);
  run.results.set(id, InstallResult::ok);
}

// A handler may report failure while the component only waits for a restart. The pending_reboot
// status is therefore tested first and turns the result into ok, without marking the run as failed
// or blocking dependents.
void ComponentInstaller::record_member_failure(MemberRun& run, MemberChain& chain, const std::string& id) {
  if (status_tag(id) == ComponentTag::pending_reboot) {
    run.pending_reboot_detected = true;
    run.results.set(id, InstallResult::ok);
    return;
  }
  const std::string name = component_name(id);
  if (run.reinstall) {
    gui_error("Ошибка переустановки (этап установки): " + name);
    log_error("[REINSTALL] Ошибка переустановки компонента " + id);
  } else {
    gui_info("Ошибка установки компонента: " + name);
  }
  set_status(id, ComponentTag::error);
  run.success = false;
  // Unlike run.success, which some skips also clear, this flag is set only for a real install
  // failure, and it decides what install_components returns.
  run.error_detected = true;
  run.results.set(id, InstallResult::failed, run.reinstall ? "ошибка переустановки" : "ошибка установки");
  chain.failed_or_skipped.insert(id);
}

void ComponentInstaller::close_member_run(MemberRun& run, const OperationContext& context) {
  // Must come before the summary, so that members the cancel kept from running are listed there
  // with a reason.
  if (run.cancelled) record_cancelled_members(run.results, context.resolved_components, run.running, run.reinstall);
  const char* cancelled_line = run.reinstall ? REINSTALL_CANCELLED : INSTALL_CANCELLED;
  _print_install_summary(run.results, run.reinstall ? "Сводка переустановки" : "Сводка установки",
                         run.cancelled ? cancelled_line : "");
  set_last_install_results_on_this_thread(run.results);
  // Comes last because record_cancelled_members above still asks the graph which ids are section
  // headers.
  reset_dependency_graph();
}

// ---- the request ----

void ComponentInstaller::record_cancelled_members(ComponentResults& results, const std::vector<std::string>& members,
                                                  const std::string& interrupted, bool reinstall) {
  // Gives a result to each member that has none yet. Section headers are not components and get no
  // entry.
  for (const auto& id : members) {
    if (results.find(id) || dependency_graph->_is_section_header(id)) continue;
    bool installed = false;
    try {
      installed = check_component_status(id);
    } catch (const std::exception&) {
    }
    // In a reinstall, a member that is still installed was not reached, and one that is absent is
    // reported as removed and not put back. In an install, a member found present counts as ok,
    // and the interrupted one gets its own text.
    if (reinstall)
      results.set(id, InstallResult::cancelled, installed ? "не начато" : "удалён, не установлен заново");
    else if (installed)
      results.set(id, InstallResult::ok);
    else
      results.set(id, InstallResult::cancelled, id == interrupted ? INTERRUPTED_NOT_INSTALLED : "не начато");
  }
}

// Runs everything that precedes the first chain and fills context and repos for the caller. False
// comes either from the conflicting-process check or from the system checks; a repository problem
// is only handed back in repos.
bool ComponentInstaller::prepare_operation(bool reinstall, const std::vector<std::string>& component_ids,
                                           OperationContext& context, RepositoryStepResult& repos) {
  if (!_precheck_and_handle_conflicting_processes()) return false;
  _ensure_kelmora_dir();
  const std::string work = reinstall ? "переустановки" : "установки";
  const std::string to_work = reinstall ? "переустановке" : "установке";
  log_info("Начало " + work + " компонентов: " + join(component_ids, ", "));
  report_progress("start", "Начало процесса " + work, 0, 0, "Подготовка к " + to_work + " компонентов");

  // The shortcuts-only line comes with the system checks, which skip themselves then.
  context = _build_operation_context(reinstall ? "reinstall" : "install", component_ids);
  // Must precede the repository step, because planning the prefetch makes the record of the
  // offline preparation that the step then waits for.
  _execute_operation_prefetch(_plan_operation_archives(context));

  SystemChecksSetup setup = system_checks_setup(reinstall);
  repos = run_repository_step(setup, context.need_repos, !context.chains.empty());
  return run_system_checks(setup, context.need_repos, context.skip_system_checks, repos.apt_ready);
}

// Announces the request and marks members that are not installed as pending. Installed ones keep
// their status, and section headers and ids outside the catalog are passed over.
void ComponentInstaller::show_install_start(const OperationContext& context) {
  const size_t n = context.chains.size();
  log_info("[INSTALL] Получено " + std::to_string(n) + " независимых цепочек");
  log_info("[INSTALL] Всего компонентов: " + std::to_string(context.resolved_components.size()));
  log_info("Компоненты для установки (в " + std::to_string(n) + " цепочках): " +
           join(context.resolved_components, ", "));
  report_progress("progress", "Установка компонентов", 0, 0,
                  "Установка компонентов: " + join(context.resolved_components, ", "));
  if (!status_manager) return;
  for (const auto& id : context.resolved_components) {
    if (dependency_graph->_is_section_header(id) || !find_component(id)) continue;
    if (!check_component_status(id))
      set_status(id, ComponentTag::pending);
    else
      log_info("Компонент " + id + " уже установлен, статус не меняем");
  }
}

// Lays the members end to end on a 0 to 100 scale by weight: shares of 0.2, 0.3 and 0.5 become
// 0-20, 20-50 and 50-100. The cap at 100 absorbs floating-point excess in the running sum.
std::map<std::string, ProgressRange> ComponentInstaller::member_progress_ranges(
    const std::vector<std::string>& component_ids) {
  auto weights = _calculate_component_weights(component_ids);
  std::map<std::string, ProgressRange> ranges;
  double current = 0;
  for (const auto& id : component_ids) {
    double share = 100.0 * weights[id].normalized_weight;
    ranges[id] = {current, std::min(100.0, current + share)};
    current += share;
  }
  return ranges;
}

// More than a test: when a cancel is pending it also shows the message, reports the cancel stage
// and marks the run. Callers should return at once on true, or the user sees the message again.
bool ComponentInstaller::install_cancelled(MemberRun& run, const char* detail) {
  if (!get_cancel_operation()) return false;
  if (detail) log_warning(detail);
  gui_warning(INSTALL_CANCELLED);
  report_progress("cancel", "Установка отменена", 0, 0, INSTALL_CANCELLED);
  run.success = false;
  run.cancelled = true;
  return true;
}

bool ComponentInstaller::install_chain(MemberRun& run, const std::vector<std::string>& members, size_t index,
                                       size_t total) {
  // The chain record starts with empty sets, so failures in one chain do not skip members of
  // another by way of failed_or_skipped.
  MemberChain chain{members, {}, {}};
  // Needed only in full-prefix mode, where it tells which prefix root each descendant belongs to.
  if (run.full_prefix) chain.image_prefix_of = _build_full_prefix_descendant_map(members);
  for (size_t p = 0; p < members.size(); ++p)
    if (!install_member(run, chain, p)) break;
  // A cancel inside the chain still ends it here; the loop stops before the next one.
  log_info("[INSTALL] Цепочка " + std::to_string(index + 1) + "/" + std::to_string(total) + " завершена");
  return true;
}

// Installed already (or by a prefix image above it): not installed again.
bool ComponentInstaller::record_if_installed(MemberRun& run, const MemberChain& chain, const std::string& id) {
  // An explicitly chosen leaf child reads as not installed outside full-prefix mode, so choosing
  // it again installs it again.
  bool installed = run.explicit_ids.count(id) && _is_leaf_child_component(id) && !run.full_prefix
                       ? false
                       : check_component_status(id);
  if (!installed && run.full_prefix) installed = covered_by_prefix_image(run, chain, id);
  if (!installed) return false;
  // Tested afresh because the status and the result below must reflect the present state. If the
  // component is no longer found, it is recorded as skipped instead of ok.
  bool now = check_component_status(id);
  if (status_manager) {
    set_status(id, now ? ComponentTag::ok : ComponentTag::missing);
    if (now) _set_component_checkbox(id, false);
  }
  if (now)
    run.results.set(id, InstallResult::ok);
  else
    run.results.set(id, InstallResult::skipped, "уже был в цепочке, но не установлен");
  return true;
}

// Looks at stored error statuses, which may come from outside this chain, unlike
// skipped_for_repos_or_chain. It also clears run.success but not error_detected, so the closing
// report is affected while the return value of install_components is not.
bool ComponentInstaller::skipped_for_failed_dependencies(MemberRun& run, MemberChain& chain, const std::string& id) {
  auto [deps_ok, failed_deps] = _check_dependencies_status(id);
  if (deps_ok) return false;
  std::vector<std::string> names;
  for (const auto& dependency : failed_deps) names.push_back(component_name(dependency));
  skip_member(run, chain, id, "зависимости в ошибке: " + join(names, ", "));
  run.success = false;
  return true;
}

// Takes one member through its gates in order: cancel, already installed, apt and chain skips,
// conflicting processes, dependency errors, then the install. False means a cancel ended the
// chain; a skipped or failed member returns true so that the next one still gets its turn.
bool ComponentInstaller::install_member(MemberRun& run, MemberChain& chain, size_t p) {
  const std::string& id = chain.members[p];
  if (install_cancelled(run, nullptr)) return false;
  if (record_if_installed(run, chain, id)) return true;
  auto record = _get_component_config(id);
  if (skipped_for_repos_or_chain(run, chain, id, record ? &*record : nullptr)) return true;
  // Applies from the second member of a chain on, and must come before the install so that this
  // member does not start beside conflicting processes.
  if (p > 0 && run.handler) seams_.ensure_no_conflicting_processes(30);
  // Asked again because the user may have cancelled during the step above. It does the same
  // marking as install_cancelled, with its own warning text.
  if (get_cancel_operation()) {
    gui_warning("Установка прервана пользователем перед установкой компонента");
    report_progress("cancel", "Установка отменена", 0, 0, INSTALL_CANCELLED);
    run.success = false;
    run.cancelled = true;
    return false;
  }
  if (skipped_for_failed_dependencies(run, chain, id)) return true;

  // The count test keeps operator[] from inserting an empty 0 to 0 range for an unknown id.
  const ProgressRange range = run.ranges.count(id) ? run.ranges[id] : ProgressRange{0, 100};
  const std::string name = component_name(id);
  gui_info("Установка компонента: " + name);
  log_info("Установка компонента " + id + " с диапазоном прогресса: " + whole(range.first) + "%-" +
           whole(range.second) + "%");
  report_progress("progress", "Установка: " + name, range.first, range.first,
                  "Устанавливается компонент: " + name + " (" + std::to_string(p + 1) + "/" +
                      std::to_string(chain.members.size()) + ")");

  // Set before the install and cleared only at the end of this method. The returns on cancel leave
  // it set, which is how close_member_run knows which member was interrupted.
  run.running = id;
  auto [result, actual] = _install_component_with_optional_overlay(
      id, record.value_or(Json::object()), run.explicit_ids, run.full_prefix, &run.overlay_attempted,
      &run.covered_roots, range);
  (void)actual;
  // The component the stop cut off is named in the summary as not installed.
  if (!result && get_cancel_operation()) run.results.set(id, InstallResult::cancelled, INTERRUPTED_NOT_INSTALLED);
  if (install_cancelled(run, "Установка прервана пользователем после установки компонента")) return false;
  if (result) {
    if (!settle_installed_member(run, chain, p)) return false;
  } else {
    record_member_failure(run, chain, id);
  }
  run.running.clear();
  return true;
}

// The waits after a member's install, each followed by a cancel point; false
// when a cancel ends the chain's members.
bool ComponentInstaller::settle_installed_member(MemberRun& run, const MemberChain& chain, size_t p) {
  // The member is recorded as done only after the waits. A cancel noticed during them leaves it
  // without a result, and record_cancelled_members then fills one in from the installed test.
  const std::string& id = chain.members[p];
  if (run.handler) process_wait(30);
  if (install_cancelled(run, "Установка прервана пользователем после завершения процессов")) return false;
  if (run.handler) stop_winetricks_wineserver(id, *run.handler, "[INSTALL]");
  if (install_cancelled(run, "Установка прервана пользователем после остановки wineserver")) return false;
  pause_before_next(chain.members, p);
  record_member_done(run, id);
  return true;
}

void ComponentInstaller::report_install_end(const MemberRun& run) {
  static constexpr RequestEndTexts texts{"Все компоненты установлены успешно", "Некоторые компоненты не установлены",
                                         "Установка завершена", "Установка прервана", "Ошибка установки компонентов"};
  // A pending restart makes the request count as done even when a dependency skip cleared
  // run.success, but not when a member really failed or the request was cancelled.
  const bool done = !run.cancelled && (run.success || (run.pending_reboot_detected && !run.error_detected));
  if (done && run.pending_reboot_detected) {
    log_info("Установка завершена, требуется перезагрузка");
    report_progress("complete", "Требуется перезагрузка", 100, 100, "Требуется перезагрузка для применения настроек");
    return;
  }
  // Members skipped without spoiling the run, such as those that need apt, lead to the milder
  // closing text instead of a full success.
  report_request_end(!done                                   ? RequestEnd::not_done
                     : run.results.any(InstallResult::skipped) ? RequestEnd::some_left_out
                                                             : RequestEnd::all_done,
                     texts);
}

// Runs a whole request: reset, preparation, chains, report, summary. True means that no member
// failed and nothing was cancelled; members that were skipped do not turn it into false.
bool ComponentInstaller::install_components(const std::vector<std::string>& component_ids) {
  begin_request_operation();
  // Cleared first, so that a request that returns early does not leave the results of the previous
  // one on this thread.
  set_last_install_results_on_this_thread({});
  try {
    reset_smb_auth_dialog_declined();
  } catch (const std::exception& e) {
    log_warning(std::string("install_components: сброс флага SMB-диалога: ") + e.what());
  }
  if (component_ids.empty()) {
    log_error("Список компонентов пуст");
    return false;
  }
  OperationContext context;
  RepositoryStepResult repos;
  if (!prepare_operation(false, component_ids, context, repos)) return false;
  // Having nothing to install is a success, but it is decided only after the preparation, so a
  // failed system check still gives false for such a request.
  if (context.chains.empty()) {
    log_warning("[INSTALL] Нет цепочек для установки");
    return true;
  }
  show_install_start(context);
  MemberRun run = begin_member_run(false, component_ids, repos);
  // Ranges are computed over all chains together, so the progress bar runs once from 0 to 100 for
  // the request rather than once per chain.
  run.ranges = member_progress_ranges(context.resolved_components);

  const size_t n = context.chains.size();
  // Captures run and n by reference, which works because run_chain_loop is called below while both
  // are still alive.
  auto install_members = [&](const std::vector<std::string>& chain, size_t index) {
    return install_chain(run, chain, index, n);
  };
  // Stays empty when there is no handler, since nothing could then carry out the stop.
  ChainStep stop_wine;
  if (run.handler) stop_wine = [&](const std::vector<std::string>& chain) { stop_chain_wineservers(chain, "[INSTALL]"); };
  // A false result is taken as a cancel. Marking the run here also covers a stop noticed by the
  // loop between chains, where install_cancelled had no chance to do it.
  if (!run_chain_loop(context.chains, {"INSTALL", "", INSTALL_CANCELLED}, install_members, stop_wine)) {
    run.success = false;
    run.cancelled = true;
  }
  if (run.handler) process_wait(30);

  report_install_end(run);
  // Follows the closing report and needs the resolved members in context. It resets the dependency
  // graph, so nothing after it may rely on the graph of this request.
  close_member_run(run, context);
  // A cancelled request did not install what was asked: its callers read false.
  return !run.error_detected && !run.cancelled;
}

}  // namespace qvt
