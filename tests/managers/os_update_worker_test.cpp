// The OS-update automation on its own thread, with its three steps injected
// and a window that records its status texts, posted calls and buttons.
#include "managers/os_update_worker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/process/process_state.h"
#include "support/fakes/handler_fixtures.h"
#include "support/fakes/os_update_fakes.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

// One object plays both roles: the log window set as the global GUI instance, and the host that
// the worker drives.
class AutomationWindow : public test::LogWindow, public test::RecordingAutomationHost {};

// Each test sets the answers of the three injected steps, runs one pass and reads the counters and
// the window's records. The defaults make a pass succeed.
class OsUpdateWorkerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    set_gui_instance(static_cast<test::LogWindow*>(&window));
    begin_user_operation();
    // The pass starts from the automation state, so finding idle afterwards proves that the worker
    // itself reset it.
    set_process_state(ProcessState::automation);
    steps.ensure_repos_ready = [this] {
      ++readiness_calls;
      return readiness;
    };
    steps.statistics = [this] {
      ++statistics_calls;
      // The answer is copied into the callbacks, so they hold no reference to the fixture. One
      // flag drives the three queries together.
      const bool ok = statistics_ok;
      return AutomationStatistics{[ok] { return ok; }, [ok] { return ok; }, [ok] { return ok; }, [] {}};
    };
    steps.update_system = [this] {
      ++update_calls;
      return update_result;
    };
  }
  void TearDown() override {
    set_gui_instance(nullptr);
    set_process_state(ProcessState::idle);
    begin_user_operation();
  }
  // Runs one pass on AutomationThread and waits for the thread's end.
  void run_pass() {
    auto alive = start_automation_thread(window, steps);
    ASSERT_TRUE(alive);
    // The worker uses the fixture's window and steps, so the test must not go on before the thread
    // has ended. A failed ASSERT here leaves run_pass only; the calling test continues.
    ASSERT_TRUE(test::wait_until([&] { return !alive->load(); }));
    // Calls posted by the worker run here, on the test's thread, so their effects can be read
    // without racing the worker.
    window.run_posted();
  }
  std::vector<std::string> shown() const { return window.shown(); }
  bool shown_line(const std::string& line) const {
    // The list is taken once because both iterators must come from the same vector; shown()
    // returns a new one on each call.
    const auto all = shown();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  AutomationWindow window;
  AutomationSteps steps;
  std::pair<bool, std::string> readiness{true, "Репозитории доступны"};
  bool statistics_ok = true;
  bool update_result = true;
  int readiness_calls = 0, statistics_calls = 0, update_calls = 0;
};

// A failed readiness check skips the statistics and the update, yet the closing work is still
// done: the state returns to idle, the running flag is cleared and the buttons are restored once.
TEST_F(OsUpdateWorkerThreads, ReadinessFailureEndsThePassWithNothingMore) {
  readiness = {false, "Локальный офлайн-архив отсутствует"};
  run_pass();
  EXPECT_TRUE(shown_line("[REPOS] Локальный офлайн-архив отсутствует"));
  EXPECT_TRUE(shown_line("[ERROR] Ошибка проверки репозиториев"));
  EXPECT_EQ(window.count("[ERROR] Ошибка проверки репозиториев"), 2u) << "once more in the analysis log";
  EXPECT_EQ(statistics_calls, 0);
  EXPECT_EQ(update_calls, 0);
  EXPECT_EQ(window.repository_reloads, 0);
  EXPECT_EQ(window.statuses().back(), "Ошибка проверки репозиториев") << "the panel tells how the pass ended";
  EXPECT_EQ(get_process_state(), ProcessState::idle);
  EXPECT_FALSE(window.running.load());
  EXPECT_EQ(window.buttons_restored, 1);
  EXPECT_TRUE(window.logged("Поток AutomationThread начал выполнение (run_automation)"));
  EXPECT_TRUE(window.logged("Поток AutomationThread завершил выполнение (run_automation)"));
  EXPECT_TRUE(window.logged("[INFO] GUI мастер установки завершён"));
}

// Readiness that found no repository to check ends the pass saying so, not
// as a failed check.
TEST_F(OsUpdateWorkerThreads, NoRepositoryFoundEndsThePassSayingSo) {
  // This answer is false just like an ordinary failed check, so the message text is all that can
  // lead the pass to its different closing status.
  readiness = {false, "Репозитории не найдены (пропущен файл deb822: debian.sources). Локальный офлайн-архив "
                      "отсутствует"};
  run_pass();
  EXPECT_TRUE(shown_line("[REPOS] " + readiness.second));
  EXPECT_EQ(window.count("[ERROR] Репозитории не найдены"), 2u) << "once more in the analysis log";
  EXPECT_EQ(window.count("[ERROR] Ошибка проверки репозиториев"), 0u);
  EXPECT_EQ(window.statuses().back(), "Репозитории не найдены");
  EXPECT_EQ(update_calls, 0);
  EXPECT_EQ(get_process_state(), ProcessState::idle);
}

// Statistics are advisory: three failed queries give three warnings and the update still runs
// once. The failed update then decides the closing status.
TEST_F(OsUpdateWorkerThreads, FailingStatisticsOnlyWarnAndAFailedUpdateIsReported) {
  statistics_ok = false;
  update_result = false;
  run_pass();
  for (const char* line : {"[WARNING] Предупреждение: не удалось получить список обновлений",
                           "[WARNING] Предупреждение: не удалось проанализировать автоудаление",
                           "[WARNING] Предупреждение: не удалось подсчитать пакеты для установки",
                           "[ERROR] Обновление системы завершено с ошибкой",
                           "[ERROR] Обновление системы завершено с ошибками!",
                           "[WARNING] Обновление системы завершилось с ошибкой"})
    EXPECT_TRUE(shown_line(line)) << line;
  EXPECT_TRUE(window.logged("[WARNING] Не удалось получить список обновлений"));
  EXPECT_EQ(update_calls, 1);
  EXPECT_EQ(window.statuses().back(), "Обновление системы завершено с ошибками!");
  EXPECT_EQ(window.repository_reloads, 1) << "the repositories tab reloaded after readiness";
  EXPECT_EQ(get_process_state(), ProcessState::idle);
  EXPECT_EQ(window.buttons_restored, 1);
}

// With no repositories table there is nothing to reload, even though readiness succeeded. The last
// two calls check that start and stop are handed to the tab, once each.
TEST_F(OsUpdateWorkerThreads, SuccessAndTheTabHandOvers) {
  window.repos_tree = false;
  run_pass();
  EXPECT_TRUE(shown_line("[OK] Проверка репозиториев завершена успешно"));
  EXPECT_TRUE(shown_line("[OK] Анализ статистики завершен успешно!"));
  EXPECT_TRUE(shown_line("[OK] Обновление системы завершено успешно"));
  EXPECT_TRUE(shown_line("[SUCCESS] Обновление системы завершено успешно!"));
  EXPECT_EQ(window.statuses().back(), "Обновление системы завершено успешно!");
  EXPECT_EQ(window.repository_reloads, 0) << "no repositories tab";
  start_automation(window);
  stop_automation(window);
  EXPECT_EQ(window.tab_starts, 1);
  EXPECT_EQ(window.tab_stops, 1);
}

// "Отменить" during the repository step: the tab's stop has cleared the
// running flag and set the cancel flag; the worker then leaves the state busy
// (the tab frees the window once this thread is gone). A cancel raised
// elsewhere, with the flag still set, ends the pass idle.
TEST_F(OsUpdateWorkerThreads, StopDuringTheRepositoryStep) {
  for (const bool tab_stop : {true, false}) {
    SCOPED_TRACE(tab_stop ? "the tab's stop" : "a cancel from elsewhere");
    begin_user_operation();
    set_process_state(ProcessState::automation);
    // The first round clears this flag, so it has to be raised again for the second.
    window.running = true;
    // The window lives through both rounds and its counter keeps growing, so each round is judged
    // by the difference.
    const int restored = window.buttons_restored;
    statistics_calls = update_calls = 0;
    // The step answers success while raising the cancel flag from inside the pass, so it is the
    // cancel and not a failed check that stops the later steps.
    steps.ensure_repos_ready = [this, tab_stop] {
      set_cancel_operation(true);
      if (tab_stop) clear_running_flag(window.running);
      return std::pair<bool, std::string>{true, "Репозитории доступны"};
    };
    run_pass();
    EXPECT_TRUE(window.logged("[INFO] Процесс остановлен пользователем"));
    EXPECT_EQ(statistics_calls, 0);
    EXPECT_EQ(update_calls, 0);
    EXPECT_EQ(get_process_state(), tab_stop ? ProcessState::automation : ProcessState::idle);
    EXPECT_EQ(window.statuses().back(), "Операция остановлена");
    EXPECT_EQ(window.buttons_restored - restored, tab_stop ? 0 : 1) << "the flag's clearer restores them";
  }
}

TEST_F(OsUpdateWorkerThreads, AnUnexpectedErrorNamesTheAnalysisLog) {
  // The window throws when this status is set, which happens after readiness and before the
  // update. The pass must turn the exception into a message and still finish its closing work.
  window.throw_on_status = "Анализ состояния системы";
  set_global_log_file("/var/tmp/qvt-test/Log/analysis_20261215_090000.log");
  run_pass();
  // The path is cleared before the second pass, which then has to report that no log path is
  // available.
  set_global_log_file("");
  EXPECT_TRUE(shown_line(" Критическая ошибка в GUI автоматизации: сбой окна"));
  EXPECT_TRUE(shown_line("Проверьте лог файл: /var/tmp/qvt-test/Log/analysis_20261215_090000.log"));
  EXPECT_EQ(update_calls, 0);
  EXPECT_EQ(get_process_state(), ProcessState::idle);
  EXPECT_EQ(window.statuses().back(), "Обновление системы завершено с ошибками!");
  EXPECT_EQ(window.buttons_restored, 1);

  // The first pass cleared the running flag; the window still throws on the same status, so the
  // error path is taken again.
  window.running = true;
  run_pass();
  EXPECT_TRUE(shown_line("Проверьте лог файл (путь недоступен)"));
}

}  // namespace
}  // namespace qvt
