// Uninstall and reinstall: a shared chain runner removes members children
// first; a reinstall then installs each chain again, parents first, with the
// install flow's step.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "handlers/component_handler.h"
#include "managers/installer/chain_loop.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/operation_begun.h"
#include "managers/installer/install_system_checks.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace fs = std::filesystem;

namespace qvt {

namespace {


const char* UNINSTALL_CANCELLED = "Удаление прервано пользователем";
const char* REINSTALL_CANCELLED = "Переустановка прервана пользователем";

}  // namespace

// ---- single removal ----

bool ComponentInstaller::uninstall_component(const std::string& component_id) {
  auto record = _get_component_config(component_id);
  if (!record) {
    log_error("Ошибка: компонент '" + component_id + "' не найден в конфигурации");
    return false;
  }
  std::string category = json_text(*record, "category");
  if (category.empty()) {
    log_error("Ошибка: компонент '" + component_id + "' не имеет категории");
    set_status(component_id, "error");
    return false;
  }
  if (ComponentHandler* handler = component_handlers.find(category)) return handler->uninstall(component_id, *record);
  log_error("Ошибка: неизвестная категория '" + category + "' для компонента '" + component_id + "'");
  set_status(component_id, "error");
  return false;
}

std::pair<bool, bool> ComponentInstaller::_uninstall_component_with_post_actions(
    const std::string& component_id, const Json& component_config, ComponentHandler* handler, int idx,
    const std::vector<std::string>& chain, bool preserve_status, bool update_missing_on_success,
    const std::string& log_prefix) {
  const std::string name = component_name(component_id);
  gui_info("Удаление компонента: " + name);
  log_info("[" + log_prefix + "] Попытка удаления компонента " + component_id + "...");
  // A reinstall's members show `reinstalling`, which the handlers' own
  // `removing` never replaces, so the removal is shown here.
  if (preserve_status && status_manager) set_status(component_id, "removing");
  report_progress("progress", "Удаление: " + name, 0, 0,
                  "Удаляется компонент: " + name + " (" + std::to_string(idx + 1) + "/" +
                      std::to_string(chain.size()) + ")");
  bool result = false;
  if (preserve_status) {
    ComponentHandler* remover = _get_handler_for_component(component_id);
    if (!remover) {
      log_warning("[" + log_prefix + "] Handler не найден для " + component_id + ", пропускаем");
      return {false, false};
    }
    result = remover->uninstall(component_id, component_config);
  } else {
    result = uninstall_component(component_id);
  }
  if (get_cancel_operation()) {
    log_warning("Удаление прервано пользователем после удаления компонента");
    gui_warning(UNINSTALL_CANCELLED);
    report_progress("cancel", "Удаление отменено", 0, 0, UNINSTALL_CANCELLED);
    return {result, true};
  }
  if (result) {
    gui_info("Компонент " + name + " успешно удален");
    _set_component_checkbox(component_id, false);
    if (update_missing_on_success && status_manager) set_status(component_id, "missing");
    if (handler) {
      process_wait(30);
      const Json* catalog = find_component(component_id);
      if (catalog && json_text(*catalog, "category") == "winetricks") {
        sleep_for(2);
        try {
          seams_.terminate_wineserver(*handler, "", "");
        } catch (const std::exception& e) {
          log_warning("[" + log_prefix + "] Ошибка при остановке wineserver: " + e.what());
        }
        process_wait(10);
      }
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
  UninstallChainResult outcome;
  auto cancel = [&outcome, this] {
    report_progress("cancel", "Удаление отменено", 0, 0, UNINSTALL_CANCELLED);
    outcome.success = false;
    outcome.cancelled = true;
    return outcome;
  };
  for (size_t p = 0; p < chain.size(); ++p) {
    const std::string& id = chain[p];
    if (get_cancel_operation()) {
      gui_warning(UNINSTALL_CANCELLED);
      return cancel();
    }
    if (p > 0 && handler) seams_.ensure_no_conflicting_processes(30);
    Json record = _get_component_config(id).value_or(Json::object());

    bool present = false;
    std::string path = json_text(record, "path");
    if (check_path_presence && !path.empty()) {
      if (path.starts_with("~/")) {
        path = expand_user_path(path);
      } else if (path.starts_with("drive_c/")) {
        std::string prefix = json_text(record, "wineprefix_path");
        if (prefix.empty())
          if (const Json* main_prefix = find_component("tovrix_wineprefix"))
            prefix = json_text(*main_prefix, "wineprefix_path");
        if (prefix.empty())
          throw UninstallPathError("Не удалось определить wineprefix_path для компонента " + id +
                                   " (путь drive_c): в конфигурации нет wineprefix_path, tovrix_wineprefix "
                                   "отсутствует или без wineprefix_path.");
        path = (fs::path(expand_user_path(prefix)) / path).string();
      }
      std::error_code ec;
      present = fs::exists(path, ec);
    }
    if (get_cancel_operation()) {
      log_warning("Удаление прервано пользователем перед удалением компонента");
      gui_info(UNINSTALL_CANCELLED);
      return cancel();
    }
    if (!check_component_status(id) && !present) {
      log_info("[" + log_prefix + "] Компонент " + id + " не установлен, пропускаем");
      outcome.removed_ids.insert(id);
      continue;
    }
    auto [removed, cancelled] = _uninstall_component_with_post_actions(
        id, record, handler, static_cast<int>(p), chain, preserve_status, update_missing_on_success, log_prefix);
    outcome.removed_ids.insert(id);
    if (!removed) {
      gui_info("Ошибка удаления компонента: " + component_name(id));
      outcome.success = false;
      outcome.failed_ids.insert(id);
      if (mark_error_on_failure && status_manager) set_status(id, "error");
    }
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

bool ComponentInstaller::uninstall_components(const std::vector<std::string>& component_ids) {
  begin_request_operation();
  if (component_ids.empty()) {
    log_error("Список компонентов для удаления пуст");
    return false;
  }
  log_info("Начало удаления компонентов: " + join(component_ids, ", "));
  auto chains = dependency_graph->get_uninstall_chains(
      component_ids, [this](const std::string& id) { return check_component_status(id); });
  std::vector<std::string> members;
  for (const auto& chain : chains) {
    log_info("[UNINSTALL] Цепочка для " + chain.root + ": " + std::to_string(chain.all.size()) +
             " компонентов (дети → родители)");
    members.insert(members.end(), chain.all.begin(), chain.all.end());
  }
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
  auto remove_members = [&](const std::vector<std::string>& chain, size_t index) {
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

  // Catalog children of what is now gone show `missing` when they are not installed either.
  if (status_manager) {
    for (const auto& member : members) {
      if (check_component_status(member)) continue;
      for (const auto& [other, record] : components_config().items()) {
        if (other == member) continue;
        auto deps = json_text_list(record, "dependencies");
        if (std::find(deps.begin(), deps.end(), member) == deps.end()) continue;
        if (!check_component_status(other)) set_status(other, "missing");
      }
    }
  }
  if (result) {
    log_info("Все компоненты удалены успешно");
    report_progress("complete", "Удаление завершено", 100, 100, "Все компоненты удалены успешно");
  } else {
    log_info("Некоторые компоненты не удалены");
    if (!get_cancel_operation()) report_progress("cancel", "Удаление прервано", 0, 0, "Ошибка удаления компонентов");
  }
  reset_dependency_graph();
  return result;
}

// ---- reinstall request ----

bool ComponentInstaller::reinstall_components(const std::vector<std::string>& component_ids) {
  begin_request_operation();
  set_last_install_results_on_this_thread({});
  if (component_ids.empty()) {
    log_error("Список компонентов для переустановки пуст");
    return false;
  }
  OperationContext context;
  RepositoryStepResult repos;
  if (!prepare_operation(true, component_ids, context, repos)) return false;

  const auto& chains = context.chains;
  if (chains.empty()) {
    log_warning("[REINSTALL] Нет цепочек для переустановки");
    return true;
  }
  auto [independent, overlaps] = dependency_graph->validate_chains_independence(context.chain_dicts);
  if (!independent) {
    log_error("[ERROR] Обнаружено пересечение цепочек: " + quote_id_list(overlaps));
    for (const auto& overlap : overlaps) log_error("  - " + overlap);
    return false;
  }

  ComponentResults results;
  bool success = true;
  bool cancelled = false;
  const bool full_prefix = _is_full_prefix_overlay_enabled();
  std::set<std::string> overlay_attempted, covered_roots;
  const std::set<std::string> explicit_ids(component_ids.begin(), component_ids.end());
  const std::string apt_reason =
      "APT недоступен: " + (repos.apt_problem.empty() ? std::string("репозитории недоступны") : repos.apt_problem);

  if (status_manager)
    for (const auto& id : context.resolved_components) {
      if (_get_component_config(id))
        set_status(id, "reinstalling");
      else
        log_warning("[REINSTALL] Конфигурация не найдена для " + id + ", пропускаем");
    }
  for (const auto& id : context.resolved_components) _set_component_checkbox(id, true);
  report_progress("progress", "Переустановка компонентов", 0, 0,
                  "Переустановка компонентов: " + join(component_ids, ", "));
  ComponentHandler* handler = _get_any_handler();

  auto skip = [&](const std::string& id, const std::string& reason) {
    gui_warning("[SKIP] " + id + ": " + reason);
    results.set(id, InstallResult::skipped, reason);
  };
  auto stop_here = [&] {
    gui_warning(REINSTALL_CANCELLED);
    success = false;
    cancelled = true;
  };

  const size_t n = chains.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& chain = chains[i];
    const std::string position = std::to_string(i + 1) + "/" + std::to_string(n);
    if (get_cancel_operation()) {
      stop_here();
      break;
    }
    // Without apt a member that needs it could be removed but not put back:
    // such a chain is left as it is.
    if (!repos.apt_ready &&
        std::any_of(chain.begin(), chain.end(),
                    [](const std::string& id) { return json_truthy(get_component_field(id, "requires_repos", true)); })) {
      for (const auto& id : chain) skip(id, apt_reason);
      continue;
    }
    std::set<std::string> handled, chain_failed_or_skipped;
    std::map<std::string, std::string> descendant_map;
    if (full_prefix) descendant_map = _build_full_prefix_descendant_map(chain);

    std::vector<std::string> reversed(chain.rbegin(), chain.rend());
    UninstallChainResult removal = _execute_uninstall_chain(reversed, handler, static_cast<int>(i + 1),
                                                            static_cast<int>(n), true, true, false, true, "REINSTALL");
    for (const auto& id : chain) {
      if (!removal.failed_ids.count(id)) continue;
      chain_failed_or_skipped.insert(id);
      results.set(id, InstallResult::failed, "ошибка удаления");
      log_error("[REINSTALL] Ошибка удаления компонента " + id);
    }
    if (!removal.success) success = false;
    if (removal.cancelled || get_cancel_operation()) {
      stop_here();
      break;
    }
    if (status_manager)
      for (const auto& id : chain)
        if (!chain_failed_or_skipped.count(id)) set_status(id, "pending");
    if (handler) stop_chain_wineservers(chain, "");
    for (const auto& id : chain) _set_component_checkbox(id, true);

    for (const auto& id : chain) {
      if (handled.count(id)) continue;
      if (get_cancel_operation()) {
        stop_here();
        break;
      }
      auto record = _get_component_config(id);
      if (!record) {
        log_warning("[REINSTALL] Конфигурация не найдена для " + id + ", пропускаем");
        handled.insert(id);
        continue;
      }
      if (!_get_handler_for_component(id)) {
        log_warning("[REINSTALL] Handler не найден для " + id + ", пропускаем");
        handled.insert(id);
        continue;
      }
      if (full_prefix) {
        auto it = descendant_map.find(id);
        if (it != descendant_map.end() && covered_roots.count(it->second) &&
            _check_component_status_with_grace(id, 12, 0.25)) {
          handled.insert(id);
          _normalize_component_final_status(id);
          _set_component_checkbox(id, false);
          results.set(id, InstallResult::ok);
          gui_info("[PREFIX_ARCHIVE] " + id + " подтвержден после наката полного префикса, отдельная установка пропущена");
          continue;
        }
      }
      if (json_truthy(get_component_field(id, "requires_repos", true)) && !repos.apt_ready) {
        skip(id, apt_reason);
        chain_failed_or_skipped.insert(id);
        handled.insert(id);
        continue;
      }
      std::vector<std::string> unmet;
      for (const auto& dependency : json_text_list(*record, "dependencies"))
        if (chain_failed_or_skipped.count(dependency)) unmet.push_back(dependency);
      if (!unmet.empty()) {
        skip(id, "зависимости не выполнены: " + join(unmet, ", "));
        chain_failed_or_skipped.insert(id);
        handled.insert(id);
        continue;
      }
      const std::string name = component_name(id);
      gui_info("Переустановка (установка): " + name);
      report_progress("progress", "Переустановка (установка): " + name, 0, 0,
                      "Устанавливается компонент: " + name + " (цепочка " + position + ")");
      auto [result, actual] = _install_component_with_optional_overlay(id, *record, explicit_ids, full_prefix,
                                                                       &overlay_attempted, &covered_roots);
      handled.insert(id);
      if (result && actual) {
        _normalize_component_final_status(id);
        _set_component_checkbox(id, false);
        results.set(id, InstallResult::ok);
      } else if (status_tag(id) == "pending_reboot") {
        results.set(id, InstallResult::ok);
      } else {
        gui_error("Ошибка переустановки (этап установки): " + name);
        log_error("[REINSTALL] Ошибка переустановки компонента " + id);
        set_status(id, "error");
        success = false;
        results.set(id, InstallResult::failed, "ошибка переустановки");
        chain_failed_or_skipped.insert(id);
      }
      if (handler) process_wait(30);
      sleep_for(0.5);
    }
    if (cancelled) break;
    if (i + 1 < n && handler) stop_chain_wineservers(chain, "");
    if (get_cancel_operation()) {
      stop_here();
      break;
    }
  }

  if (handler) process_wait(30);
  // Members a cancel or a skip left before their turn still show `reinstalling`,
  // or `pending` once removed; one whose removal a cancel cut short shows
  // `removing`. All are tested afresh.
  if (status_manager)
    for (const auto& id : context.resolved_components) {
      std::string tag = status_tag(id);
      if ((tag == "reinstalling" || tag == "removing" || tag == "pending") && _get_component_config(id))
        set_status(id, check_component_status(id) ? "ok" : "missing");
    }

  bool any_skipped = std::any_of(results.entries().begin(), results.entries().end(),
                                 [](const auto& entry) { return entry.second.status == InstallResult::skipped; });
  if (success && !any_skipped) {
    log_info("Все компоненты переустановлены успешно");
    report_progress("complete", "Переустановка завершена", 100, 100, "Все компоненты переустановлены успешно");
  } else if (success) {
    // Skipped members were not put back: the request does not close as a full success.
    log_info("Некоторые компоненты не переустановлены");
    report_progress("complete", "Переустановка завершена", 100, 100, "Некоторые компоненты не переустановлены");
  } else {
    log_info("Некоторые компоненты не переустановлены");
    if (!get_cancel_operation())
      report_progress("cancel", "Переустановка прервана", 0, 0, "Ошибка переустановки компонентов");
  }
  if (cancelled) record_cancelled_members(results, context.resolved_components, "", true);
  _print_install_summary(results, "Сводка переустановки", cancelled ? REINSTALL_CANCELLED : "");
  set_last_install_results_on_this_thread(results);
  reset_dependency_graph();
  return success;
}

}  // namespace qvt
