// The repairs of the system updater: the recovery after a segmentation fault
// and the two chains the update runs after a failed upgrade or list refresh.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/base/slots.h"
#include "core/log/print.h"
#include "core/process/package_locks.h"
#include "managers/system_updater.h"

namespace qvt {

namespace {


// Appends `more` behind `cmd` and returns the result. `cmd` is taken by value, so a caller's own
// list stays as it was and calls can be nested to add several groups of options in order.
std::vector<std::string> repair_command_with(std::vector<std::string> cmd, const std::vector<std::string>& more) {
  cmd.insert(cmd.end(), more.begin(), more.end());
  return cmd;
}

// The switch and its value are two separate arguments, as apt expects after "-o". With it, apt
// leaves the downloaded archives in its cache after installing them.
const std::vector<std::string> KEEP_DOWNLOADED = {"-o", "APT::Keep-Downloaded-Packages=true"};

// A non-zero exit comes back in the result's `exit_code`; each caller decides whether it matters.
ChildRun must_run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return must_run_package_tool(argv, limit);
}

// The lock files in the order the update-error repair frees them.
std::vector<std::string> update_repair_order(const std::vector<std::string>& locks) {
  // The lists' lock first, then the others in their usual order.
  std::vector<std::string> ordered;
  // Two passes keep the given order inside each group. For example, {"/var/lib/dpkg/lock",
  // "/var/lib/apt/lists/lock", "/var/cache/apt/archives/lock"} becomes lists, dpkg, archives.
  // Without a lists lock the order is unchanged.
  for (const auto& path : locks)
    if (path.ends_with("/lists/lock")) ordered.push_back(path);
  for (const auto& path : locks)
    if (!path.ends_with("/lists/lock")) ordered.push_back(path);
  return ordered;
}

}  // namespace

// Runs every step even when an earlier one exits with an error; such failures are only logged. The
// result comes from check_system_resources() at the end, and an exception anywhere gives false.
bool SystemUpdater::_recover_from_segfault() {
  try {
    log_info("   [RECOVERY] Начинаем восстановление системы...");
    log_info("[INFO] Начинаем восстановление системы после ошибки сегментации");

    log_info("   [RECOVERY] Исправляем конфигурацию dpkg...");
    // Finishes packages that were unpacked but not configured. It has to come before the apt step,
    // because apt refuses to install while dpkg is in an interrupted state.
    if (must_run(repair_command_with({"dpkg", "--configure", "-a"}, DPKG_CONFFILE_FLAGS), settings_.limits.dpkg_configure)
            .exit_code != 0) {
      log_warning("   [WARNING] dpkg требует дополнительного исправления");
      log_warning("[WARNING] dpkg требует дополнительного исправления");
    }

    log_info("   [RECOVERY] Исправляем сломанные зависимости...");
    if (must_run(repair_command_with({"apt", "--fix-broken", "install", "-y"}, DPKG_CONFFILE_OPTIONS),
                 settings_.limits.apt_fix_broken_recovery)
            .exit_code != 0) {
      log_warning("   [WARNING] Не удалось исправить зависимости");
      log_warning("[WARNING] Не удалось исправить зависимости");
    }

    log_info("   [RECOVERY] Очищаем кэш APT...");
    // Emptying the archive cache comes after the dependency repair, which may still use archives
    // already downloaded. The exit codes are ignored, since a cache left full does not affect the
    // outcome.
    must_run({"apt", "clean"}, settings_.limits.apt_clean);
    must_run({"apt", "autoclean"}, settings_.limits.apt_clean);

    log_info("   [RECOVERY] Проверяем состояние системы...");
    if (check_system_resources()) {
      log_info("   [OK] Система восстановлена успешно");
      log_info("[INFO] Система восстановлена успешно");
      return true;
    }
    log_error("   [ERROR] Система не восстановлена");
    log_error("[ERROR] Система не восстановлена");
    return false;
  } catch (const std::exception& e) {
    log_error(std::string("   [ERROR] Ошибка восстановления системы: ") + e.what());
    return false;
  }
}

// True means that both commands were attempted without an exception, not that they succeeded: a
// non-zero exit only produces a warning. Callers that need to know whether the packages are
// repaired must check that separately.
bool SystemUpdater::auto_fix_dpkg_errors() {
  try {
    log_info("[TOOL] Автоматическое исправление ошибок dpkg...");
    log_info("[INFO] Начинаем автоматическое исправление ошибок dpkg");
    // The locks are freed by the command runner before each command.
    log_info("[INFO] Очищаем блокирующие файлы перед исправлением dpkg");
    universal_print("[INFO] Очистка блокировок", GUI_INFO);

    log_info("   [TOOL] Запускаем dpkg --configure -a...");
    log_info("[INFO] Запускаем dpkg --configure -a");
    // A non-zero code goes to not_run_after_stop() first, and the failure warning is written only
    // when that returns false. Either way the chain goes on to the apt step.
    const int configured =
        run_command_with_interactive_handling(repair_command_with({"dpkg", "--configure", "-a"}, DPKG_CONFFILE_FLAGS), true);
    if (configured == 0) {
      log_info("   [OK] dpkg --configure -a выполнен успешно");
      log_info("[INFO] dpkg --configure -a выполнен успешно");
    } else if (!not_run_after_stop(configured, "dpkg --configure -a")) {
      log_warning("   [WARNING] dpkg --configure -a завершился с ошибкой");
      log_warning("[WARNING] dpkg --configure -a завершился с ошибкой");
    }

    log_info("   [TOOL] Запускаем apt --fix-broken install...");
    log_info("[INFO] Запускаем apt --fix-broken install");
    // The inner call adds the configuration file options and the outer one the cache option, so
    // the command ends with "-o APT::Keep-Downloaded-Packages=true".
    const auto fix = repair_command_with(repair_command_with({"apt", "--fix-broken", "install", "-y"}, DPKG_CONFFILE_OPTIONS), KEEP_DOWNLOADED);
    const int fixed = run_command_with_interactive_handling(fix, true);
    if (fixed == 0)
      universal_print("[OK] apt --fix-broken install выполнен успешно", GUI_INFO);
    else if (!not_run_after_stop(fixed, "apt --fix-broken install", true))
      universal_print("[WARNING] apt --fix-broken install завершился с ошибкой", GUI_WARNING);
    return true;
  } catch (const std::exception& e) {
    universal_print(std::string(" Критическая ошибка при автоматическом исправлении dpkg: ") + e.what(), GUI_ERROR);
    return false;
  }
}

// Frees unheld locks, ends running installations, empties the cache, then repairs dependencies and
// configures packages. As in auto_fix_dpkg_errors(), true says only that the chain reached its end
// without an exception.
bool SystemUpdater::_auto_fix_update_errors() {
  try {
    log_info("[TOOL] Автоматическое исправление ошибок обновления списков...");
    log_info("[INFO] Начинаем автоматическое исправление ошибок обновления");

    log_info("   [TOOL] Очищаем блокирующие файлы...");
    log_info("[INFO] Очистка блокировок");
    for (const auto& path : update_repair_order(settings_.package_locks.lock_files)) {
      struct stat st;
      // A path that cannot be examined, usually because the file does not exist, is skipped
      // without a message. lstat() looks at a symbolic link itself, which is also what unlink()
      // would remove.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // An empty optional means the holders could not be determined, an empty list that none were
      // found; only the latter leads to removal. Deleting a held lock file would let another
      // process create and lock a new file at the same path, so two could work at once.
      auto holders = find_lock_holders(path, settings_.package_locks.query_timeout);
      if (!holders || !holders->empty()) continue;  // held, or nobody can tell: it stays
      if (::unlink(path.c_str()) == 0)
        log_info("   [OK] Удален блокирующий файл: " + path);
      else
        log_warning("   [WARNING] Не удалось удалить " + path + ": " + std::strerror(errno));
    }

    // The cast gives null both for a null application object and for one that does not implement
    // this interface; the whole step is then skipped.
    if (auto* host = dynamic_cast<InstallationProcessHost*>(gui_instance())) {
      const auto running = host->_get_running_installation_processes();
      if (!running.empty()) {
        log_info("   [TOOL] Обнаружено " + std::to_string(running.size()) + " активных процессов APT");
        log_info("   [TOOL] Убиваем активные процессы APT...");
        host->_kill_all_installation_processes(running);
        // Gives the killed processes time to end before the commands below need the package
        // system.
        pause(settings_.process_end_wait);
      }
    }

    log_info("   [TOOL] Очищаем кэш APT...");
    ChildStart clean;
    clean.argv = {"apt-get", "clean"};
    clean.extra_env = {"DEBIAN_FRONTEND=noninteractive"};
    clean.out = ChildOutput::discarded;
    clean.err = ChildOutput::discarded;
    ChildLimits clean_limit;
    clean_limit.timeout = settings_.limits.apt_clean;
    const ChildRun cleaned = ChildProcess::run(clean, clean_limit);
    // Three outcomes: a run that did not exit normally is logged with its error, exit code 0 is
    // logged as done, and any other exit code passes silently. None of them stops the chain.
    if (!cleaned.exited())
      log_warning("[SYSTEM_UPDATER] Ошибка очистки кэша APT (best-effort): " + cleaned.error);
    else if (cleaned.exit_code == 0)
      log_info("   [OK] Кэш APT очищен");

    log_info("   [TOOL] Исправляем сломанные зависимости...");
    // Unlike the dpkg chain, this call does not add KEEP_DOWNLOADED.
    const int fixed = run_command_with_interactive_handling(
        repair_command_with({"apt", "--fix-broken", "install", "-y"}, DPKG_CONFFILE_OPTIONS), true);
    if (fixed == 0)
      log_info("   [OK] Сломанные зависимости исправлены");
    else if (!not_run_after_stop(fixed, "apt --fix-broken install"))
      log_warning("   [WARNING] Не удалось исправить зависимости");

    log_info("   [TOOL] Настраиваем dpkg...");
    const int configured =
        run_command_with_interactive_handling(repair_command_with({"dpkg", "--configure", "-a"}, DPKG_CONFFILE_FLAGS), true);
    if (configured == 0)
      log_info("   [OK] dpkg настроен");
    else if (!not_run_after_stop(configured, "dpkg --configure -a"))
      log_warning("   [WARNING] Не удалось настроить dpkg");

    universal_print("[OK] Автоматическое исправление ошибок обновления завершено", GUI_INFO);
    return true;
  } catch (const std::exception& e) {
    universal_print(std::string(" Критическая ошибка при автоматическом исправлении: ") + e.what(), GUI_ERROR);
    return false;
  }
}

}  // namespace qvt
