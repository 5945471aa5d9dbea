/*
 * Runs one checker pass and turns its outcome into log lines and a single bool. run_repo_checker
 * returns before the pass without root and after it when the pass failed; otherwise it takes the
 * counters from the checker. When both are zero, find_no_repositories reads the list files afresh
 * to tell an empty configuration from one that was merely not counted.
 */
#include "repos/repo_check_run.h"

#include <filesystem>
#include <string>

#include "core/base/error_text.h"
#include "core/log/print.h"
#include "repos/apt_sources_list.h"

namespace qvt {
namespace fs = std::filesystem;

std::optional<NoRepositoriesFound> find_no_repositories(const RepoPaths& paths) {
  const AptSourcesList lists(paths);
  const MergedAptEntries merged = lists.get_merged_entries_with_stats();
  if (!merged.error.empty() || merged.total > 0) return std::nullopt;
  NoRepositoriesFound found{NO_REPOSITORIES_FOUND, {}};
  found.lines.push_back(std::string("[REPOS] ") + NO_REPOSITORIES_FOUND + " в " + paths.sources_list + " и " +
                        paths.sources_list_d + "/*.list");
  const std::vector<std::string> deb822 = lists.discover_deb822_source_files();
  for (const auto& file : deb822) found.lines.push_back("[REPOS] Файл формата deb822 не проверяется: " + file);
  if (!deb822.empty()) {
    // File names alone: the status is one short line, the log has the paths.
    std::string names;
    // Names are joined in the order found: a.sources and b.sources give "a.sources, b.sources",
    // and the plural wording is chosen below.
    for (const auto& file : deb822) names += (names.empty() ? "" : ", ") + fs::path(file).filename().string();
    found.status += (deb822.size() == 1 ? " (пропущен файл deb822: " : " (пропущены файлы deb822: ") + names + ")";
  }
  return found;
}

bool run_repo_checker(void* gui_terminal, RepoCheckRun run) {
  try {
    log_info("\n[START] Запуск автоматизации проверки репозиториев...");
    // Both values are copied out here because the environment is moved into the checker next,
    // while `paths` is needed again after the pass.
    const bool as_root = run.environment.paths.as_root;
    const RepoPaths paths = run.environment.paths;
    RepoChecker checker(gui_terminal, std::move(run.environment));
    if (!as_root) {
      log_error("[ERROR] Требуются права root для работы с /etc/apt/sources.list");
      log_info("[INFO] Запустите программу с правами root (через sudo)");
      return false;
    }
    const std::optional<bool> passed =
        run.process_all_repos ? run.process_all_repos(checker) : checker.process_all_repos();
    // The pass gives an empty optional on an error; that differs from true just as false does, so
    // both end here.
    if (passed != true) return false;
    const RepoCheckStats stats = checker.get_statistics();
    // A pass over no repository line counted nothing: it says so instead of
    // statistics and success (the pass has named the deb822 files itself).
    if (stats.activated == 0 && stats.deactivated == 0) {
      // Zero counters also result when the time budget is spent before the first line; the files
      // then still hold entries and the statistics are printed.
      if (const auto none = find_no_repositories(paths)) {
        log_warning(none->lines.front());
        return false;
      }
    }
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
