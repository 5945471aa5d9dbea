/*
 * Runs one unattended pass: repositories, resource check, system update, then installation of
 * missing components, with progress printed along the way. The work is done through the callbacks
 * in ConsoleSteps, so this code holds only order, messages and outcome. A stop request is noticed
 * between steps and travels as an exception up to run, which turns it into an outcome with exit
 * code 1. The closing steps belong to the end of each path and are guarded against running twice.
 */
#include "runtime/console/console_pipeline.h"

#include <algorithm>
#include <exception>

#include "core/base/error_text.h"
#include "core/base/identity.h"
#include "core/base/program_stop.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "runtime/error_trace.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Thrown at the points between steps where a stop of the program is seen.
struct ConsoleStopped {};

// Called right after a step returns and before its result is reported, so a step cut short by
// Ctrl+C is treated as a stop and not announced as a failure.
void stop_point() {
  if (program_stop_requested()) throw ConsoleStopped{};
}

void say(const std::string& message, const char* level = "INFO", bool gui_log = false) {
  universal_print(message, {"analysis", level, gui_log});
}

// Serves a single pass: closed_ is never reset, so another run on the same object would skip the
// closing steps.
class Pipeline {
 public:
  explicit Pipeline(const ConsoleSteps& steps) : steps_(steps) {}

  // Turns whatever escapes the pass into an outcome, so errors from the steps do not reach the
  // caller as exceptions. Both the stop path and the error path give a false result with exit code
  // 1.
  ConsoleOutcome run() {
    try {
      return pass();
    } catch (const ConsoleStopped&) {
      return stopped();
    } catch (...) {
      // An error caused by the stop itself (a cancelled download, say) is the stop.
      if (program_stop_requested()) return stopped();
      const std::string text = error_text(std::current_exception());
      say(" Критическая ошибка в консольном режиме: " + text, "ERROR", true);
      say("\n[ERROR] Критическая ошибка: " + text, "ERROR");
      say("[INFO] Очистка блокировок");
      close();
      return {false, 1};
    }
  }

 private:
  // Returns an exit code only when the resource check fails. A failed update or installation ends
  // normally with a false result and no code, leaving the caller to carry on.
  ConsoleOutcome pass() {
    const std::string rule(65, '=');
    say("[INFO] Запускаем консольный режим");
    say(rule);
    say(APP_NAME);
    say(rule);
    stop_point();

    say("[INFO] Проверка и настройка репозиториев...");
    say("\n[REPOS] Проверка и настройка репозиториев...");
    // A failure here is only a warning; the update is still attempted. The resource check below,
    // by contrast, ends the pass.
    const bool repos_ok = steps_.check_repositories();
    stop_point();
    if (repos_ok)
      say("[OK] Репозитории настроены успешно");
    else
      say("[WARNING] Ошибка настройки репозиториев, продолжаем работу...", "WARNING");

    say("[INFO] КОНСОЛЬНЫЙ РЕЖИМ: Обновление системы");
    say("\n[CONSOLE] Консольный режим - обновление системы...");
    say("[INFO] Запускаем обновление системы");
    say("\n[UPDATE] Обновление системы...");
    const bool resources_ok = steps_.check_system_resources();
    stop_point();
    if (!resources_ok) {
      say("[ERROR] Системные ресурсы не соответствуют требованиям для обновления", "ERROR", true);
      close();
      return {false, 1};
    }

    const bool updated = steps_.update_system();
    stop_point();
    // Stays false when the update failed, so the overall result is false even though no
    // installation was tried.
    bool installed = false;
    if (updated)
      installed = install_missing();
    else
      advise_after_failed_update();
    stop_point();

    say(updated ? "[OK] Обновление системы завершено успешно" : "[ERROR] Обновление системы завершено с ошибками",
        updated ? "INFO" : "ERROR", true);
    if (!updated)
      say("[WARNING] Установка компонентов пропущена (обновление системы не выполнено)", "WARNING", true);
    else if (installed)
      say("[OK] Установка компонентов завершена успешно", "INFO", true);
    else
      say("[ERROR] Установка компонентов завершена с ошибками", "ERROR", true);
    const bool result = updated && installed;
    if (result)
      say("[INFO] Консольный режим завершён успешно", "INFO", true);
    else
      say("[ERROR] Консольный режим завершён с ошибками", "ERROR", true);
    // Last chance for a stop to count: a request seen here replaces the result just announced with
    // the stopped outcome.
    stop_point();
    close();
    return {result, std::nullopt};
  }

  // Returns true when nothing needed installing or everything succeeded. Ordinary errors are
  // logged with their trace and become false, so the pass still prints its closing summary; a stop
  // is passed on to run.
  bool install_missing() {
    try {
      say("\n[INSTALL] Определение отсутствующих компонентов...");
      say("[INFO] Создание ComponentStatusManager и ComponentInstaller...");
      std::unique_ptr<ConsoleInstallation> installation = steps_.make_installation();
      const std::vector<std::string> found_missing = installation->get_missing_components();
      // Two lists are kept: only installable components are requested, but the counts below use
      // the full list, so a component that was missing yet not requested by name still counts as
      // newly installed if the results report it "ok".
      const std::vector<std::string> missing = console_installable_components(found_missing);
      stop_point();
      if (missing.empty()) {
        say("[INFO] Все компоненты уже установлены");
        return true;
      }
      const std::string listed = join(missing, ", ");
      say("[INFO] Найдено отсутствующих компонентов: " + std::to_string(missing.size()));
      say("[INFO] Компоненты для установки: " + listed);
      say("\n[INSTALL] Установка отсутствующих компонентов...");
      say("Начало установки компонентов: " + listed);
      const bool ok = installation->install_components(missing);
      stop_point();
      // The counts are the request's own summary's, so the two cannot disagree.
      const std::vector<std::pair<std::string, std::string>> results = installation->last_install_results();
      ConsoleInstallCounts counts = count_install_results(results, found_missing);
      // A successful request without results is taken as having installed all it was asked for:
      // with three missing components the count becomes 3.
      if (results.empty() && ok) {
        counts.installed = static_cast<int>(missing.size());
      } else if (results.empty()) {
        // The request ended before its members and printed no summary: the installed test counts.
        for (const auto& id : missing) (installation->check_component_status(id) ? counts.installed : counts.failed)++;
      }
      // The request's own success is not enough. One skipped or failed component makes the
      // installation unsuccessful, whereas components already installed do not.
      if (ok && counts.skipped == 0 && counts.failed == 0) {
        say("\n[SUCCESS] Все компоненты установлены успешно!");
        say("[INFO] Установлено компонентов: " + std::to_string(counts.installed));
        return true;
      }
      say("\n[WARNING] Установка компонентов завершена с ошибками", "WARNING");
      say("[INFO] Установлено компонентов: " + std::to_string(counts.installed));
      say("[INFO] Пропущено компонентов (уже установлены): " + std::to_string(counts.already_installed));
      say("[INFO] Пропущено компонентов (не установлены): " + std::to_string(counts.skipped));
      say("[INFO] Ошибок при установке: " + std::to_string(counts.failed));
      return false;
    } catch (const ConsoleStopped&) {
      // Without this clause the catch-all below would log the stop as an installation error.
      throw;
    } catch (...) {
      // An error raised while a stop is pending is taken as its consequence and turned back into a
      // stop.
      if (program_stop_requested()) throw ConsoleStopped{};
      const std::exception_ptr error = std::current_exception();
      say(" Ошибка при установке компонентов: " + error_text(error), "ERROR", true);
      for (const auto& line : error_trace_lines(error)) say(line, "ERROR");
      return false;
    }
  }

  void advise_after_failed_update() {
    say("\n[ERROR] Обновление системы не выполнено!", "ERROR");
    say("[WARNING] Установка компонентов пропущена - требуется успешное обновление системы", "WARNING");
    say("[INFO] Проверьте следующее:");
    say("  1. Доступность сетевых репозиториев");
    say("  2. Корректность /etc/apt/sources.list");
    say("  3. Подключение к интернету");
    say("  4. Логи в файле: " + steps_.analysis_log_path());
    say("\n[INFO] После исправления проблем повторите запуск: " + steps_.executable_path() + " --console");
  }

  // Reached from both the stop exception and errors that a stop caused, so Ctrl+C gives the same
  // messages and exit code either way.
  ConsoleOutcome stopped() {
    say("[WARNING] Программа остановлена пользователем (Ctrl+C)", "WARNING", true);
    say("\n[STOP] Остановлено пользователем");
    say("[INFO] Очистка блокировок");
    close();
    return {false, 1};
  }

  // The closing steps; they run once, whichever way the pass ends.
  void close() {
    if (closed_) return;
    // Set before the logging is stopped, so a failure there cannot lead to a second attempt.
    closed_ = true;
    try {
      // The callback may be left unset. A throw from it becomes a warning, and the final message
      // is still printed.
      if (steps_.stop_file_logging) steps_.stop_file_logging();
    } catch (...) {
      say("[DUAL_STREAM] WARNING: Ошибка остановки: " + error_text(std::current_exception()), "WARNING");
    }
    say("[INFO] Программа завершена", "INFO", true);
  }

  // A reference, not a copy: the steps must outlive the pipeline.
  const ConsoleSteps& steps_;
  bool closed_ = false;
};

}  // namespace

ConsoleOutcome run_console_pipeline(const ConsoleSteps& steps) { return Pipeline(steps).run(); }

// Splits "ok" by whether the component was missing beforehand. With a and c missing, results a ok,
// b ok, c skipped give installed 1, already installed 1, skipped 1 and failed 0. Empty results
// give all zeros, which install_missing handles separately.
ConsoleInstallCounts count_install_results(const std::vector<std::pair<std::string, std::string>>& results,
                                           const std::vector<std::string>& missing_before) {
  ConsoleInstallCounts counts;
  for (const auto& [id, status] : results) {
    if (status == "ok") {
      const bool was_missing = std::find(missing_before.begin(), missing_before.end(), id) != missing_before.end();
      ++(was_missing ? counts.installed : counts.already_installed);
    } else if (status == "skipped") {
      ++counts.skipped;
    } else if (status == "failed") {
      ++counts.failed;
    }
  }
  return counts;
}

// Keeps the input order. Ids without a catalog record are dropped silently, as are disabled
// records, templates and section headers, so the result can be empty even when something was
// reported missing.
std::vector<std::string> console_installable_components(const std::vector<std::string>& missing) {
  std::vector<std::string> installable;
  for (const auto& id : missing) {
    const Json* record = find_component(id);
    if (!record) continue;
    const ComponentRecord view(*record);
    if (view.enabled() && !view.is_template() && !view.section_header()) installable.push_back(id);
  }
  return installable;
}

}  // namespace qvt
