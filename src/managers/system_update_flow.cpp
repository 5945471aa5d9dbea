// The OS update flow of SystemUpdater: readiness, the repository scans, the
// early list refresh and the update check, the resource check, the main
// dist-upgrade and the fallback ladder after it; the update check and the
// detail bars.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/log/print.h"
#include "core/log/task_marker.h"
#include "core/process/activity_tracker.h"
#include "core/progress/progress_manager.h"
#include "managers/repo_readiness.h"
#include "managers/system_updater.h"
#include "repos/apt_sources_list.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Closing line shared by the paths that give up: both failures in `refresh_lists_with_repair` and
// the end of `fallback_ladder`.
constexpr const char* SUMMARY_LINE = "[ERROR] Итог: репозиторий активирован, но обновление пакетов завершилось ошибкой.";
// Added by `report_success` to its details when the timer is to go on, so that the 100 percent
// shown does not read as the end of the whole job.
constexpr const char* COMPONENTS_GO_ON = ", продолжается установка компонентов";
// Makes apt leave fetched archives in its cache after installing them. All four command builders
// below pass it, so a later attempt can reuse earlier downloads until `CACHE_CLEAN` empties the
// cache.
constexpr const char* KEEP_DOWNLOADS = "APT::Keep-Downloaded-Packages=true";

void stage(const std::string& text) { print_task_marker("STAGE", text); }

using Cmd = std::vector<std::string>;

// Works on its own copy of the command and appends at the end, so whatever a builder adds
// afterwards follows the conffile options.
Cmd with_conffile_options(Cmd cmd) {
  cmd.insert(cmd.end(), DPKG_CONFFILE_OPTIONS.begin(), DPKG_CONFFILE_OPTIONS.end());
  return cmd;
}

const Cmd LIST_REFRESH = {"apt-get", "update"};
const Cmd CACHE_CLEAN = {"apt-get", "clean"};

// The widest of the upgrade commands: `dist-upgrade` may install new packages and remove installed
// ones to settle dependencies. It is built here for the main step and for two rungs of the ladder,
// so a change affects all three. `--force-confmiss` has dpkg put back configuration files that
// were deleted.
Cmd main_upgrade(bool file_repositories) {
  Cmd cmd = {"apt-get", "dist-upgrade"};
  if (file_repositories) cmd.push_back("--enable-upgrade");
  cmd.push_back("-y");
  cmd = with_conffile_options(cmd);
  cmd.insert(cmd.end(), {"-o", "Dpkg::Options::=--force-confmiss", "-o", KEEP_DOWNLOADS});
  return cmd;
}

// `--fix-missing` lets apt hold back packages whose archives cannot be fetched and go on with the
// rest, where it would otherwise stop.
Cmd missing_files_upgrade() {
  Cmd cmd = with_conffile_options({"apt-get", "dist-upgrade", "-y", "--fix-missing"});
  cmd.insert(cmd.end(), {"-o", KEEP_DOWNLOADS});
  return cmd;
}

// Plain `upgrade` installs no new packages and removes none; what would need that stays at its
// present version. This makes it the cautious choice after a failed `dist-upgrade`.
Cmd safe_upgrade(bool file_repositories) {
  Cmd cmd = {"apt-get", "upgrade"};
  if (file_repositories) cmd.push_back("--enable-upgrade");
  cmd.push_back("-y");
  cmd = with_conffile_options(cmd);
  cmd.insert(cmd.end(), {"-o", KEEP_DOWNLOADS});
  return cmd;
}

// `--only-upgrade` keeps apt from installing a named package that is not there yet. The last rung
// of the ladder includes `libc-bin`; the retry after a segmentation fault in `_safe_update_retry`
// leaves it out.
Cmd critical_packages(bool with_libc_bin) {
  Cmd cmd = with_conffile_options({"apt-get", "install", "--only-upgrade", "-y"});
  cmd.insert(cmd.end(), {"-o", KEEP_DOWNLOADS, "apt", "dpkg", "libc6"});
  if (with_libc_bin) cmd.push_back("libc-bin");
  return cmd;
}

// A success report in the form the flag picks.
void report_success(const std::string& details, bool stop_timer_on_complete,
                    const std::string& complete_stage = "Обновление завершено",
                    const std::string& progress_stage = "Обновление системы завершено") {
  // Without a progress manager nothing is shown, and the result reaches the caller through the
  // return value of the flow alone.
  auto manager = get_global_progress_manager();
  if (!manager) return;
  // Both forms report 100 percent, but only the "complete" event closes the operation. With the
  // flag false, "progress" is sent and the details get the suffix about the components still to
  // come.
  if (stop_timer_on_complete)
    manager->update_progress("complete", complete_stage, 100.0, 100.0, details);
  else
    manager->update_progress("progress", progress_stage, 100.0, 100.0, details + COMPONENTS_GO_ON);
}

// Asked before a long step, so that no new apt command is started once the user has stopped the
// process. True means the caller has to return false; the messages are already logged.
bool stopped_by_user(bool second_line) {
  if (!get_cancel_operation()) return false;
  log_info("[STOP] Процесс остановлен пользователем");
  if (second_line) log_info("[INFO] Процесс остановлен пользователем");
  return true;
}

// Both tests are plain substring searches on an entry already known to start with `deb`. They do
// not exclude each other: `deb file:/srv/repo stable main` passes this one and the next.
bool not_cdrom(const std::string& line) { return line.find("cdrom:") == std::string::npos; }
bool file_entry(const std::string& line) { return line.find("file:") != std::string::npos; }

}  // namespace

// ---- detail bars -------------------------------------------------------------

DetailedBarsUpdate DetailedBarsUpdate::from(const DetailedProgress& p) {
  // Fills the fields of all three stages, while the overload below fills those of unpacking alone.
  DetailedBarsUpdate u;
  u.download_progress = p.download_progress;
  u.unpack_progress = p.unpack_progress;
  u.config_progress = p.config_progress;
  u.download_count = p.download_count;
  u.unpack_count = p.unpack_count;
  u.config_count = p.config_count;
  u.total_packages = p.total_packages;
  return u;
}

// This source carries texts and knows only the unpack stage. The download and configuration fields
// stay unset, which makes `update_detailed_bars` leave their widgets as they are.
DetailedBarsUpdate DetailedBarsUpdate::from(const DetailedBars& bars) {
  // The whole text has to be a number: "12" gives 12, while "12/40", "abc" and an empty text give
  // no value. Without the test of `end`, "12/40" would pass as 12.
  auto number = [](const std::string& text) -> std::optional<long long> {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
  };
  DetailedBarsUpdate u;
  u.unpack_progress = bars.unpack_progress;
  u.unpack_count = number(bars.unpack_count);
  u.total_packages = number(bars.total_packages);
  return u;
}

void SystemUpdater::update_detailed_bars(const DetailedProgress& detailed_progress) {
  update_detailed_bars(DetailedBarsUpdate::from(detailed_progress));
}

// Both kinds of source end up here, the one place that writes to the widgets. A missing widget or
// value skips just the write that needs it. Exceptions are logged and go no further, so a display
// problem cannot break off an upgrade.
void SystemUpdater::update_detailed_bars(const DetailedBarsUpdate& p) {
  try {
    // Holds references only, so no shared pointer is copied; the entries are valid because `w` and
    // `p` outlive the loop.
    struct Stage {
      const std::shared_ptr<DetailBar>& bar;
      const std::shared_ptr<DetailLabel>& label;
      const std::optional<double>& percent;
      const std::optional<long long>& count;
    };
    const DetailWidgets& w = detail_widgets_;
    for (const Stage& s : {Stage{w.download_progress, w.download_label, p.download_progress, p.download_count},
                           Stage{w.unpack_progress, w.unpack_label, p.unpack_progress, p.unpack_count},
                           Stage{w.config_progress, w.config_label, p.config_progress, p.config_count}}) {
      // The bar needs nothing but a percentage, so it can move while the counts for the label are
      // still unknown.
      if (s.bar && s.percent) s.bar->set_value(*s.percent);
      // The label needs all three values. The percentage is cut, not rounded: 99.9 is shown as
      // 99%, and 100% appears only once it is reached.
      if (s.label && s.percent && s.count && p.total_packages)
        s.label->set_text(format_count_pair(*s.count, *p.total_packages) + " (" +
                          std::to_string(static_cast<long long>(std::trunc(*s.percent))) + "%)");
    }
  } catch (const std::exception& e) {
    log_error(std::string(" Ошибка обновления детальных баров: ") + e.what());
  }
}

// ---- scans and small questions -------------------------------------------------

bool SystemUpdater::scan_list_files(bool (*test)(const std::string& line), const char* hit_main,
                                    const char* hit_folder) {
  // The main list is read before the drop-in files, and the first entry that passes `test` ends
  // the whole scan, so one hit at most is logged. The result says that such an entry exists, not
  // how many there are.
  const RepoPaths& paths = settings_.flow.repo_paths;
  auto scan_file = [&](const fs::path& file, bool in_folder) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened counts as one without a hit: it costs a warning, and the
    // remaining files are still read.
    if (!in) {
      log_warning("   [WARNING] Ошибка чтения " + file.filename().string() + ": " + std::strerror(errno));
      return false;
    }
    std::string raw;
    while (std::getline(in, raw)) {
      const std::string line = trim(raw);
      // The line was trimmed first, so indented entries count. `deb-src` lines begin with `deb`
      // too and therefore reach `test`.
      if (line.empty() || line.starts_with("#") || !line.starts_with("deb") || !test(line)) continue;
      if (in_folder)
        log_info(std::string(hit_folder) + file.filename().string() + ": " + line);
      else
        log_info(std::string(hit_main) + line);
      return true;
    }
    return false;
  };
  // The overloads taking an error code do not throw for a missing path. If the directory does not
  // exist, `ec` is set and the loop body never runs; if reading breaks off midway, the files
  // gathered so far are still scanned.
  std::error_code ec;
  if (fs::exists(paths.sources_list, ec) && scan_file(paths.sources_list, false)) return true;
  std::vector<fs::path> drop_ins;
  for (fs::directory_iterator it(paths.sources_list_d, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".list") drop_ins.push_back(it->path());
  // A directory is listed in no particular order; sorting makes the reported hit the same on each
  // run.
  std::sort(drop_ins.begin(), drop_ins.end());
  for (const auto& file : drop_ins)
    if (scan_file(file, true)) return true;
  return false;
}

// An exception gives the same answer as finding nothing, which ends the update unless the offline
// repository is in use.
bool SystemUpdater::_check_network_repositories() {
  try {
    log_info("[CHECK] Проверка наличия сетевых репозиториев...");
    const bool found = scan_list_files(not_cdrom, "   [OK] Найден сетевой репозиторий: ",
                                       "   [OK] Найден сетевой репозиторий в ");
    if (found)
      log_info("   [OK] Сетевые репозитории настроены");
    else
      log_warning("   [WARNING] Сетевые репозитории НЕ найдены - только cdrom или пусто");
    return found;
  } catch (const std::exception& e) {
    log_error(std::string(" Ошибка проверки репозиториев: ") + e.what());
    return false;
  }
}

// The answer decides whether `main_upgrade` and `safe_upgrade` add `--enable-upgrade`. A failure
// here is no reason to stop: false selects the standard commands.
bool SystemUpdater::_has_file_repositories() {
  try {
    const bool found = scan_list_files(file_entry, "   [DETECT] Найден локальный репозиторий: ",
                                       "   [DETECT] Найден локальный репозиторий в ");
    if (found)
      log_info("   [INFO] Обнаружены локальные file: репозитории - будет использован ключ --enable-upgrade");
    else
      log_info("   [INFO] Локальные репозитории не обнаружены - будут использованы стандартные команды");
    return found;
  } catch (const std::exception& e) {
    log_warning(std::string("   [WARNING] Ошибка при проверке типа репозиториев: ") + e.what());
    return false;
  }
}

// Builds a new list object for each question, so no answer is kept here from before the
// repositories were changed.
bool SystemUpdater::_is_only_offline_repo_active() {
  return AptSourcesList(settings_.flow.repo_paths).is_only_offline_repo_active();
}

void SystemUpdater::_ui_refresh_repositories_tab() {
  try {
    auto* tab = dynamic_cast<RepositoriesTabHost*>(gui_instance());
    // The cast gives null both without a GUI and with one that has no repositories tab; in either
    // case there is nothing to refresh.
    if (!tab || !tab->has_repos_tree()) return;
    // The posted function has its own handler because it may run after this method has returned,
    // when the outer one no longer applies. It captures a bare pointer, so the GUI object must
    // still exist when it runs.
    tab->post_to_tk([tab] {
      try {
        tab->load_repositories();
      } catch (const std::exception& e) {
        gui_warning(std::string("[REPOS] Не удалось обновить вкладку репозиториев: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    gui_warning(std::string("[REPOS] Не удалось обновить вкладку репозиториев: ") + e.what());
  }
}

// The answer has three states: true with a count, false for an up-to-date system, and empty when
// the question could not be settled. `run_update_flow` treats empty as a reason to go on, so a
// failure must not be reported as false. The query reads the package lists already on disk, so
// they have to be refreshed first.
UpdateCheckResult SystemUpdater::check_system_update_needed() {
  UpdateCheckResult result;
  if (!is_linux()) return {false, 0, "Проверка обновлений системы доступна только на Linux."};
  // The failure exits share this helper, which keeps the answer empty and the count 0. The cause
  // goes to the log and the message to the caller.
  auto failed = [](std::string cause, std::string message) {
    log_info("[LOG] check_system_update_needed: " + cause + " -> needs_update=None, " + message);
    return UpdateCheckResult{std::nullopt, 0, std::move(message)};
  };
  try {
    const ChildRun run = ChildProcess::run({"apt", "list", "--upgradable"}, settings_.flow.update_check_limit);
    // A timed-out run has not exited either, so it must be picked out before the next test to get
    // its own message. The limit is shown in whole seconds: 1500 ms would read as 1.
    if (run.end == ChildRun::End::timed_out)
      return failed("таймаут", "Таймаут при проверке обновлений (превышено " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                      settings_.flow.update_check_limit)
                                                      .count()) +
                                   " секунд).");
    // Caught at the end of this method, so a tool that did not start also ends as an empty answer
    // and not as an exception.
    if (!run.exited()) throw std::runtime_error(run.error.empty() ? "apt не запущен" : run.error);
    if (run.exit_code != 0)
      return failed("код выхода " + std::to_string(run.exit_code), "Не удалось проверить наличие обновлений.");
    const std::string out = trim(run.out);
    int lines = 0;
    if (!out.empty()) {
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) ++lines;
    }
    // The listing header is no package: six lines mean 5 updates, the header alone means 0.
    const int count = lines > 1 ? lines - 1 : 0;
    if (count > 0)
      return {true, count,
              "Доступно " + std::to_string(count) +
                  " обновлений пакетов. Рекомендуется обновить систему перед установкой компонентов."};
    return {false, 0, "Система актуальна, все пакеты обновлены."};
  } catch (const std::exception& e) {
    return failed(std::string("ошибка: ") + e.what(), std::string("Ошибка проверки обновлений: ") + e.what());
  }
}

// ---- the flow --------------------------------------------------------------------

std::pair<bool, std::string> SystemUpdater::ensure_repos_ready() {
  const OsUpdateFlowSettings& flow = settings_.flow;
  // A hook in the settings replaces the whole check. Otherwise the standard one runs on the
  // configured paths, and `network_status` is passed on only if set, which leaves the
  // environment's own default in place.
  if (flow.ensure_repos_ready) return flow.ensure_repos_ready(gui_instance());
  RepoReadinessEnvironment env;
  env.check.paths = flow.repo_paths;
  if (flow.network_status) env.check.network_status = flow.network_status;
  return ensure_repos_ready_for_install(gui_instance(), {}, REPO_CHECK_TIMEOUT_DEFAULT, env);
}

bool SystemUpdater::apt_may_run() {
  // Starts as false, so a network probe that throws counts as no network, and the offline
  // repository can still allow the run.
  bool network = false;
  try {
    network = settings_.flow.network_status ? settings_.flow.network_status().ok : network_available();
  } catch (...) {
  }
  // The source lists are read only when the network is down, because the second operand is not
  // evaluated otherwise.
  if (network || _is_only_offline_repo_active()) return true;
  gui_error("[ERROR] Сеть недоступна и офлайн-репозиторий не активен — apt-get update не выполняется");
  return false;
}

// A failed list refresh, the update-error repair and one more refresh; false
// (after the give-up lines) when the lists could not be refreshed.
bool SystemUpdater::refresh_lists_with_repair(const char* code_log, bool main_refresh) {
  // The list refresh runs at most twice: once here and, if that fails and the repair succeeds,
  // once more below. `main_refresh` changes the messages and whether the tab is reloaded, not the
  // order of steps or the result.
  const int code = run_command_with_interactive_handling(LIST_REFRESH);
  log_info(std::string(code_log) + std::to_string(code));
  if (code == 0) {
    if (!main_refresh) _ui_refresh_repositories_tab();
    return true;
  }
  if (main_refresh) {
    gui_error("[ERROR] Ошибка обновления списков пакетов (код " + std::to_string(code) + ")");
    log_info("[TOOL] Пытаемся автоматически исправить ошибки обновления списков...");
  } else {
    gui_warning("[WARNING] apt-get update перед проверкой завершился с ошибкой, пытаемся исправить...");
  }
  // A failed repair ends the attempt at once, without repeating a refresh that would meet the same
  // errors.
  if (!_auto_fix_update_errors()) {
    if (main_refresh) log_error("[ERROR] Не удалось автоматически исправить ошибки обновления списков");
    log_info("[LOG] update_system: return False (не удалось исправить ошибки apt-get update)");
    gui_error(SUMMARY_LINE);
    return false;
  }
  if (main_refresh) log_info("[TOOL] Ошибки исправлены, повторяем обновление списков...");
  if (run_command_with_interactive_handling(LIST_REFRESH) == 0) {
    if (main_refresh) log_info("[OK] Списки пакетов успешно обновлены после исправления");
    return true;
  }
  if (main_refresh) log_error("[ERROR] Не удалось обновить списки пакетов даже после исправления");
  log_info("[LOG] update_system: return False (apt-get update не удался после исправления)");
  gui_error(SUMMARY_LINE);
  return false;
}

bool SystemUpdater::update_system(bool stop_timer_on_complete) {
  // Declared outside the try block, so the tracking object also lives through the error report in
  // the handler.
  auto activity = track_class_activity("SystemUpdater", "update_system");
  try {
    // The exceptions that the steps do not handle themselves end here as false, so callers have
    // one kind of failure to deal with.
    return run_update_flow(stop_timer_on_complete);
  } catch (const std::exception& e) {
    gui_error(std::string("[ERROR] Ошибка обновления системы: ") + e.what());
    return false;
  }
}

bool SystemUpdater::run_update_flow(bool stop_timer_on_complete) {
  // 1. Start.
  log_info(std::string("[LOG] update_system: вход (stop_timer_on_complete=") +
           (stop_timer_on_complete ? "True" : "False") + ")");
  gui_info("[PACKAGE] Обновление системы...");
  print_task_marker("START", "Обновление системы");
  // Stays false if the readiness check throws; step 3 then insists on a network repository.
  bool offline_repo_used = false;

  // 2. Readiness.
  try {
    // A negative answer ends the flow, but an exception does not: it is logged, and the scan in
    // step 3 decides whether there is anything to update from.
    const auto [ok, message] = ensure_repos_ready();
    if (!ok) {
      gui_info("[REPOS] " + message);
      return false;
    }
    // Asked after the readiness check, so that it sees the source lists as that check left them.
    offline_repo_used = _is_only_offline_repo_active();
    _ui_refresh_repositories_tab();
  } catch (const std::exception& e) {
    gui_info(std::string("[REPOS] Ошибка проверки репозиториев: ") + e.what());
  }

  // 3. Repository kind.
  log_info("[CHECK] Шаг 1/4: Проверка репозиториев...");
  stage("Проверка и подготовка репозиториев");
  // The scan stands first in the condition so that its findings are logged even when the offline
  // repository makes the answer irrelevant.
  if (!_check_network_repositories() && !offline_repo_used) {
    log_info("[LOG] update_system: return False (нет сетевых репозиториев и офлайн-репо не используется)");
    log_error("[ERROR] Нет сетевых репозиториев!");
    gui_error("[ERROR] Обновление системы невозможно без сетевых репозиториев");
    gui_info("[INFO] Пожалуйста, настройте сетевые репозитории или подготовьте offline_system_update и повторите попытку");
    return false;
  }
  log_info("[CHECK] Шаг 2/4: Определение типа репозиториев...");
  stage("Определение типа репозиториев");
  // Determined once and handed to the main upgrade and the ladder. `_safe_update_retry` gets no
  // such argument and scans again.
  const bool file_repositories = _has_file_repositories();

  // 4. Gate before the early refresh.
  log_info("[CHECK] Обновление списков пакетов...");
  stage("Предварительное обновление списков пакетов");
  if (stopped_by_user(false)) return false;
  if (!apt_may_run()) return false;

  // 5. Early list refresh.
  if (!refresh_lists_with_repair("[LOG] update_system: apt-get update (перед проверкой) завершился с кодом ", false))
    return false;

  // 6. Is an update needed?
  log_info("[CHECK] Шаг 3/4: Проверка обновлений...");
  stage("Проверка необходимости обновления");
  // Has to follow the early refresh: with old lists the query could call an outdated system up to
  // date and end the flow right here.
  const UpdateCheckResult check = check_system_update_needed();
  _log_wine9_deb_depends(settings_.flow.wine_deb_info);
  // The empty state is tested first because the branches below dereference the optional. Not
  // knowing is no obstacle: the upgrade itself will find out what there is to do.
  if (!check.needs_update) {
    log_warning("[WARNING] " + check.message);
    log_warning("[WARNING] Не удалось проверить наличие обновлений, но продолжаем обновление");
  } else if (!*check.needs_update && !offline_repo_used) {
    log_info("[INFO] Система уже актуальна - все пакеты обновлены");
    log_info("[INFO] Пропускаем обновление системы - оно не требуется");
    print_task_marker("DONE", "Обновление не требуется: система уже актуальна");
    // Skipping the upgrade counts as success, and the flag still decides whether the progress is
    // closed or kept open for the components.
    report_success("Все пакеты уже обновлены", stop_timer_on_complete, "Система актуальна", "Система актуальна");
    log_info("[LOG] update_system: return True (система уже актуальна)");
    return true;
  } else if (!*check.needs_update) {
    // With the offline repository active, an answer of "no updates" does not end the flow; the
    // main refresh and `dist-upgrade` run all the same.
    log_info("[OFFLINE] Офлайн-репозиторий подключён — выполняем apt-get update и dist-upgrade");
  } else {
    log_info("[INFO] Обнаружено обновлений: " + std::to_string(check.upgradable_count));
    log_info("[INFO] Начинаем обновление системы...");
  }

  // 7. Other installations.
  log_info("");
  log_info("[CHECK] Шаг 4/4: Начинаем процесс обновления системы...");
  stage("Подготовка к запуску обновления");
  log_info("");
  log_info("[CHECK] Проверка активных процессов APT...");
  // A GUI that does not offer this interface, or no GUI at all, skips the search for running
  // processes.
  if (auto* host = dynamic_cast<InstallationProcessHost*>(gui_instance())) {
    const std::vector<int> running = host->_get_running_installation_processes();
    if (!running.empty()) {
      log_warning("[WARNING] Обнаружено " + std::to_string(running.size()) + " активных процессов APT");
      log_warning("[WARNING] Обнаружены активные процессы установки/обновления");
      log_info("[INFO] Убиваем активные процессы APT перед запуском обновления...");
      host->_kill_all_installation_processes(running);
      // Gives the killed processes time to disappear. Asked at once, the list could still hold
      // them, and the flow would refuse to start for no reason.
      pause(settings_.process_end_wait);
      const std::vector<int> left = host->_get_running_installation_processes();
      // One survivor is enough to stop, since apt and dpkg work under locks and a second run would
      // fail on them.
      if (!left.empty()) {
        log_info("[LOG] update_system: return False (активные процессы APT не завершены)");
        log_error(" Не удалось убить " + std::to_string(left.size()) + " процессов APT");
        log_error("[ERROR] Обновление системы невозможно - активные процессы APT блокируют обновление");
        log_info("[INFO] Пожалуйста, завершите процессы APT вручную и повторите попытку");
        return false;
      }
      log_info("[OK] Все активные процессы APT завершены");
    }
  }

  // 8. Progress start.
  if (auto manager = get_global_progress_manager()) {
    const char* details = "Обновление системы: загрузка, распаковка, настройка пакетов";
    // A start time means that a surrounding operation has already started the progress. It then
    // gets a "progress" event, so that it is not started a second time.
    if (manager->start_time())
      manager->update_progress("progress", "Обновление системы", 0, 0, details);
    else
      manager->update_progress("start", "Начало обновления системы", 0, 0, details);
  }

  // 9. Resources.
  log_info("");
  log_info("[SYSTEM] Проверка системных ресурсов перед обновлением...");
  stage("Проверка системных ресурсов");
  // Placed before the upgrade commands, so that a system short of resources is turned away before
  // packages are downloaded or unpacked.
  if (!check_system_resources()) {
    log_error("[ERROR] Системные ресурсы не соответствуют требованиям для обновления");
    print_error_marker("Проверка системных ресурсов не пройдена");
    return false;
  }

  // 10. Main list refresh.
  log_info("");
  log_info("[PROCESS] Обновление списков пакетов...");
  stage("Основное обновление списков пакетов");
  if (stopped_by_user(true)) return false;
  // Asked again although step 4 did so: the network may have gone since then, for instance while
  // processes were being ended.
  if (!apt_may_run()) return false;
  if (!refresh_lists_with_repair("[LOG] update_system: apt-get update завершился с кодом ", true)) return false;

  // 11. Main upgrade.
  log_info("");
  log_info("[START] Обновление системы...");
  stage("Основной этап: dist-upgrade");
  if (stopped_by_user(true)) return false;
  const int code = run_command_with_interactive_handling(main_upgrade(file_repositories));
  log_info("[LOG] update_system: apt-get dist-upgrade завершился с кодом " + std::to_string(code));
  if (code == 0) {
    log_info("[OK] Система успешно обновлена");
    print_task_marker("DONE", "Обновление системы завершено успешно");
    report_success("Система успешно обновлена", stop_timer_on_complete);
    log_info("[LOG] update_system: return True (dist-upgrade успешен)");
    return true;
  }
  // 139 is 128 + 11, the usual code for a process ended by SIGSEGV. This case bypasses the ladder:
  // one cautious retry follows, and its answer is the result of the flow.
  if (code == 139) {
    gui_warning("[WARNING] Обновление завершилось с ошибкой сегментации, но система восстановлена");
    print_error_marker("Ошибка сегментации (139), запускается безопасный повтор");
    log_info("[TOOL] Пробуем безопасное обновление...");
    return _safe_update_retry();
  }
  log_info("[LOG] update_system: dist-upgrade вернул код " + std::to_string(code) + " (не 0 и не 139)");
  gui_error("[ERROR] Ошибка обновления системы (код выхода: " + std::to_string(code) + ")");
  log_info("[TOOL] Запускаем многоуровневое автоматическое исправление ошибок...");
  stage("Автоисправление ошибок обновления");
  return fallback_ladder(file_repositories, stop_timer_on_complete);
}

// Steps 12 to 16: after a failed main upgrade.
bool SystemUpdater::fallback_ladder(bool file_repositories, bool stop_timer_on_complete) {
  // 12. dpkg repair and a second upgrade.
  if (auto_fix_dpkg_errors()) {
    // The repairs answer true whatever they gave: dpkg's own audit tells
    // whether its errors are gone. After a stop nothing is repeated at all.
    if (!get_cancel_operation()) {
      // The audit only chooses the log line; the upgrade below is repeated in either case. Just
      // the first line of the findings is logged, or the whole text if it has no line break.
      std::string findings;
      if (dpkg_audit_is_clean(&findings))
        log_info("[TOOL] Ошибки dpkg исправлены, повторяем обновление...");
      else
        log_warning("[WARNING] dpkg --audit после исправления не чист, всё равно повторяем обновление: " +
                    findings.substr(0, findings.find('\n')));
    }
    // Repeats the command of step 11 unchanged. Any code other than 0 and 139 falls through to
    // step 13, where the ladder also continues if the repair answered false.
    const int code = run_command_with_interactive_handling(main_upgrade(file_repositories));
    if (code == 0) {
      gui_info("[OK] Система успешно обновлена после исправления");
      report_success("Система успешно обновлена после исправления", stop_timer_on_complete);
      return true;
    }
    if (code == 139) {
      gui_warning("[WARNING] Повторная ошибка сегментации, пробуем безопасное обновление...");
      // Leaves the ladder for good: the cache, critical-package and give-up steps are not reached
      // from here.
      return _safe_update_retry();
    }
  }

  // 13. Cache and missing files.
  try {
    log_info("[TOOL] Пробуем исправить проблемы с кэшем APT...");
    stage("Исправление кэша APT и повтор");
    // Emptying the cache first makes apt fetch all archives again, so a damaged one is not reused.
    // If the cleaning fails, the upgrade is tried nevertheless.
    if (run_command_with_interactive_handling(CACHE_CLEAN) == 0) {
      log_info("   [OK] Кэш APT очищен");
      log_info("[INFO] Кэш APT очищен");
    }
    log_info("[TOOL] Пробуем обновление с --fix-missing...");
    log_info("[INFO] Пробуем обновление с --fix-missing");
    if (run_command_with_interactive_handling(missing_files_upgrade()) == 0) {
      log_info("   [OK] Обновление с --fix-missing выполнено успешно");
      log_info("[INFO] Обновление с --fix-missing выполнено успешно");
      report_success("Система успешно обновлена с --fix-missing", stop_timer_on_complete);
      return true;
    }
  } catch (const std::exception& e) {
    // An exception ends this rung alone; the ladder goes on with step 14.
    log_error(std::string("   [ERROR] Ошибка при исправлении кэша APT: ") + e.what());
  }

  // 14. Safe fallback.
  log_info("[TOOL] Пробуем безопасное обновление (только upgrade)...");
  stage("Безопасный fallback: upgrade");
  if (_safe_update_retry()) return true;

  // 15. Critical packages.
  try {
    log_info("[TOOL] Финальная попытка - обновление критических пакетов...");
    stage("Финальный fallback: обновление критических пакетов");
    // Upgrading the package tools and the C library is a preparation here, not a success in
    // itself. The rung returns true only if the `dist-upgrade` after it ends with 0 as well;
    // otherwise the flow gives up.
    if (run_command_with_interactive_handling(critical_packages(true)) == 0) {
      log_info("   [OK] Критические пакеты обновлены");
      log_info("[INFO] Критические пакеты обновлены успешно");
      if (run_command_with_interactive_handling(main_upgrade(file_repositories)) == 0) {
        gui_info("[OK] Система успешно обновлена после обновления критических пакетов");
        report_success("Система успешно обновлена после обновления критических пакетов", stop_timer_on_complete);
        return true;
      }
    }
  } catch (const std::exception& e) {
    log_error(std::string(" Ошибка при обновлении критических пакетов: ") + e.what());
  }

  // 16. Give up.
  log_info("[LOG] update_system: return False (все попытки исправления исчерпаны)");
  // Reached when the rungs tried have all failed without leaving the ladder early.
  gui_error("[ERROR] Не удалось автоматически исправить ошибки обновления системы");
  gui_error(SUMMARY_LINE);
  print_error_marker("Обновление завершилось ошибкой после всех попыток восстановления");
  return false;
}

// A small ladder of its own: plain `upgrade` first and, after a segmentation fault only, the
// critical packages. It serves as the last word after code 139 and as step 14 of the ladder, where
// a false lets step 15 follow.
bool SystemUpdater::_safe_update_retry(bool stop_timer_on_complete) {
  try {
    log_info("[SAFE] Безопасное повторное обновление...");
    log_info("[INFO] Начинаем безопасное повторное обновление");
    const bool file_repositories = _has_file_repositories();
    log_info("   [SAFE] Обновляем только безопасные пакеты...");
    const int code = run_command_with_interactive_handling(safe_upgrade(file_repositories));
    if (code == 0) {
      log_info("   [OK] Безопасное обновление выполнено успешно");
      log_info("[INFO] Безопасное обновление выполнено успешно");
      report_success("Безопасное обновление выполнено успешно", stop_timer_on_complete);
      return true;
    }
    if (code == 139) {
      log_warning("   [WARNING] Безопасное обновление также завершилось с ошибкой сегментации");
      log_warning("[WARNING] Безопасное обновление также завершилось с ошибкой сегментации");
      log_info("   [SAFE] Пробуем обновить только критические пакеты...");
      // Success with these few packages is enough for true here, and no full upgrade follows. In
      // step 15 of the ladder the same kind of command merely prepares another one.
      if (run_command_with_interactive_handling(critical_packages(false)) == 0) {
        log_info("   [OK] Критические пакеты обновлены успешно");
        log_info("[INFO] Критические пакеты обновлены успешно");
        report_success("Критические пакеты обновлены успешно", stop_timer_on_complete);
        return true;
      }
      log_error("   [ERROR] Не удалось обновить даже критические пакеты");
      log_error("[ERROR] Не удалось обновить даже критические пакеты");
      return false;
    }
    // If this answers true, the two error lines are left out; the result is false in either case.
    if (not_run_after_stop(code, "apt-get upgrade")) return false;
    log_error("   [ERROR] Безопасное обновление завершилось с ошибкой");
    log_error("[ERROR] Безопасное обновление завершилось с ошибкой");
    return false;
  } catch (const std::exception& e) {
    // Turning the exception into false matters to `fallback_ladder`, which calls this method
    // outside its try blocks and would otherwise never get to step 15.
    log_error(std::string("   [ERROR] Ошибка безопасного повторного обновления: ") + e.what());
    return false;
  }
}

}  // namespace qvt
