/*
 * Guards a request before its first chain by testing repositories and then the state of the
 * system. run_repository_step yields an apt_ready flag and never stops the request; the caller
 * passes that flag to run_system_checks, where false only drops the automatic OS update. The
 * checks run in a fixed order, dpkg, dependencies, OS update, free space, and the first failure
 * ends them with false. Calls to the system go through SystemChecksUpdater, which
 * SystemUpdaterChecks forwards to the real updater, and a Wording table supplies the texts that
 * differ between install and reinstall.
 */
#include "managers/installer/install_system_checks.h"

#include <exception>
#include <optional>

#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "managers/installer/system_update_marker.h"
#include "managers/os_update_window.h"

namespace qvt {

namespace {


// Spells flags as "True" and "False" in the log lines, where a plain stream or to_string would
// give 1 and 0.
const char* py_bool(bool value) { return value ? "True" : "False"; }

// The texts that differ between an install and a reinstall.
struct Wording {
  const char* only_shortcuts;
  const char* start;
  const char* need_repos;  // followed by True / False
  const char* dpkg_failed;
  const char* dpkg_error_head;  // the error, then `stopped`
  const char* deps_failed;
  const char* deps_error_head;
  const char* marker_line;  // "[SYSUPD_AUTO] <op>: "
  const char* update_failed;
  const char* update_error_head;
  const char* stopped;  // ". Установка компонентов остановлена."
  // Turns on the two extra log lines around update_system, which a reinstall does not write.
  bool install;
};

constexpr Wording INSTALL_WORDING{
    "Установка только ярлыков — проверки системы пропущены",
    "Выполняем проверки системы перед установкой...",
    "[LOG] install_components: need_repos=",
    "[ERROR] Проблемы с dpkg не устранены. Установка компонентов остановлена.",
    "[ERROR] Ошибка проверки dpkg: ",
    "[ERROR] Не удалось исправить зависимости APT. Установка компонентов остановлена.",
    "[ERROR] Ошибка исправления зависимостей: ",
    "[SYSUPD_AUTO] install: ",
    "[ERROR] Обновление системы не удалось. Установка компонентов остановлена для предотвращения ошибок.",
    "[ERROR] Ошибка при проверке/обновлении системы: ",
    ". Установка компонентов остановлена.",
    true,
};

constexpr Wording REINSTALL_WORDING{
    "Переустановка только ярлыков — проверки системы пропущены",
    "Выполняем проверки системы перед переустановкой...",
    "[LOG] reinstall_components: need_repos=",
    "[ERROR] Проблемы с dpkg не устранены. Переустановка компонентов остановлена.",
    "[ERROR] Ошибка проверки dpkg: ",
    "[ERROR] Не удалось исправить зависимости APT. Переустановка компонентов остановлена.",
    "[ERROR] Ошибка исправления зависимостей: ",
    "[SYSUPD_AUTO] reinstall: ",
    "[ERROR] Обновление системы завершилось с ошибкой. Переустановка компонентов остановлена для предотвращения "
    "ошибок.",
    "[ERROR] Ошибка при проверке/обновлении системы: ",
    ". Переустановка компонентов остановлена.",
    false,
};

// Any value other than reinstall falls back to the install texts.
const Wording& wording_of(SystemChecksWording wording) {
  return wording == SystemChecksWording::reinstall ? REINSTALL_WORDING : INSTALL_WORDING;
}

constexpr const char* FIRST_RUN_REASON = "первый запуск на этой системе/платформе (нет маркера успешного обновления)";

// One step of the checks: false (after its failure line) stops the request.
bool checked_step(const std::function<bool()>& step, const std::string& failed, const std::string& error_head,
                  const std::string& stopped) {
  // A step that returns false and one that throws both stop the request; they differ only in the
  // line shown, since the exception's text is placed between error_head and stopped.
  try {
    if (step()) return true;
    gui_error(failed);
  } catch (const std::exception& e) {
    gui_error(error_head + e.what() + stopped);
  }
  return false;
}

// The automatic OS update: without this platform's marker it always runs,
// with one only when apt reports upgradable packages.
bool run_automatic_os_update(const SystemChecksSetup& setup, const Wording& w) {
  // Dereferenced without a test, because run_system_checks has already returned when the updater
  // is null.
  SystemChecksUpdater& updater = *setup.updater;
  SystemUpdateMarker* marker = setup.marker;
  bool has_marker = false;
  try {
    // A null marker reads as platform "unknown" with no marker, so the update runs. If reading the
    // platform or the marker throws, has_marker is still false and the update also runs; if only
    // last_success_time throws, has_marker keeps the value just read.
    const std::string platform = marker ? marker->_platform_key() : "unknown";
    has_marker = marker && marker->_has_system_update_marker();
    const std::optional<std::string> last = marker ? marker->last_success_time() : std::nullopt;
    log_info(std::string(w.marker_line) + "platform=" + platform + " marker=" + py_bool(has_marker) +
             " last_success=" + (last ? *last : "None"));
  } catch (const std::exception& e) {
    log_warning(std::string(w.marker_line) + "не удалось прочитать состояние маркера: " + e.what());
  }

  bool run = false;
  std::string reason;
  if (!has_marker) {
    run = true;
    reason = FIRST_RUN_REASON;
  } else {
    // With a marker present, a check that throws means the update is skipped, not that the request
    // fails; the error text becomes the logged reason.
    try {
      const UpdateCheckResult check = updater.check_system_update_needed();
      // Both conditions must hold: needs_update with a count of 12 runs the update and shows
      // "(12)" in the reason, while needs_update with a count of 0 skips it.
      if (check.needs_update == true && check.upgradable_count > 0) {
        run = true;
        reason = "доступны обновления пакетов (" + std::to_string(check.upgradable_count) + ")";
      } else {
        reason = check.message.empty() ? "обновление не требуется" : check.message;
      }
    } catch (const std::exception& e) {
      reason = std::string("не удалось определить необходимость обновления: ") + e.what();
    }
  }
  log_info(std::string(w.marker_line) + "decision=" + (run ? "RUN" : "SKIP") + " reason=" + reason);

  // Skipping counts as success, so the caller goes on to the free-space check.
  if (!run) {
    log_info("[LOG] Обновление ОС пропущено: " + (reason.empty() ? std::string("не требуется") : reason));
    return true;
  }
  gui_info("Проверка и обновление операционной системы (" + reason + ")...");
  if (setup.progress_manager) {
    setup.progress_manager->update_progress("progress", "Обновление системы", 0, 0,
                                            "Обновление системы: загрузка, распаковка, настройка пакетов");
  }
  if (w.install) log_info("[LOG] install_components: вызов update_system(stop_timer_on_complete=False)");
  bool updated = false;
  try {
    // Both an exception and a false result end the request here, before the marker is written.
    updated = updater.update_system(false);
  } catch (const std::exception& e) {
    gui_error(std::string(w.update_error_head) + e.what() + w.stopped);
    return false;
  }
  if (w.install) log_info(std::string("[LOG] install_components: update_system() вернул ") + py_bool(updated));
  if (!updated) {
    gui_error(w.update_failed);
    return false;
  }
  // Written only after a successful update. After a failed one a platform without a marker stays
  // without it, so the next request tries the update again.
  if (marker) marker->_mark_system_update_success();
  gui_info("[OK] Обновление системы завершено успешно");
  return true;
}

}  // namespace

GuiInstance* SystemUpdaterChecks::gui_instance() { return updater_.gui_instance(); }

std::pair<bool, std::string> SystemUpdaterChecks::ensure_repos_ready_for_install(GuiInstance* gui_terminal,
                                                                                 const RunAptUpdate& run_apt_update) {
  // The readiness check is given the updater's own list file paths. Its network status replaces
  // the default in env only when the updater has one set.
  const OsUpdateFlowSettings& flow = updater_.settings().flow;
  RepoReadinessEnvironment env;
  env.check.paths = flow.repo_paths;
  if (flow.network_status) env.check.network_status = flow.network_status;
  // The qvt:: prefix is required: inside this method the bare name would find the member function
  // of the same name and not the free function.
  return qvt::ensure_repos_ready_for_install(gui_terminal, run_apt_update, std::nullopt, env);
}

int SystemUpdaterChecks::run_command_with_interactive_handling(const std::vector<std::string>& cmd,
                                                               bool gui_terminal) {
  return updater_.run_command_with_interactive_handling(cmd, gui_terminal);
}

bool SystemUpdaterChecks::_check_dpkg_status() { return updater_._check_dpkg_status(); }
bool SystemUpdaterChecks::_fix_broken_dependencies() { return updater_._fix_broken_dependencies(); }
UpdateCheckResult SystemUpdaterChecks::check_system_update_needed() { return updater_.check_system_update_needed(); }
bool SystemUpdaterChecks::update_system(bool stop_timer_on_complete) {
  return updater_.update_system(stop_timer_on_complete);
}
bool SystemUpdaterChecks::_check_disk_space() { return updater_._check_disk_space(); }

bool run_apt_update_step(SystemChecksUpdater& updater) {
  // The exit code is kept before the tab is touched, so a failed tab reload is only logged and
  // cannot change the result of the step.
  const int code = updater.run_command_with_interactive_handling({"apt-get", "update"}, true);
  try {
    // The cast gives null both for a missing window and for a window without a repositories tab,
    // and the reload is then left out.
    auto* tab = dynamic_cast<RepositoriesTabHost*>(updater.gui_instance());
    if (tab && tab->has_repos_tree()) {
      // The posted function has its own try block because the outer one covers only the cast, the
      // tree test and the posting. It holds a raw pointer to the tab host, which must still exist
      // when the function runs.
      tab->post_to_tk([tab] {
        try {
          tab->load_repositories();
        } catch (const std::exception& e) {
          log_warning(std::string("[REPOS] Не удалось обновить вкладку репозиториев: ") + e.what());
        }
      });
    }
  } catch (const std::exception& e) {
    log_warning(std::string("[REPOS] Не удалось обновить вкладку репозиториев: ") + e.what());
  }
  return code == 0;
}

RepositoryStepResult run_repository_step(const SystemChecksSetup& setup, bool need_repos, bool has_chains) {
  RepositoryStepResult result;
  // The untouched result says apt_ready is true, so a request that needs no repositories, has no
  // chains or has no updater is not held back by this step.
  if (!need_repos || !has_chains || !setup.updater) return result;
  // Must come before the readiness check, so that repositories are judged after the offline
  // preparation has been waited for.
  if (setup.wait_for_offline_repo) setup.wait_for_offline_repo();
  SystemChecksUpdater& updater = *setup.updater;
  std::pair<bool, std::string> ready;
  try {
    ready = updater.ensure_repos_ready_for_install(updater.gui_instance(),
                                                   [&updater] { return run_apt_update_step(updater); });
  } catch (const std::exception& e) {
    // An exception is turned into an ordinary "not ready" answer carrying its text, so one path
    // below handles both. An empty text is replaced there by a default, which keeps apt_problem
    // filled whenever apt_ready is false.
    ready = {false, e.what()};
  }
  if (ready.first) return result;
  result.apt_ready = false;
  result.apt_problem = ready.second.empty() ? "репозитории недоступны" : ready.second;
  gui_warning("[REPOS] Репозитории недоступны: " + result.apt_problem);
  return result;
}

bool run_system_checks(const SystemChecksSetup& setup, bool need_repos, bool skip_system_checks, bool apt_ready) {
  const Wording& w = wording_of(setup.wording);
  // Tested before the updater, so the shortcuts-only line is logged in console mode too.
  if (skip_system_checks) {
    log_info(w.only_shortcuts);
    return true;
  }
  if (!setup.updater) return true;
  SystemChecksUpdater& updater = *setup.updater;
  log_info(w.start);
  log_info(std::string(w.need_repos) + py_bool(need_repos));

  // Without need_repos the dpkg, dependency and OS update steps are all left out, but the
  // free-space check below still applies.
  if (need_repos) {
    gui_info("Проверка состояния dpkg...");
    if (!checked_step([&] { return updater._check_dpkg_status(); }, w.dpkg_failed, w.dpkg_error_head, w.stopped))
      return false;
    gui_info("Проверка и исправление зависимостей...");
    if (!checked_step([&] { return updater._fix_broken_dependencies(); }, w.deps_failed, w.deps_error_head,
                      w.stopped))
      return false;
    // With apt not ready the OS update is passed over without failing the request; the dpkg and
    // dependency steps above have run either way.
    if (apt_ready && !run_automatic_os_update(setup, w)) return false;
  }

  if (setup.check_disk_space_option) {
    bool enabled = true;  // an unreadable option counts as its default, on
    try {
      enabled = setup.check_disk_space_option();
    } catch (const std::exception& e) {
      log_warning(std::string("[WARNING] Не удалось прочитать настройку проверки свободного места: ") + e.what());
    }
    if (enabled) {
      gui_info("Проверка свободного места...");
      // Starts as false so that a check that throws counts as too little space and ends the
      // request, whereas an option that cannot be read merely leaves the check switched on.
      bool enough = false;
      try {
        enough = updater._check_disk_space();
      } catch (const std::exception& e) {
        log_warning(std::string("[WARNING] Ошибка проверки свободного места: ") + e.what());
      }
      if (!enough) {
        gui_error("[ERROR] Недостаточно свободного места на диске");
        return false;
      }
    }
  }
  return true;
}

}  // namespace qvt
