// Uninstall and reinstall: a shared chain runner removes members children
// first; a reinstall then installs each chain again, parents first, with the
// install flow's step.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "handlers/component_handler.h"
#include "managers/installer/chain_loop.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/operation_begun.h"
#include "managers/installer/install_system_checks.h"
#include "managers/installer/member_run.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace fs = std::filesystem;

namespace qvt {

namespace {


// The one text for a stopped removal: the member step, the chain runner and the chain loop all
// take it from here, so a stop reads the same whichever of them notices it.
const char* UNINSTALL_CANCELLED = "Удаление прервано пользователем";

}  // namespace

// ---- single removal ----

bool ComponentInstaller::uninstall_component(const std::string& component_id) {
  // Without a record the answer is a plain false, with nothing logged or tagged here. A record
  // whose category has no handler is logged and the component tagged `error`. So false does not by
  // itself mean that a handler ran and failed.
  auto record = categorised_record(component_id);
  if (!record) return false;
  const std::string category = ComponentRecord(*record).category();
  if (ComponentHandler* handler = component_handlers.find(category)) return handler->uninstall(component_id, *record);
  log_error("Ошибка: неизвестная категория '" + category + "' для компонента '" + component_id + "'");
  set_status(component_id, ComponentTag::error);
  return false;
}

// Returns {removed, cancelled}. The two are independent: {true, true} is a member that did go
// although a cancel came during its removal. `idx` is the zero-based place in `chain`.
std::pair<bool, bool> ComponentInstaller::_uninstall_component_with_post_actions(
    const std::string& component_id, const Json& component_config, ComponentHandler* handler, int idx,
    const std::vector<std::string>& chain, bool preserve_status, bool update_missing_on_success,
    const std::string& log_prefix) {
  const std::string name = component_name(component_id);
  gui_info("Удаление компонента: " + name);
  log_info("[" + log_prefix + "] Попытка удаления компонента " + component_id + "...");
  // A reinstall's members show `reinstalling`, which the handlers' own
  // `removing` never replaces, so the removal is shown here.
  if (preserve_status && status_manager) set_status(component_id, ComponentTag::removing);
  // `idx` counts from zero, so the first of three members is shown as (1/3).
  report_progress("progress", "Удаление: " + name, 0, 0,
                  "Удаляется компонент: " + name + " (" + std::to_string(idx + 1) + "/" +
                      std::to_string(chain.size()) + ")");
  bool result = false;
  // With `preserve_status` the handler is called directly with the config the caller passed.
  // Otherwise uninstall_component looks the record and category up again and tags an unknown
  // category itself.
  if (preserve_status) {
    ComponentHandler* remover = _get_handler_for_component(component_id);
    if (!remover) {
      log_warning("[" + log_prefix + "] Handler не найден для " + component_id + ", пропускаем");
      // A missing handler is not a cancel, so the chain goes on, but the runner counts the member
      // as failed.
      return {false, false};
    }
    result = remover->uninstall(component_id, component_config);
  } else {
    result = uninstall_component(component_id);
  }
  // The cancel is read only once the handler has returned, so the true result is kept. What
  // follows a success (clearing the checkbox, the `missing` tag, the Wine stop, the pause) is then
  // left out.
  if (get_cancel_operation()) {
    log_warning("Удаление прервано пользователем после удаления компонента");
    gui_warning(UNINSTALL_CANCELLED);
    report_progress("cancel", "Удаление отменено", 0, 0, UNINSTALL_CANCELLED);
    return {result, true};
  }
  if (result) {
    gui_info("Компонент " + name + " успешно удален");
    _set_component_checkbox(component_id, false);
    if (update_missing_on_success && status_manager) set_status(component_id, ComponentTag::missing);
    // `handler` is the one the caller took for the whole request, not necessarily the one that
    // removed this member. It only decides whether there is a wait and a Wine server stop, and
    // null leaves out both.
    if (handler) {
      process_wait(30);
      stop_winetricks_wineserver(component_id, *handler, "[" + log_prefix + "]");
    }
    pause_before_next(chain, static_cast<size_t>(idx));
  }
  return {result, false};
}

// ---- the chain runner ----

UninstallChainResult ComponentInstaller::_execute_uninstall_chain(const std::vector<std::string>& chain,
                                                                  ComponentHandler* handler, int chain_idx,
                                                                  int total_chains, bool preserve_status,
                                                                  bool update_missing_on_success,
                                                                  bool check_path_presence, bool mark_error_on_failure,
                                                                  const std::string& log_prefix) {
  // `success` is only ever lowered below, so an empty chain returns the outcome as it starts out.
  // The chain is worked through in the order given: callers must pass children first.
  UninstallChainResult outcome;
  // Captures `outcome` by reference but returns a copy, so what earlier members left in the id
  // sets reaches the caller even when the chain is cut short.
  auto cancel = [&outcome, this] {
    report_progress("cancel", "Удаление отменено", 0, 0, UNINSTALL_CANCELLED);
    outcome.success = false;
    outcome.cancelled = true;
    return outcome;
  };
  // A member that fails does not end the chain: the ones after it are still tried. Only a cancel
  // or an exception leaves the loop early.
  for (size_t p = 0; p < chain.size(); ++p) {
    const std::string& id = chain[p];
    if (get_cancel_operation()) {
      gui_warning(UNINSTALL_CANCELLED);
      return cancel();
    }
    // Members after the first are preceded by this check, since the one before may have left
    // processes behind. Without a handler it is left out.
    if (p > 0 && handler) seams_.ensure_no_conflicting_processes(30);
    // An id without a config gets an empty object, hence an empty path, and is then judged by its
    // status check alone.
    Json record = _get_component_config(id).value_or(Json::object());

    // Stays false unless the caller asks for the path test and the record has a path. The
    // uninstall request asks for it, the reinstall does not.
    bool present = false;
    std::string path = ComponentRecord(record).path();
    if (check_path_presence && !path.empty()) {
      // Two forms are resolved: `~/x` against the home directory, and `drive_c/x` against a Wine
      // prefix. With the prefix `~/p`, `drive_c/app` becomes the home directory plus
      // `/p/drive_c/app`. Other paths are tested as written.
      if (path.starts_with("~/")) {
        path = expand_user_path(path);
      } else if (path.starts_with("drive_c/")) {
        // The record's own prefix comes first, and the one of `tovrix_wineprefix` is the fallback.
        // With neither, the path would be looked up relative to the current directory and a member
        // could pass for absent, so an exception ends the chain instead.
        std::string prefix = ComponentRecord(record).wineprefix_path();
        if (prefix.empty())
          if (const Json* main_prefix = find_component("tovrix_wineprefix"))
            prefix = ComponentRecord(*main_prefix).wineprefix_path();
        if (prefix.empty())
          throw UninstallPathError("Не удалось определить wineprefix_path для компонента " + id +
                                   " (путь drive_c): в конфигурации нет wineprefix_path, tovrix_wineprefix "
                                   "отсутствует или без wineprefix_path.");
        path = (fs::path(expand_user_path(prefix)) / path).string();
      }
      // With an error code `exists` does not throw: a path that cannot be read counts as absent,
      // and the status check decides.
      std::error_code ec;
      present = fs::exists(path, ec);
    }
    // Asked again because the process check and the path test lie between. Nothing of this member
    // has been removed yet, so it stays out of `removed_ids`.
    if (get_cancel_operation()) {
      log_warning("Удаление прервано пользователем перед удалением компонента");
      gui_info(UNINSTALL_CANCELLED);
      return cancel();
    }
    // Skipping needs both signs: not installed by status and no path found. Files left behind by a
    // component that no longer tests as installed therefore still go to its handler. A skipped
    // member counts as removed, not as failed.
    if (!check_component_status(id) && !present) {
      log_info("[" + log_prefix + "] Компонент " + id + " не установлен, пропускаем");
      outcome.removed_ids.insert(id);
      continue;
    }
    auto [removed, cancelled] = _uninstall_component_with_post_actions(
        id, record, handler, static_cast<int>(p), chain, preserve_status, update_missing_on_success, log_prefix);
    // Added before the result is looked at, so a failed member is in both `removed_ids` and
    // `failed_ids`. Whoever needs only what is really gone must take the failed ones out.
    outcome.removed_ids.insert(id);
    if (!removed) {
      gui_info("Ошибка удаления компонента: " + component_name(id));
      outcome.success = false;
      outcome.failed_ids.insert(id);
      // Asked for by the reinstall only, where handlers are called directly and not through
      // uninstall_component.
      if (mark_error_on_failure && status_manager) set_status(id, ComponentTag::error);
    }
    // The member step has already shown and reported this cancel, so the lambda, which would
    // report it a second time, is not used. The chain counts as unsuccessful even if this member
    // was removed.
    if (cancelled) {
      outcome.success = false;
      outcome.cancelled = true;
      return outcome;
    }
  }
  log_info("[" + log_prefix + "] Цепочка " + std::to_string(chain_idx) + "/" + std::to_string(total_chains) +
           " завершена");
  return outcome;
}

// ---- uninstall request ----

std::vector<std::string> ComponentInstaller::list_uninstall_members(const std::vector<DependencyChain>& chains) {
  std::vector<std::string> members;
  for (const auto& chain : chains) {
    log_info("[UNINSTALL] Цепочка для " + chain.root + ": " + std::to_string(chain.all.size()) +
             " компонентов (дети → родители)");
    members.insert(members.end(), chain.all.begin(), chain.all.end());
  }
  return members;
}

// Catalog children of what is now gone show `missing` when they are not installed either.
void ComponentInstaller::mark_dependants_missing(const std::vector<std::string>& members) {
  // Works on direct dependencies only. If B depends on A and C on B, removing A can tag B but not
  // C, unless B is a member too.
  if (!status_manager) return;
  for (const auto& member : members) {
    // A member that still tests as installed, such as one whose removal failed, has not left its
    // dependants without it.
    if (check_component_status(member)) continue;
    for (const auto& [other, record] : components_config().items()) {
      if (other == member) continue;
      auto deps = ComponentRecord(record).dependencies();
      if (std::find(deps.begin(), deps.end(), member) == deps.end()) continue;
      if (!check_component_status(other)) set_status(other, ComponentTag::missing);
    }
  }
}

// Resolves the ids to chains, removes them one by one, then tags dependants and reports. An empty
// list is a failure, while ids that give no chain are a success with nothing to do. Both return
// before the start report, so no end report follows.
bool ComponentInstaller::uninstall_components(const std::vector<std::string>& component_ids) {
  begin_request_operation();
  if (component_ids.empty()) {
    log_error("Список компонентов для удаления пуст");
    return false;
  }
  log_info("Начало удаления компонентов: " + join(component_ids, ", "));
  // The graph asks this callback for the installed state, so the chains are built from the same
  // check the runner later uses to skip members.
  auto chains = dependency_graph->get_uninstall_chains(
      component_ids, [this](const std::string& id) { return check_component_status(id); });
  const std::vector<std::string> members = list_uninstall_members(chains);
  if (chains.empty()) {
    log_warning("[UNINSTALL] Нет цепочек для удаления");
    return true;
  }
  const size_t n = chains.size();
  log_info("[UNINSTALL] Получено " + std::to_string(n) + " независимых цепочек");
  ComponentHandler* handler = _get_any_handler();
  report_progress("start", "Начало удаления компонентов", 0, 0, "Удаление компонентов: " + join(members, ", "));

  bool result = true;
  std::vector<std::vector<std::string>> member_lists;
  for (const auto& chain : chains) member_lists.push_back(chain.all);
  // False tells the loop to stop, and only a cancel does that. A failure merely lowers `result`,
  // so the remaining chains still get their turn.
  auto remove_members = [&](const std::vector<std::string>& chain, size_t index) {
    // The flags in order: no preserved status, tag `missing` on success, test paths too, no
    // `error` tag from the runner.
    UninstallChainResult outcome = _execute_uninstall_chain(chain, handler, static_cast<int>(index + 1),
                                                            static_cast<int>(n), false, true, true, false, "UNINSTALL");
    if (!outcome.success) result = false;
    return !outcome.cancelled;
  };
  ChainStep stop_wine;
  if (handler) stop_wine = [&](const std::vector<std::string>& chain) { stop_chain_wineservers(chain, "[UNINSTALL]"); };
  if (!run_chain_loop(member_lists, {"UNINSTALL", " (дети → родители)", UNINSTALL_CANCELLED}, remove_members, stop_wine))
    result = false;
  if (handler) process_wait(30);

  // Runs after a cancel as well. Members not yet removed still test as installed and are passed
  // over there.
  mark_dependants_missing(members);
  static constexpr RequestEndTexts texts{"Все компоненты удалены успешно", "Некоторые компоненты не удалены",
                                         "Удаление завершено", "Удаление прервано", "Ошибка удаления компонентов"};
  report_request_end(result ? RequestEnd::all_done : RequestEnd::not_done, texts);
  reset_dependency_graph();
  return result;
}

// ---- reinstall request ----

bool ComponentInstaller::reinstall_chains_independent(const OperationContext& context) {
  // A component in two chains would be removed and installed twice, the second chain taking away
  // what the first had just put back. One shared id is enough to refuse the request.
  auto [independent, overlaps] = dependency_graph->validate_chains_independence(context.chain_dicts);
  if (independent) return true;
  log_error("[ERROR] Обнаружено пересечение цепочек: " + quote_id_list(overlaps));
  for (const auto& overlap : overlaps) log_error("  - " + overlap);
  return false;
}

void ComponentInstaller::show_reinstall_start(const OperationContext& context,
                                              const std::vector<std::string>& component_ids) {
  if (status_manager)
    for (const auto& id : context.resolved_components) {
      // An id without a config keeps its tag, though its checkbox is still ticked below.
      if (_get_component_config(id))
        set_status(id, ComponentTag::reinstalling);
      else
        log_warning("[REINSTALL] Конфигурация не найдена для " + id + ", пропускаем");
    }
  for (const auto& id : context.resolved_components) _set_component_checkbox(id, true);
  report_progress("progress", "Переустановка компонентов", 0, 0,
                  "Переустановка компонентов: " + join(component_ids, ", "));
}

// Only records and shows the stop. The caller must return false itself for the request to end.
void ComponentInstaller::stop_reinstall(MemberRun& run) {
  gui_warning(REINSTALL_CANCELLED);
  run.success = false;
  run.cancelled = true;
}

// A member whose install could not put it back now (a package apt has no
// version of to fetch, say) would be removed and then lost: its whole chain is
// left as it is, with the member, the package and the reason said. True then.
bool ComponentInstaller::left_as_it_cannot_come_back(MemberRun& run, MemberChain& chain) {
  // `blocked` doubles as the flag: empty means no obstacle. The search ends at the first one
  // found. It has to run before the chain's removal, as afterwards there would be nothing left to
  // keep.
  std::string blocked, reason;
  for (const auto& id : chain.members) {
    auto record = _get_component_config(id);
    ComponentHandler* handler = record ? _get_handler_for_component(id) : nullptr;
    // Members without a record or handler cannot be asked and do not hold the chain back. The
    // install step passes over them with a warning.
    if (!handler) continue;
    if (auto obstacle = handler->install_again_obstacle(id, *record)) {
      blocked = id;
      reason = *obstacle;
      break;
    }
  }
  if (blocked.empty()) return false;
  gui_error("[REINSTALL] " + component_name(blocked) + " не удален и не переустановлен: " + reason);
  // Each member is skipped for the one reason the chain stays.
  for (const auto& id : chain.members) skip_member(run, chain, id, reason);
  return true;
}

// Removes the chain's members children first; false when a cancel ends the request there.
bool ComponentInstaller::remove_for_reinstall(MemberRun& run, MemberChain& chain, size_t index, size_t total) {
  // Chains are kept parents first: {prefix, app} is removed as {app, prefix} and installed again
  // in the original order.
  std::vector<std::string> reversed(chain.members.rbegin(), chain.members.rend());
  // The flags in order: preserved status with handlers called directly, `missing` on success, no
  // path test, `error` on failure.
  UninstallChainResult removal = _execute_uninstall_chain(reversed, run.handler, static_cast<int>(index + 1),
                                                          static_cast<int>(total), true, true, false, true, "REINSTALL");
  for (const auto& id : chain.members) {
    if (!removal.failed_ids.count(id)) continue;
    // Keeps the member from being tagged `pending` later, which would hide its `error`. The set
    // goes on to the install step with the chain.
    chain.failed_or_skipped.insert(id);
    run.results.set(id, InstallResult::failed, "ошибка удаления");
    log_error("[REINSTALL] Ошибка удаления компонента " + id);
  }
  // A failed removal makes the request unsuccessful but does not return false, so the chain still
  // goes on to its installs.
  if (!removal.success) run.success = false;
  // The flag is read again because a cancel can come after the runner last asked for it.
  if (removal.cancelled || get_cancel_operation()) {
    stop_reinstall(run);
    return false;
  }
  return true;
}

// Installs one member again; false when a cancel ends the request.
bool ComponentInstaller::reinstall_member(MemberRun& run, MemberChain& chain, const std::string& id,
                                          const std::string& position) {
  if (get_cancel_operation()) {
    stop_reinstall(run);
    return false;
  }
  auto record = _get_component_config(id);
  if (!record) {
    log_warning("[REINSTALL] Конфигурация не найдена для " + id + ", пропускаем");
    // True only means "go on": no result is recorded here and `run.success` is not touched.
    return true;
  }
  if (!_get_handler_for_component(id)) {
    log_warning("[REINSTALL] Handler не найден для " + id + ", пропускаем");
    return true;
  }
  // Asked before the skip and install steps: a member confirmed as part of the full prefix is
  // recorded as done without an install of its own.
  if (run.full_prefix && covered_by_prefix_image(run, chain, id)) {
    record_member_done(run, id);
    gui_info("[PREFIX_ARCHIVE] " + id + " подтвержден после наката полного префикса, отдельная установка пропущена");
    return true;
  }
  if (skipped_for_repos_or_chain(run, chain, id, &*record)) return true;
  const std::string name = component_name(id);
  gui_info("Переустановка (установка): " + name);
  report_progress("progress", "Переустановка (установка): " + name, 0, 0,
                  "Устанавливается компонент: " + name + " (цепочка " + position + ")");
  // `overlay_attempted` and `covered_roots` belong to the run, not to the chain, so they carry
  // over from one chain to the next. A member is done only when both returned values are true.
  auto [result, actual] = _install_component_with_optional_overlay(id, *record, run.explicit_ids, run.full_prefix,
                                                                   &run.overlay_attempted, &run.covered_roots);
  if (result && actual) {
    // A member at `pending_reboot` is not treated as cut off even with a cancel set. It goes to
    // the failure branch, and the next cancel point ends the request.
    record_member_done(run, id);
  } else if (get_cancel_operation() && status_tag(id) != ComponentTag::pending_reboot) {
    // The stop cut the install off: cancelled, in the install request's words.
    run.results.set(id, InstallResult::cancelled, INTERRUPTED_NOT_INSTALLED);
    stop_reinstall(run);
    return false;
  } else {
    record_member_failure(run, chain, id);
  }
  if (run.handler) process_wait(30);
  sleep_for(0.5);
  return true;
}

// Whatever could leave the chain alone is settled before the first removal. Then all members are
// removed, and only after that are they installed. False means a cancel, so failed and skipped
// members still return true.
bool ComponentInstaller::reinstall_chain(MemberRun& run, const std::vector<std::string>& members, size_t index,
                                         size_t total) {
  MemberChain chain{members, {}, {}};
  // Without apt a member that needs it could be removed but not put back:
  // such a chain is left as it is.
  run.chain_left_as_is = !run.repos.apt_ready && std::any_of(members.begin(), members.end(), requires_repos);
  if (run.chain_left_as_is) {
    for (const auto& id : members) skip_member(run, chain, id, apt_skip_reason(run.repos));
    return true;
  }
  run.chain_left_as_is = left_as_it_cannot_come_back(run, chain);
  if (run.chain_left_as_is) return true;
  if (run.full_prefix) chain.image_prefix_of = _build_full_prefix_descendant_map(members);
  if (!remove_for_reinstall(run, chain, index, total)) return false;
  // Replaces the `missing` that a removal leaves with `pending`. Members whose removal failed keep
  // their `error`.
  if (status_manager)
    for (const auto& id : members)
      if (!chain.failed_or_skipped.count(id)) set_status(id, ComponentTag::pending);
  if (run.handler) stop_chain_wineservers(members, "");
  // Each successful removal cleared its checkbox, so the selection is put back here.
  for (const auto& id : members) _set_component_checkbox(id, true);

  const std::string position = std::to_string(index + 1) + "/" + std::to_string(total);
  for (const auto& id : members)
    if (!reinstall_member(run, chain, id, position)) return false;
  // The loop's cancel point comes before a chain: after the last one it is here.
  if (index + 1 == total && get_cancel_operation()) {
    stop_reinstall(run);
    return false;
  }
  return true;
}

// Members a cancel or a skip left before their turn still show `reinstalling`,
// or `pending` once removed; one whose removal a cancel cut short shows
// `removing`. All are tested afresh.
void ComponentInstaller::retest_unfinished_members(const OperationContext& context) {
  if (!status_manager) return;
  for (const auto& id : context.resolved_components) {
    // Read once and compared with the three in-between tags. A member that already has a final
    // one, such as `error` or `pending_reboot`, is not tested again.
    ComponentTag tag = status_tag(id);
    if ((tag == ComponentTag::reinstalling || tag == ComponentTag::removing || tag == ComponentTag::pending) &&
        _get_component_config(id))
      set_status(id, check_component_status(id) ? ComponentTag::ok : ComponentTag::missing);
  }
}

bool ComponentInstaller::reinstall_components(const std::vector<std::string>& component_ids) {
  begin_request_operation();
  // Cleared before the first early return, so a request that ends early does not leave an earlier
  // request's results on this thread.
  set_last_install_results_on_this_thread({});
  if (component_ids.empty()) {
    log_error("Список компонентов для переустановки пуст");
    return false;
  }
  OperationContext context;
  RepositoryStepResult repos;
  if (!prepare_operation(true, component_ids, context, repos)) return false;
  if (context.chains.empty()) {
    log_warning("[REINSTALL] Нет цепочек для переустановки");
    return true;
  }
  // Comes before anything is tagged or ticked, so a refused request leaves no member showing
  // `reinstalling`.
  if (!reinstall_chains_independent(context)) return false;
  // The one state all chains share: the lambdas below hold it by reference, and the end report,
  // the closing step and the return value are taken from it.
  MemberRun run = begin_member_run(true, component_ids, repos);
  show_reinstall_start(context, component_ids);

  const size_t n = context.chains.size();
  auto reinstall_members = [&](const std::vector<std::string>& chain, size_t index) {
    return reinstall_chain(run, chain, index, n);
  };
  // A chain left as it is ran nothing whose Wine servers would need stopping.
  ChainStep stop_wine;
  if (run.handler)
    stop_wine = [&](const std::vector<std::string>& chain) {
      if (!run.chain_left_as_is) stop_chain_wineservers(chain, "");
    };
  // No tag: a reinstall's chains have no head line and no wait line.
  if (!run_chain_loop(context.chains, {"", "", REINSTALL_CANCELLED}, reinstall_members, stop_wine)) {
    // Needed for a cancel the loop notices itself between chains, where stop_reinstall was not
    // called. After a cancel inside a chain it sets the same values again.
    run.success = false;
    run.cancelled = true;
  }
  if (run.handler) process_wait(30);

  // Comes after the last chain and before the end report, so no in-between tag is still showing
  // when the request is reported as over.
  retest_unfinished_members(context);
  static constexpr RequestEndTexts texts{"Все компоненты переустановлены успешно",
                                         "Некоторые компоненты не переустановлены", "Переустановка завершена",
                                         "Переустановка прервана", "Ошибка переустановки компонентов",
                                         "Ошибка переустановки", "Некоторые компоненты не переустановлены"};
  // Failure outranks skipping: skipped members are looked for only while `run.success` holds. The
  // method can therefore return true although some members were left out.
  report_request_end(!run.success                            ? RequestEnd::not_done
                     : run.results.any(InstallResult::skipped) ? RequestEnd::some_left_out
                                                             : RequestEnd::all_done,
                     texts);
  close_member_run(run, context);
  return run.success;
}

}  // namespace qvt
