/*
 * Runs the update check and the offline-kit check in a worker and reports both in the log.
 * startup_welcome_and_check first takes its handles from the window; the worker then fills one
 * WelcomeResults and moves it into the closure it posts, which calls write_results. Because the
 * closure owns the results, no lock guards them. A standard exception in the update check becomes
 * an error text, and a failed offline check becomes a fallback value, so a report can still be
 * written.
 */
#include "gui/welcome_check.h"

#include <exception>
#include <memory>

#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "gui/window.h"
#include "managers/system_updater.h"
#include "utils/kits/component_availability.h"

namespace qvt {
namespace {


struct WelcomeResults {
  bool has_updater = false;
  std::optional<UpdateCheckResult> update;
  std::optional<std::string> update_error;
  bool ready = false;
  std::vector<std::string> missing;
};

void write_results(const WelcomeResults& results) {
  try {
    // An update error ends the report here, before the offline lines and the closing line.
    if (results.update_error) {
      gui_line("Ошибка при проверке системы: " + *results.update_error, "ERROR");
      return;
    }
    if (results.has_updater && results.update) {
      const UpdateCheckResult& check = *results.update;
      // The verdict has three states: empty shows the message as a warning, true asks for an
      // update, false reports success.
      if (!check.needs_update) {
        gui_line("[WARNING] " + check.message, "WARNING");
      } else if (*check.needs_update) {
        gui_line("[ВНИМАНИЕ] Система требует обновления", "WARNING");
        gui_line("   " + check.message);
        gui_line("   Рекомендуется выполнить обновление через вкладку 'Обновление ОС'");
      } else {
        gui_line("[OK] " + check.message);
      }
    }
    _apply_offline_message(results.ready, results.missing);
    gui_line("Проверка завершена. Готов к работе.");
  } catch (const std::exception& e) {
    gui_line(std::string("Ошибка при проверке системы: ") + e.what(), "ERROR");
  }
}

}  // namespace

void _apply_offline_message(const std::optional<bool>& ready, const std::optional<std::vector<std::string>>& missing) {
  if (!ready || !missing) return;
  try {
    if (*ready) {
      gui_line("Автономные пакеты: готовы. Готов к работе без интернета.");
      return;
    }
    std::string items;
    // The separator goes in only once something is there: "a" and "b" give "a, b".
    for (const auto& item : *missing) items += (items.empty() ? "" : ", ") + item;
    gui_line("Автономные пакеты: недостающее — " + items + ".", "WARNING");
    gui_line("Для автономной работы скачайте или скопируйте пакеты в каталог Kelmora рядом с программой.", "WARNING");
  } catch (const std::exception& e) {
    gui_line(std::string("Ошибка вывода статуса офлайн-пакетов: ") + e.what(), "ERROR");
  }
}

void startup_welcome_and_check(Window& window) {
  // The worker holds what it asks, never the window itself.
  std::shared_ptr<SystemUpdater> updater = window.shared_system_updater();
  auto readiness = window.offline_readiness();
  auto post = window.detached_poster();
  start_daemon_thread("Thread-welcome", [updater, readiness, post] {
    WelcomeResults results;
    results.has_updater = updater != nullptr;
    if (updater) {
      try {
        results.update = updater->check_system_update_needed();
      } catch (const std::exception& e) {
        results.update_error = e.what();
      }
    }
    try {
      const OfflineReadiness offline = readiness ? readiness() : check_offline_readiness();
      results.ready = offline.ready;
      results.missing = offline.missing;
    } catch (...) {
      // The failure text stands in as the only missing item, so it is printed where the package
      // names would be.
      results.ready = false;
      results.missing = {"Ошибка проверки офлайн-комплекта"};
    }
    post([results = std::move(results)] { write_results(results); });
  });
}

}  // namespace qvt
