/*
 * Runs package tools as child processes, turns their text output into counts, and separately walks
 * the updater through a round of health checks. The two apt queries follow one path: run the tool
 * under the timeout from `settings_`, return before any field is touched if the run did not end
 * with code 0, then parse and store. The group count instead replaces a failed query with an
 * estimate. `display_statistics` runs nothing and prints what the fields hold, so the queries must
 * come first or it shows zeros. The health checks use none of this state.
 */
#include "managers/system_stats.h"

#include <regex>

#include "core/log/print.h"
#include "managers/system_updater.h"
#include "core/text/strings.h"

namespace qvt {

// Order and number matter: `calculate_install_stats` reads the results by index, 0 as python, 1 as
// utilities and 2 as wine. Reordering the groups would swap the reported figures, and with fewer
// than three the indexing would run past the end of its vector.
const std::vector<PackageGroup> INSTALL_STATS_GROUPS = {
    {"python", {"python3", "python3-pip", "python3-apt", "python3-venv"}},
    {"utilities", {"wget", "curl", "git", "nano", "htop"}},
    {"wine", {"wine", "winetricks", "libgl1-mesa-dri", "libgl1-mesa-glx"}},
};

namespace {

// The text of a query that did not run to its end.
std::string failure_text(const ChildRun& run) { return run.error.empty() ? std::string("не запущен") : run.error; }

// Counts matches that do not overlap, because the search resumes behind the previous hit: "aa" is
// found twice in "aaaa". `part` must not be empty, since the position would then never advance and
// the loop would not end.
int count_occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

bool SystemStats::get_updatable_packages() {
  log_info("[PACKAGE] Анализ доступных обновлений...");
  const ChildRun run = run_package_tool({"apt", "list", "--upgradable"}, settings_.query_timeout);
  // Whether the process ended by itself is asked before its exit code, which means nothing for a
  // run that timed out or never started.
  if (!run.exited()) {
    log_error("   [ERROR] Ошибка анализа обновлений: " + failure_text(run));
    return false;
  }
  if (run.exit_code != 0) {
    log_error("   [ERROR] Ошибка получения списка обновлений: " + trim(run.err));
    return false;
  }
  const std::string text = trim(run.out);
  std::vector<std::string> lines = text.empty() ? std::vector<std::string>{} : split(text, '\n');
  // The first line is the listing header, so four lines give 3 packages. With one line or none the
  // count is 0 rather than -1.
  const int count = lines.size() > 1 ? static_cast<int>(lines.size()) - 1 : 0;
  updatable_packages = count;
  packages_to_update = count;
  // Without package lines both iterators are the end, which empties the list instead of keeping
  // entries of an earlier call. It also avoids stepping past the start of an empty vector.
  updatable_list.assign(lines.size() > 1 ? lines.begin() + 1 : lines.end(), lines.end());
  log_info("   [OK] Найдено " + std::to_string(count) + " пакетов для обновления");
  return true;
}

// Tries the shapes in order and lets the first match decide: "6 packages will be removed" passes
// over the first shape and gives 6 from the second. A new shape must keep its number in capture
// group 1, the one read below. The patterns are static, so they are compiled once, on the first
// call.
int SystemStats::_autoremove_count(const std::string& output) {
  // UTF-8 text: an optional Cyrillic letter is a group, not a byte.
  static const std::regex SHAPES[] = {
      std::regex(R"((\d+)\s+пакето(?:в)?\s+будет\s+удалено)", std::regex::icase),
      std::regex(R"((\d+)\s+packages?\s+will\s+be\s+removed)", std::regex::icase),
      std::regex(R"((\d+)\s+пакето(?:в)?\s+будут\s+удалены)", std::regex::icase),
      // apt's own summary line: "..., для удаления отмечено 1 пакетов, ..."
      std::regex(R"(для\s+удаления\s+отмечено\s+(\d+))", std::regex::icase),
  };
  for (const auto& shape : SHAPES) {
    std::smatch match;
    if (std::regex_search(output, match, shape)) {
      try {
        // The pattern does not limit the number of digits, so a value too large for an int makes
        // `stoi` throw; the handler turns that into 0.
        return std::stoi(match[1].str());
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

bool SystemStats::get_autoremove_packages() {
  log_info("[CLEANUP] Анализ пакетов для автоудаления...");
  // With `--simulate` apt-get prints what it would remove and changes nothing on the system.
  const ChildRun run = run_package_tool({"apt-get", "autoremove", "--simulate"}, settings_.query_timeout);
  if (!run.exited()) {
    log_error("   [ERROR] Ошибка анализа автоудаления: " + failure_text(run));
    return false;
  }
  if (run.exit_code != 0) {
    log_error("   [ERROR] Ошибка симуляции автоудаления: " + trim(run.err));
    return false;
  }
  packages_to_remove = _autoremove_count(run.out);
  log_info("   [OK] Найдено " + std::to_string(packages_to_remove) + " пакетов для удаления");
  return true;
}

bool SystemStats::calculate_install_stats() {
  log_info("[LIST] Подсчет пакетов для установки...");
  std::vector<int> counts;
  // Each group gets its own query, so a failure in one leaves the counts of the others as apt
  // reported them.
  for (const auto& group : INSTALL_STATS_GROUPS) {
    std::vector<std::string> argv = {"apt-cache", "show"};
    argv.insert(argv.end(), group.packages.begin(), group.packages.end());
    const ChildRun run = run_package_tool(argv, settings_.query_timeout);
    // One "Package:" per record: several versions of a package count several times.
    counts.push_back(run.exited() && run.exit_code == 0 ? count_occurrences(run.out, "Package:")
                                                        : static_cast<int>(group.packages.size()));
  }
  // If all three queries fail, the name counts 4, 5 and 4 are used and the total is 13.
  packages_to_install = {counts[0], counts[1], counts[2], counts[0] + counts[1] + counts[2]};
  log_info("   [OK] Python: " + std::to_string(packages_to_install.python) + " пакетов");
  log_info("   [OK] Утилиты: " + std::to_string(packages_to_install.utilities) + " пакетов");
  log_info("   [OK] Wine: " + std::to_string(packages_to_install.wine) + " пакетов");
  log_info("   [OK] Итого: " + std::to_string(packages_to_install.total) + " пакетов");
  return true;
}

void SystemStats::display_statistics() const {
  const std::vector<std::string> lines = {
      "\nСТАТИСТИКА ОПЕРАЦИЙ:",
      "====================",
      "[LIST] Репозитории:",
      "   • Активировано: [будет заполнено из repo_checker]",
      "   • Деактивировано: [будет заполнено из repo_checker]",
      "\n[PACKAGE] Обновление системы:",
      "   • Пакетов для обновления: " + std::to_string(packages_to_update),
      "\n[CLEANUP] Очистка системы:",
      "   • Пакетов для удаления: " + std::to_string(packages_to_remove),
      "\n[PACKAGE] Установка новых пакетов:",
      "   • Python и зависимости: " + std::to_string(packages_to_install.python) + " пакетов",
      "   • Системные утилиты: " + std::to_string(packages_to_install.utilities) + " пакетов",
      "   • Wine и компоненты: " + std::to_string(packages_to_install.wine) + " пакетов",
      "   • ИТОГО: " + std::to_string(packages_to_install.total) + " пакетов",
  };
  for (const auto& line : lines) log_info(line);
}

// Each check has its own try block, so an exception in one becomes a warning and the next still
// runs. Nothing is returned: a caller learns the outcome from the log alone. The outer block
// catches what is thrown between the checks, for instance while a line is being printed.
void run_system_health_checks(SystemUpdater* system_updater, bool check_disk) {
  auto say = [](const std::string& message, const char* level = "INFO") {
    universal_print(message, {"analysis", level, true});
  };
  if (!system_updater) {
    say("[ERROR] SystemUpdater не инициализирован", "ERROR");
    return;
  }
  try {
    say("[CHECKS] Запуск проверок системы...");
    say("[CHECKS] Начало выполнения проверок системы");

    say("[CHECKS] Проверка состояния dpkg...");
    try {
      if (system_updater->_check_dpkg_status())
        say("[OK] dpkg в нормальном состоянии");
      else
        say("[WARNING] dpkg требует внимания, но продолжаем", "WARNING");
    } catch (const std::exception& e) {
      say(std::string("[WARNING] Ошибка проверки dpkg: ") + e.what(), "WARNING");
    }

    say("[CHECKS] Проверка и исправление зависимостей...");
    try {
      if (system_updater->_fix_broken_dependencies())
        say("[OK] Зависимости проверены и исправлены");
      else
        say("[WARNING] Не удалось исправить зависимости", "WARNING");
    } catch (const std::exception& e) {
      say(std::string("[WARNING] Ошибка исправления зависимостей: ") + e.what(), "WARNING");
    }

    // A shortage of space is reported as an ERROR, unlike the warnings of the two checks above,
    // but it stops nothing either.
    if (check_disk) {
      say("[CHECKS] Проверка свободного места на диске...");
      try {
        if (system_updater->_check_disk_space(true))
          say("[OK] Свободного места достаточно");
        else
          say("[ERROR] Недостаточно свободного места", "ERROR");
      } catch (const std::exception& e) {
        say(std::string("[WARNING] Ошибка проверки диска: ") + e.what(), "WARNING");
      }
    }
    say("[CHECKS] Проверки завершены");
  } catch (const std::exception& e) {
    universal_print(std::string("Ошибка выполнения проверок системы: ") + e.what(), {"analysis", "ERROR", false});
  }
}

}  // namespace qvt
