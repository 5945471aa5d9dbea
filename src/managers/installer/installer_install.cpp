// The install request: chain by chain, member by member, through the
// category handlers, with the progress bar shared by archive size, the
// optional full-prefix overlay, and the "[SUMMARY]" block at the end.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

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
#include "core/text/strings.h"
#include "utils/components/component_utils.h"
#include "utils/credentials/smb_prompt.h"

namespace fs = std::filesystem;

namespace qvt {

namespace {


constexpr double MIB = 1024.0 * 1024.0;

std::string whole(double value) { return std::to_string(std::llround(value)); }

const char* CANCELLED = "Установка прервана пользователем";
const char* INTERRUPTED_NOT_INSTALLED = "установка прервана остановкой, компонент не установлен";

}  // namespace

// ---- shared pieces ----

void ComponentInstaller::stop_chain_wineservers(const std::vector<std::string>& chain, const std::string& log_tag) {
  ComponentHandler* handler = _get_any_handler();
  if (!handler) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& id : chain) {
    const Json* record = find_component(id);
    if (!record) continue;
    std::string category = json_text(*record, "category");
    if (category != "wine_environment" && category != "wine_application" && category != "wine_packages") continue;
    std::string source = json_text(*record, "wine_source");
    std::string prefix = json_text(*record, "wineprefix_path");
    if (source.empty() || prefix.empty()) continue;
    if (std::find(pairs.begin(), pairs.end(), std::make_pair(source, prefix)) == pairs.end())
      pairs.emplace_back(source, prefix);
  }
  for (const auto& [source, prefix] : pairs) {
    try {
      seams_.terminate_wineserver(*handler, source, prefix);
    } catch (const std::exception& e) {
      if (!log_tag.empty())
        log_warning(log_tag + " Ошибка при остановке wineserver (" + source + "/" + prefix + "): " + e.what());
    }
  }
  if (pairs.empty()) {
    for (const char* source : {"system", "kelmora"}) {
      try {
        seams_.terminate_wineserver(*handler, source, "");
      } catch (const std::exception& e) {
        if (!log_tag.empty()) log_warning(log_tag + " Ошибка при остановке wineserver (" + source + "): " + e.what());
      }
    }
  }
  process_wait(30);
  sleep_for(2);
}

void ComponentInstaller::pause_before_next(const std::vector<std::string>& chain, size_t position) const {
  if (position + 1 >= chain.size()) return;
  const Json* next = find_component(chain[position + 1]);
  std::string category = next ? json_text(*next, "category") : "";
  if (category == "winetricks" || category == "wine_application" || category == "wine_environment")
    sleep_for(1);
  else if (category == "desktop_shortcut")
    sleep_for(0.1);
  else
    sleep_for(0.5);
}

SystemChecksSetup ComponentInstaller::system_checks_setup(bool reinstall) {
  SystemChecksSetup setup;
  setup.wording = reinstall ? SystemChecksWording::reinstall : SystemChecksWording::install;
  setup.updater = checks_updater();
  setup.marker = &system_update_marker_;
  setup.progress_manager = progress_manager.get();
  setup.wait_for_offline_repo = [this] { _wait_for_offline_repo_prepare(); };
  if (check_disk_space_var) setup.check_disk_space_option = [this] { return read_check_disk_space_option().value_or(true); };
  return setup;
}

// ---- single install ----

bool ComponentInstaller::install_component(const std::string& component_id,
                                           const std::optional<ProgressRange>& progress_range) {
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
  ComponentHandler* handler = _get_handler_for_component(component_id);
  if (!handler) {
    log_error("Ошибка: handler не найден для категории '" + category + "' компонента '" + component_id + "'");
    set_status(component_id, "error");
    return false;
  }
  handler->_current_progress_range = progress_range;
  return handler->install(component_id, *record);
}

// ---- weights ----

std::map<std::string, ComponentWeight> ComponentInstaller::_calculate_component_weights(
    const std::vector<std::string>& component_ids) {
  std::map<std::string, ComponentWeight> weights;
  double total = 0;
  for (const auto& id : component_ids) {
    ComponentWeight w;
    auto record = _get_component_config(id);
    if (!record) {
      w.weight = 100 * MIB;
    } else if (std::string source_dir = json_text(*record, "source_dir"); !source_dir.empty()) {
      fs::path base = _get_kelmora_dir();
      std::string group = json_text(*record, "archive_group");
      if (!group.empty()) base /= group;
      std::string name = json_text(*record, "archive_name");
      if (name.empty()) name = source_dir + ".tar.gz";
      w.weight = 500 * MIB;
      for (const fs::path& candidate : {base / name, base / (source_dir + ".tar")}) {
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
      std::string category = json_text(*record, "category");
      w.weight = category == "winetricks"         ? 200 * MIB
                 : category == "wine_packages"    ? 50 * MIB
                 : category == "wine_application" ? 300 * MIB
                                                  : 100 * MIB;
    }
    w.size = w.weight;
    total += w.weight;
    weights[id] = w;
  }
  for (auto& [id, w] : weights)
    w.normalized_weight = total > 0 ? w.weight / total : 1.0 / static_cast<double>(weights.size());
  return weights;
}

// ---- member tests ----

std::pair<bool, std::vector<std::string>> ComponentInstaller::_check_dependencies_status(
    const std::string& component_id) {
  auto record = _get_component_config(component_id);
  if (!record || !status_manager) return {true, {}};
  std::vector<std::string> failed;
  for (const auto& dependency : json_text_list(*record, "dependencies")) {
    std::optional<Json> dep_record;
    if (const Json* catalog = find_component(dependency))
      dep_record = *catalog;
    else
      dep_record = wine_app_manager.get_instance_config(dependency);
    if (!dep_record) continue;
    std::string name = json_text(*dep_record, "name", dependency);
    if (status_manager->get_component_status(dependency, name).tag == "error") failed.push_back(dependency);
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

void ComponentInstaller::_normalize_component_final_status(const std::string& component_id) {
  if (!status_manager) return;
  try {
    if (status_tag(component_id) == "pending_reboot") return;
    set_status(component_id, check_component_status(component_id) ? "ok" : "missing");
  } catch (const std::exception&) {
  }
}

std::pair<bool, bool> ComponentInstaller::_install_component_with_optional_overlay(
    const std::string& component_id, const Json& component_config, const std::set<std::string>& explicit_selected_ids,
    bool full_prefix_mode_enabled, std::set<std::string>* full_prefix_overlay_attempted,
    std::set<std::string>* full_prefix_covered_roots, const std::optional<ProgressRange>& progress_range) {
  bool installed_now = explicit_selected_ids.count(component_id) && _is_leaf_child_component(component_id) &&
                               !full_prefix_mode_enabled
                           ? false
                           : check_component_status(component_id);
  std::set<std::string> local_attempted, local_covered;
  if (!full_prefix_overlay_attempted) full_prefix_overlay_attempted = &local_attempted;
  if (!full_prefix_covered_roots) full_prefix_covered_roots = &local_covered;
  if (full_prefix_mode_enabled && !full_prefix_overlay_attempted->count(component_id) &&
      json_text(component_config, "category") == "wine_environment") {
    full_prefix_overlay_attempted->insert(component_id);
    bool applied = false;
    try {
      applied = _try_apply_full_prefix_overlay(component_id, component_config, progress_range);
    } catch (const std::exception& e) {
      gui_warning("[PREFIX_ARCHIVE] Не удалось обработать режим полного префикса для " + component_id + ": " +
                  e.what());
    }
    if (applied) {
      if (_check_component_status_with_grace(component_id)) {
        full_prefix_covered_roots->insert(component_id);
        return {true, true};
      }
      gui_warning("[PREFIX_ARCHIVE] После наката " + _resolve_full_prefix_archive_id(component_config) +
                  " компонент " + component_id + " не подтвержден, выполняю fallback-установку");
    }
  }
  bool result = installed_now ? true : install_component(component_id, progress_range);
  bool actual = _check_component_status_with_grace(component_id);
  return {result, actual};
}

// ---- summary ----

void ComponentInstaller::_print_install_summary(const ComponentResults& results, const std::string& title,
                                                const std::string& cancelled_line) {
  const bool cancelled = !cancelled_line.empty();
  try {
    gui_info("[SUMMARY] ===== " + title + " =====");
    if (cancelled) gui_warning("[SUMMARY] " + cancelled_line);
    // One count a result, in this order; the cancelled members only when the request was.
    for (InstallResult kind : {InstallResult::ok, InstallResult::skipped, InstallResult::failed, InstallResult::cancelled}) {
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

// ---- the request ----

void ComponentInstaller::record_cancelled_members(ComponentResults& results, const std::vector<std::string>& members,
                                                  const std::string& interrupted, bool reinstall) {
  for (const auto& id : members) {
    if (results.find(id) || dependency_graph->_is_section_header(id)) continue;
    bool installed = false;
    try {
      installed = check_component_status(id);
    } catch (const std::exception&) {
    }
    if (reinstall)
      results.set(id, InstallResult::cancelled, installed ? "не начато" : "удалён, не установлен заново");
    else if (installed)
      results.set(id, InstallResult::ok);
    else
      results.set(id, InstallResult::cancelled, id == interrupted ? INTERRUPTED_NOT_INSTALLED : "не начато");
  }
}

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
  _execute_operation_prefetch(_plan_operation_archives(context));

  SystemChecksSetup setup = system_checks_setup(reinstall);
  repos = run_repository_step(setup, context.need_repos, !context.chains.empty());
  return run_system_checks(setup, context.need_repos, context.skip_system_checks, repos.apt_ready);
}

bool ComponentInstaller::install_components(const std::vector<std::string>& component_ids) {
  begin_request_operation();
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

  const auto& chains = context.chains;
  if (chains.empty()) {
    log_warning("[INSTALL] Нет цепочек для установки");
    return true;
  }
  const size_t n = chains.size();
  log_info("[INSTALL] Получено " + std::to_string(n) + " независимых цепочек");
  log_info("[INSTALL] Всего компонентов: " + std::to_string(context.resolved_components.size()));
  log_info("Компоненты для установки (в " + std::to_string(n) + " цепочках): " +
           join(context.resolved_components, ", "));
  report_progress("progress", "Установка компонентов", 0, 0,
                  "Установка компонентов: " + join(context.resolved_components, ", "));

  if (status_manager) {
    for (const auto& id : context.resolved_components) {
      if (dependency_graph->_is_section_header(id) || !find_component(id)) continue;
      if (!check_component_status(id))
        set_status(id, "pending");
      else
        log_info("Компонент " + id + " уже установлен, статус не меняем");
    }
  }

  ComponentResults results;
  bool success = true;
  bool cancelled = false;
  bool error_detected = false;
  bool pending_reboot_detected = false;
  const bool full_prefix = _is_full_prefix_overlay_enabled();
  const std::set<std::string> explicit_ids(component_ids.begin(), component_ids.end());
  std::set<std::string> overlay_attempted, covered_roots;
  ComponentHandler* handler = _get_any_handler();
  std::string running;  // the member whose install step has begun and has no result yet

  auto weights = _calculate_component_weights(context.resolved_components);
  std::map<std::string, ProgressRange> ranges;
  double current = 0;
  for (const auto& id : context.resolved_components) {
    double share = 100.0 * weights[id].normalized_weight;
    ranges[id] = {current, std::min(100.0, current + share)};
    current += share;
  }

  auto skip = [&](const std::string& id, const std::string& reason, std::set<std::string>& chain_failed_or_skipped) {
    gui_warning("[SKIP] " + id + ": " + reason);
    results.set(id, InstallResult::skipped, reason);
    chain_failed_or_skipped.insert(id);
  };

  auto install_members = [&](const std::vector<std::string>& chain, size_t index) {
    std::set<std::string> chain_failed_or_skipped;
    std::map<std::string, std::string> descendant_map;
    if (full_prefix) descendant_map = _build_full_prefix_descendant_map(chain);

    // A cancel point: the texts, the cancel report, and the end of this chain's members.
    auto cancelled_here = [&](const char* detail) {
      if (!get_cancel_operation()) return false;
      if (detail) log_warning(detail);
      gui_warning(CANCELLED);
      report_progress("cancel", "Установка отменена", 0, 0, CANCELLED);
      success = false;
      cancelled = true;
      return true;
    };

    for (size_t p = 0; p < chain.size(); ++p) {
      const std::string& id = chain[p];
      if (cancelled_here(nullptr)) break;

      bool installed = explicit_ids.count(id) && _is_leaf_child_component(id) && !full_prefix
                           ? false
                           : check_component_status(id);
      if (!installed && full_prefix) {
        auto it = descendant_map.find(id);
        if (it != descendant_map.end() && covered_roots.count(it->second))
          installed = _check_component_status_with_grace(id, 12, 0.25);
      }
      if (installed) {
        bool now = check_component_status(id);
        if (status_manager) {
          set_status(id, now ? "ok" : "missing");
          if (now) _set_component_checkbox(id, false);
        }
        if (now)
          results.set(id, InstallResult::ok);
        else
          results.set(id, InstallResult::skipped, "уже был в цепочке, но не установлен");
        continue;
      }

      if (json_truthy(get_component_field(id, "requires_repos", true)) && !repos.apt_ready) {
        skip(id, "APT недоступен: " + (repos.apt_problem.empty() ? "репозитории недоступны" : repos.apt_problem),
             chain_failed_or_skipped);
        continue;
      }
      auto record = _get_component_config(id);
      std::vector<std::string> unmet;
      if (record)
        for (const auto& dependency : json_text_list(*record, "dependencies"))
          if (chain_failed_or_skipped.count(dependency)) unmet.push_back(dependency);
      if (!unmet.empty()) {
        skip(id, "зависимости не выполнены: " + join(unmet, ", "), chain_failed_or_skipped);
        continue;
      }
      if (p > 0 && handler) seams_.ensure_no_conflicting_processes(30);
      if (get_cancel_operation()) {
        gui_warning("Установка прервана пользователем перед установкой компонента");
        report_progress("cancel", "Установка отменена", 0, 0, CANCELLED);
        success = false;
        cancelled = true;
        break;
      }
      auto [deps_ok, failed_deps] = _check_dependencies_status(id);
      if (!deps_ok) {
        std::vector<std::string> names;
        for (const auto& dependency : failed_deps) names.push_back(component_name(dependency));
        skip(id, "зависимости в ошибке: " + join(names, ", "), chain_failed_or_skipped);
        success = false;
        continue;
      }

      const ProgressRange range = ranges.count(id) ? ranges[id] : ProgressRange{0, 100};
      const std::string name = component_name(id);
      gui_info("Установка компонента: " + name);
      log_info("Установка компонента " + id + " с диапазоном прогресса: " + whole(range.first) + "%-" +
               whole(range.second) + "%");
      report_progress("progress", "Установка: " + name, range.first, range.first,
                      "Устанавливается компонент: " + name + " (" + std::to_string(p + 1) + "/" +
                          std::to_string(chain.size()) + ")");

      running = id;
      auto [result, actual] = _install_component_with_optional_overlay(
          id, record.value_or(Json::object()), explicit_ids, full_prefix, &overlay_attempted, &covered_roots, range);
      (void)actual;
      // The component the stop cut off is named in the summary as not installed.
      if (!result && get_cancel_operation()) results.set(id, InstallResult::cancelled, INTERRUPTED_NOT_INSTALLED);
      if (cancelled_here("Установка прервана пользователем после установки компонента")) break;

      if (result) {
        if (handler) process_wait(30);
        if (cancelled_here("Установка прервана пользователем после завершения процессов")) break;
        const Json* catalog = find_component(id);
        if (handler && catalog && json_text(*catalog, "category") == "winetricks") {
          sleep_for(2);
          try {
            seams_.terminate_wineserver(*handler, "", "");
          } catch (const std::exception& e) {
            log_warning(std::string("[INSTALL] Ошибка при остановке wineserver: ") + e.what());
          }
          process_wait(10);
        }
        if (cancelled_here("Установка прервана пользователем после остановки wineserver")) break;
        pause_before_next(chain, p);
        _normalize_component_final_status(id);
        if (_check_component_status_with_grace(id)) _set_component_checkbox(id, false);
        results.set(id, InstallResult::ok);
      } else if (status_tag(id) == "pending_reboot") {
        pending_reboot_detected = true;
        results.set(id, InstallResult::ok);
      } else {
        gui_info("Ошибка установки компонента: " + name);
        set_status(id, "error");
        success = false;
        error_detected = true;
        results.set(id, InstallResult::failed, "ошибка установки");
        chain_failed_or_skipped.insert(id);
      }
      running.clear();
    }

    log_info("[INSTALL] Цепочка " + std::to_string(index + 1) + "/" + std::to_string(n) + " завершена");
    return true;
  };
  ChainStep stop_wine;
  if (handler) stop_wine = [&](const std::vector<std::string>& chain) { stop_chain_wineservers(chain, "[INSTALL]"); };
  if (!run_chain_loop(chains, {"INSTALL", "", CANCELLED}, install_members, stop_wine)) {
    success = false;
    cancelled = true;
  }

  if (handler) process_wait(30);

  bool any_skipped = std::any_of(results.entries().begin(), results.entries().end(),
                                 [](const auto& entry) { return entry.second.status == InstallResult::skipped; });
  if (!cancelled && (success || (pending_reboot_detected && !error_detected))) {
    if (pending_reboot_detected) {
      log_info("Установка завершена, требуется перезагрузка");
      report_progress("complete", "Требуется перезагрузка", 100, 100, "Требуется перезагрузка для применения настроек");
    } else if (any_skipped) {
      // Skipped members are not installed: the request does not close as a full success.
      log_info("Некоторые компоненты не установлены");
      report_progress("complete", "Установка завершена", 100, 100, "Некоторые компоненты не установлены");
    } else {
      log_info("Все компоненты установлены успешно");
      report_progress("complete", "Установка завершена", 100, 100, "Все компоненты установлены успешно");
    }
  } else {
    log_info("Некоторые компоненты не установлены");
    if (!get_cancel_operation())
      report_progress("cancel", "Установка прервана", 0, 0, "Ошибка установки компонентов");
  }
  if (cancelled) record_cancelled_members(results, context.resolved_components, running);
  _print_install_summary(results, "Сводка установки", cancelled ? CANCELLED : "");
  set_last_install_results_on_this_thread(results);
  reset_dependency_graph();
  // A cancelled request did not install what was asked: its callers read false.
  return !error_detected && !cancelled;
}

}  // namespace qvt
