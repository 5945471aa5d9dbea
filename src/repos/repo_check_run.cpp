#include "repos/repo_check_run.h"

#include <string>

#include "core/base/error_text.h"
#include "core/log/print.h"

namespace qvt {

bool run_repo_checker(void* gui_terminal, RepoCheckRun run) {
  try {
    log_info("\n[START] Запуск автоматизации проверки репозиториев...");
    const bool as_root = run.environment.paths.as_root;
    RepoChecker checker(gui_terminal, std::move(run.environment));
    if (!as_root) {
      log_error("[ERROR] Требуются права root для работы с /etc/apt/sources.list");
      log_info("[INFO] Запустите программу с правами root (через sudo)");
      return false;
    }
    const std::optional<bool> passed =
        run.process_all_repos ? run.process_all_repos(checker) : checker.process_all_repos();
    if (passed != true) return false;
    const RepoCheckStats stats = checker.get_statistics();
    log_info("\nСТАТИСТИКА РЕПОЗИТОРИЕВ:");
    log_info(std::string(25, '='));
    log_info("[LIST] Репозитории:");
    log_info("   • Активировано: " + std::to_string(stats.activated) + " рабочих");
    log_info("   • Деактивировано: " + std::to_string(stats.deactivated) + " нерабочих");
    log_info("\n[OK] Проверка завершена успешно!");
    return true;
  } catch (...) {
    log_error("[ERROR] Ошибка запуска проверки репозиториев: " + error_text(std::current_exception()));
    return false;
  }
}

}  // namespace qvt
