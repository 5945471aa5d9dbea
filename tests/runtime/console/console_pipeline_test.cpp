// The console pass over scripted steps: its order, texts and exits for each
// outcome of the repository check, the resource check, the update and the
// installation; which missing records reach the installer; and Ctrl+C, also
// when it lands just as the install request starts.
#include "runtime/console/console_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "core/base/program_stop.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"

namespace qvt {
namespace {

// What the scripted steps answer, and what the pass asked of them.
struct Script {
  // The defaults describe a clean pass: both checks and the update succeed and nothing is missing,
  // so each case sets just the answers that differ.
  bool repos_ok = true;
  bool resources_ok = true;
  bool update_ok = true;
  // Tested before the other update answers, so it wins over `stop_during_update` and `update_ok`.
  bool update_throws = false;
  bool stop_during_update = false;
  std::vector<std::string> missing;
  bool install_ok = true;
  bool install_throws = false;
  // The stop lands as the install request starts, before it clears the cancel flag.
  bool stop_as_install_starts = false;
  // The installation never adds to this set; a case has to fill it with whatever the status check
  // should report after the request.
  std::set<std::string> installed_after;
  // The request's member results, as its summary counted them.
  std::vector<std::pair<std::string, std::string>> results;

  // Filled by the steps in the order they run. The status check, the result query and the two path
  // steps leave no entry, so tests do not pin how often the pass asks for those.
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> install_requests;
  bool cancel_seen_by_install = false;
};

// Keeps a reference to the Script rather than its own data: the pass receives this object through
// a unique_ptr and may destroy it, while the test still has to read the recorded calls afterwards.
// The Script must therefore outlive the pass.
class ScriptedInstallation final : public ConsoleInstallation {
 public:
  explicit ScriptedInstallation(Script& s) : s_(s) {}
  std::vector<std::string> get_missing_components() override {
    s_.calls.push_back("missing");
    return s_.missing;
  }
  bool install_components(const std::vector<std::string>& ids) override {
    s_.calls.push_back("install");
    s_.install_requests.push_back(ids);
    // Must come before `begin_user_operation()`: this order stages a stop that arrives just ahead
    // of the clearing of the cancel flag. Requested after it, the stop would meet no clearing and
    // the case would prove nothing.
    if (s_.stop_as_install_starts) request_program_stop();
    begin_user_operation();  // as the installer does first
    // Read after the clearing, so true here means the stop request survived it.
    s_.cancel_seen_by_install = get_cancel_operation();
    // The same answer as an ordinary failed install, so the pass cannot tell a stop from a failure
    // by the return value alone.
    if (s_.cancel_seen_by_install) return false;
    if (s_.install_throws) {
      try {
        // Thrown and caught at once because `throw_with_nested` stores the exception being
        // handled. The result is a two-level chain: `what()` of the outer one gives only "цепочка
        // прервана", and the disk error has to be reached by unwrapping.
        throw std::runtime_error("нет места на диске");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("цепочка прервана"));
      }
    }
    return s_.install_ok;
  }
  bool check_component_status(const std::string& id) override { return s_.installed_after.count(id) != 0; }
  // Empty unless a case fills it, which stands for a request that never got as far as its members.
  std::vector<std::pair<std::string, std::string>> last_install_results() override { return s_.results; }

 private:
  Script& s_;
};

// Installs the process-wide state the pass works with (logger, stop request, cancel flag, catalog)
// and puts it back in the destructor, so that one test does not leak into the next.
class ConsolePipelineTest : public ::testing::Test {
 protected:
  ConsolePipelineTest() {
    set_global_dual_logger(logger);
    reset_program_stop_for_tests();
    set_cancel_operation(false);
    // "wine" and "app" are plain installable records. "hdr", "tpl" and "off" each carry one flag
    // that excludes them, and "odd" carries all three flags with values that are not JSON
    // booleans.
    build_catalog_tables(Json::parse(R"({"components": [
      {"id": "wine", "category": "wine_packages"},
      {"id": "hdr", "category": "application", "section_header": true},
      {"id": "tpl", "category": "wine_application", "template": true},
      {"id": "off", "category": "winetricks", "enabled": false},
      {"id": "odd", "category": "winetricks", "enabled": "no", "section_header": "yes", "template": 1},
      {"id": "app", "category": "application"}
    ]})"),
                         std::nullopt);
  }
  ~ConsolePipelineTest() override {
    build_catalog_tables(Json::object(), std::nullopt);
    reset_program_stop_for_tests();
    set_cancel_operation(false);
    // Detaches the global logger before the fixture's own pointer is destroyed, so later code does
    // not log into this test's buffer.
    set_global_dual_logger(nullptr);
  }

  // The lambdas hold `s` by reference, and the log stop also holds the fixture, so both must stay
  // alive for as long as the returned steps are used.
  ConsoleSteps steps(Script& s) {
    ConsoleSteps st;
    st.check_repositories = [&s] {
      s.calls.push_back("repos");
      return s.repos_ok;
    };
    st.check_system_resources = [&s] {
      s.calls.push_back("resources");
      return s.resources_ok;
    };
    st.update_system = [&s]() -> bool {
      s.calls.push_back("update");
      if (s.update_throws) throw std::runtime_error("apt сломан");
      if (s.stop_during_update) {
        request_program_stop();
        // The script answers false as a failed update would; the Ctrl+C test checks that the pass
        // does not report it as one.
        return false;  // the runner ended the command on the cancel
      }
      return s.update_ok;
    };
    st.make_installation = [&s] {
      // Recorded on creation, which lets the cases show that no installation is built after a
      // failed resource check or update.
      s.calls.push_back("installation");
      return std::make_unique<ScriptedInstallation>(s);
    };
    // Fixed paths, so the hints after a failed update can be compared word for word.
    st.analysis_log_path = [] { return std::string("/srv/Log/analysis_20260101_120000.log"); };
    st.executable_path = [] { return std::string("/home/u/Astra/QVT-Morvane"); };
    st.stop_file_logging = [this, &s] {
      s.calls.push_back("stop_logging");
      // Reads `logger` through the fixture when the step runs, so it measures the logger of the
      // current case even after the loops replace it.
      lines_at_stop = logger->get_analysis_buffer().size();
    };
    return st;
  }

  std::vector<std::string> lines() const { return logger->get_analysis_buffer(); }
  // Each of `expected` in a line of its own, in this order.
  ::testing::AssertionResult in_order(const std::vector<std::string>& expected) const {
    const auto all = lines();
    // `at` only moves forward, which is what enforces the order; unrelated lines between two
    // expected ones are skipped.
    size_t at = 0;
    for (const auto& want : expected) {
      while (at < all.size() && all[at].find(want) == std::string::npos) ++at;
      if (at == all.size()) {
        std::string dump;
        for (const auto& l : all) dump += l + "\n";
        return ::testing::AssertionFailure() << "missing or out of order: " << want << "\n" << dump;
      }
      // Steps past the matched line so it cannot serve twice: the two equal rulers in HEAD need
      // two separate lines in the log.
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
  // Looks for the text anywhere in the log, whatever the order; mostly used to prove that
  // something was not printed.
  bool printed(const std::string& part) const {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The closing steps ended the pass: logging stopped, then the last line.
  void expect_closed(const Script& s) const {
    const auto all = lines();
    // Leaves this helper early on an empty log, because `back()` below needs at least one line.
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().find("[INFO] Программа завершена"), std::string::npos) << all.back();
    // Exactly one line may follow the log stop. If the log ends with 20 lines, the stop must have
    // seen 19.
    EXPECT_EQ(lines_at_stop, all.size() - 1);
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "stop_logging"), 1);
  }

  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(5000);
  size_t lines_at_stop = 0;
};

const std::vector<std::string> HEAD = {"[INFO] Запускаем консольный режим",
                                       std::string(65, '='),
                                       "QVT-Morvane",
                                       std::string(65, '='),
                                       "[INFO] Проверка и настройка репозиториев...",
                                       "[REPOS] Проверка и настройка репозиториев..."};
const std::vector<std::string> UPDATE_HEAD = {"[INFO] КОНСОЛЬНЫЙ РЕЖИМ: Обновление системы",
                                       "[CONSOLE] Консольный режим - обновление системы...",
                                       "[INFO] Запускаем обновление системы",
                                       "[UPDATE] Обновление системы..."};

// Takes the left list by value, so HEAD and UPDATE_HEAD stay unchanged when the cases chain them
// into longer lists.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ways a pass ends without an interruption.
TEST_F(ConsolePipelineTest, OutcomesOfThePass) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    bool result;
    // No value when the pass runs through to its own verdict, even a failed one; 1 when it is cut
    // short by the resource check or an unexpected error.
    std::optional<int> exit_code;
    // Compared as a whole, so an extra, lost or reordered step fails the case.
    std::vector<std::string> calls;
    std::vector<std::string> printed;  // in order
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"nothing missing",
       [](Script&) {},
       true,
       std::nullopt,
       {"repos", "resources", "update", "installation", "missing", "stop_logging"},
       HEAD + std::vector<std::string>{"[OK] Репозитории настроены успешно"} + UPDATE_HEAD +
           std::vector<std::string>{"[INSTALL] Определение отсутствующих компонентов...",
               "[INFO] Создание ComponentStatusManager и ComponentInstaller...", "[INFO] Все компоненты уже установлены",
               "[OK] Обновление системы завершено успешно", "[OK] Установка компонентов завершена успешно",
               "[INFO] Консольный режим завершён успешно", "[INFO] Программа завершена"},
       {"Найдено отсутствующих"}},
      {"failed repository check, working update and install",
       [](Script& s) {
         // A failed repository check only produces a warning: the later steps still run and the
         // result stays true.
         s.repos_ok = false;
         s.missing = {"wine", "app"};
       },
       true,
       std::nullopt,
       {"repos", "resources", "update", "installation", "missing", "install", "stop_logging"},
       {"[WARNING] Ошибка настройки репозиториев, продолжаем работу...", "[INFO] Найдено отсутствующих компонентов: 2",
        "[INFO] Компоненты для установки: wine, app", "[INSTALL] Установка отсутствующих компонентов...",
        "Начало установки компонентов: wine, app", "[SUCCESS] Все компоненты установлены успешно!",
        "[INFO] Установлено компонентов: 2", "[OK] Установка компонентов завершена успешно",
        "[INFO] Консольный режим завершён успешно"},
       {"[OK] Репозитории настроены успешно"}},
      {"failed resource check",
       [](Script& s) { s.resources_ok = false; },
       false,
       1,
       {"repos", "resources", "stop_logging"},
       {"[ERROR] Системные ресурсы не соответствуют требованиям для обновления", "[INFO] Программа завершена"},
       {"Консольный режим завершён"}},
      {"failed update",
       [](Script& s) {
         s.update_ok = false;
         // Something is missing here, so the absent "installation" and "missing" calls come from
         // the failed update and not from an empty list.
         s.missing = {"wine"};
       },
       false,
       std::nullopt,
       {"repos", "resources", "update", "stop_logging"},
       {"[ERROR] Обновление системы не выполнено!",
        "[WARNING] Установка компонентов пропущена - требуется успешное обновление системы",
        "[INFO] Проверьте следующее:", "  1. Доступность сетевых репозиториев",
        "  2. Корректность /etc/apt/sources.list", "  3. Подключение к интернету",
        "  4. Логи в файле: /srv/Log/analysis_20260101_120000.log",
        "[INFO] После исправления проблем повторите запуск: /home/u/Astra/QVT-Morvane --console",
        "[ERROR] Обновление системы завершено с ошибками",
        "[WARNING] Установка компонентов пропущена (обновление системы не выполнено)",
        "[ERROR] Консольный режим завершён с ошибками"},
       {"[INSTALL]"}},
      {"failed install counts as its summary",
       [](Script& s) {
         s.missing = {"wine", "app"};
         s.install_ok = false;
         // Counted from these pairs: "wine" gives 1 error, "app" gives 1 skipped as not installed,
         // and 0 are installed.
         s.results = {{"wine", "failed"}, {"app", "skipped"}};
         s.installed_after = {"app"};  // the installed test would tell another story
       },
       false,
       std::nullopt,
       {"repos", "resources", "update", "installation", "missing", "install", "stop_logging"},
       {"[WARNING] Установка компонентов завершена с ошибками", "[INFO] Установлено компонентов: 0",
        "[INFO] Пропущено компонентов (уже установлены): 0", "[INFO] Пропущено компонентов (не установлены): 1",
        "[INFO] Ошибок при установке: 1", "[ERROR] Установка компонентов завершена с ошибками"},
       {"[SUCCESS]"}},
      {"an ancestor found installed counts apart",
       [](Script& s) {
         // Only "app" is requested, yet the results also name "wine". Its "ok" is counted as
         // already installed and not as installed by this pass: 0 installed, 1 already there, 1
         // error.
         s.missing = {"app"};
         s.install_ok = false;
         s.results = {{"wine", "ok"}, {"app", "failed"}};
       },
       false,
       std::nullopt,
       {"repos", "resources", "update", "installation", "missing", "install", "stop_logging"},
       {"[INFO] Установлено компонентов: 0", "[INFO] Пропущено компонентов (уже установлены): 1",
        "[INFO] Пропущено компонентов (не установлены): 0", "[INFO] Ошибок при установке: 1"},
       {"[SUCCESS]"}},
      {"skipped members are no success",
       [](Script& s) {
         s.missing = {"wine", "app"};
         // `install_ok` stays true, but one skipped member is enough to turn the pass into a
         // failure: 1 installed, 1 not installed, 0 errors.
         s.results = {{"wine", "ok"}, {"app", "skipped"}};
       },
       false,
       std::nullopt,
       {"repos", "resources", "update", "installation", "missing", "install", "stop_logging"},
       {"[WARNING] Установка компонентов завершена с ошибками", "[INFO] Установлено компонентов: 1",
        "[INFO] Пропущено компонентов (не установлены): 1", "[INFO] Ошибок при установке: 0",
        "[ERROR] Установка компонентов завершена с ошибками", "[ERROR] Консольный режим завершён с ошибками"},
       {"[SUCCESS]", "Все компоненты установлены успешно"}},
      {"a request that stopped before its members is counted again",
       [](Script& s) {
         s.missing = {"wine", "app"};
         s.install_ok = false;
         // With no member results, the summary falls back on the status check: "app" is found
         // installed and counts as 1, "wine" is not and counts as 1 error.
         s.installed_after = {"app"};
       },
       false,
       std::nullopt,
       {"repos", "resources", "update", "installation", "missing", "install", "stop_logging"},
       {"[WARNING] Установка компонентов завершена с ошибками", "[INFO] Установлено компонентов: 1",
        "[INFO] Пропущено компонентов (уже установлены): 0", "[INFO] Ошибок при установке: 1",
        "[OK] Обновление системы завершено успешно", "[ERROR] Установка компонентов завершена с ошибками",
        "[ERROR] Консольный режим завершён с ошибками"},
       {"[SUCCESS]"}},
      {"install error with its causes",
       [](Script& s) {
         s.missing = {"wine"};
         // The install stage reports this error itself, causes included, and the pass goes on to
         // its normal verdict without an exit code, unlike an exception from the update.
         s.install_throws = true;
       },
       false,
       std::nullopt,
       {"repos", "resources", "update", "installation", "missing", "install", "stop_logging"},
       {" Ошибка при установке компонентов: цепочка прервана", "  цепочка прервана", "  Причина: нет места на диске",
        "[ERROR] Установка компонентов завершена с ошибками", "[ERROR] Консольный режим завершён с ошибками"},
       {"Критическая ошибка"}},
      {"unexpected error",
       [](Script& s) { s.update_throws = true; },
       false,
       1,
       {"repos", "resources", "update", "stop_logging"},
       {" Критическая ошибка в консольном режиме: apt сломан", "[ERROR] Критическая ошибка: apt сломан",
        "[INFO] Очистка блокировок", "[INFO] Программа завершена"},
       {"Консольный режим завершён", "[STOP]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case; otherwise the checks for absent texts would find lines printed
    // by earlier cases. The global pointer has to follow, since the fixture reads from `logger`.
    logger = std::make_shared<DualStreamLogger>(5000);
    set_global_dual_logger(logger);
    Script s;
    c.setup(s);
    const ConsoleOutcome outcome = run_console_pipeline(steps(s));
    EXPECT_EQ(outcome.result, c.result);
    // An empty value and 0 are different here: the pass must leave the code unset, not report
    // success through it.
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_TRUE(in_order(c.printed));
    for (const auto& a : c.absent) EXPECT_FALSE(printed(a)) << a;
    expect_closed(s);
  }
}

// The missing list keeps every record; only enabled ones that are neither a
// template nor a section header reach the installer (`enabled`,
// `section_header` and `template` count only as JSON truth values).
TEST_F(ConsolePipelineTest, TemplatesHeadersAndDisabledRecordsAreNotInstalled) {
  Script s;
  s.missing = {"wine", "hdr", "tpl", "off", "odd", "app"};
  EXPECT_TRUE(run_console_pipeline(steps(s)).result);
  ASSERT_EQ(s.install_requests.size(), 1u);
  // Three of the six remain, in their original order. "odd" stays because "no", "yes" and 1 are
  // not JSON booleans and so leave the defaults in force.
  EXPECT_EQ(s.install_requests[0], (std::vector<std::string>{"wine", "odd", "app"}));
  // Neither member results nor `installed_after` are set, so the 3 installed cannot come from the
  // status check; a successful request without results counts all it asked for.
  EXPECT_TRUE(in_order({"[INFO] Найдено отсутствующих компонентов: 3", "[INFO] Установлено компонентов: 3"}));

  // Nothing installable left: the same as nothing missing.
  Script only_skipped;
  only_skipped.missing = {"hdr", "tpl", "off"};
  EXPECT_TRUE(run_console_pipeline(steps(only_skipped)).result);
  EXPECT_TRUE(only_skipped.install_requests.empty());
  EXPECT_TRUE(printed("[INFO] Все компоненты уже установлены"));
}

// Ctrl+C during the update, and as the install request starts (its clear of
// the cancel flag must not lose the stop): the Ctrl+C lines, the closing
// steps, exit 1, and no summary.
TEST_F(ConsolePipelineTest, CtrlCTakesTheStopPath) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"during the update", [](Script& s) { s.stop_during_update = true; }, {"repos", "resources", "update", "stop_logging"}},
      {"as the install starts",
       [](Script& s) {
         // Without a missing component the pass would never reach the install request, and the
         // stop would not happen.
         s.missing = {"wine"};
         s.stop_as_install_starts = true;
       },
       {"repos", "resources", "update", "installation", "missing", "install", "stop_logging"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger = std::make_shared<DualStreamLogger>(5000);
    set_global_dual_logger(logger);
    // A stop requested by the previous case must not carry over into this one, so both flags are
    // cleared before each pass.
    reset_program_stop_for_tests();
    set_cancel_operation(false);
    Script s;
    c.setup(s);
    const ConsoleOutcome outcome = run_console_pipeline(steps(s));
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(s.calls, c.calls);
    if (s.stop_as_install_starts) {
      // Confirms that the race was really staged: the cancel flag was visible even after the
      // installer had cleared it.
      EXPECT_TRUE(s.cancel_seen_by_install);
    }
    EXPECT_TRUE(in_order({"[WARNING] Программа остановлена пользователем (Ctrl+C)", "[STOP] Остановлено пользователем",
                          "[INFO] Очистка блокировок", "[INFO] Программа завершена"}));
    // The stopped step returned false, so these texts would show that the stop had been taken for
    // a failed update, a failed install or an unexpected error.
    for (const char* a : {"Консольный режим завершён", "Обновление системы завершено", "Критическая ошибка",
                          "Ошибки при установке", "Обновление системы не выполнено"})
      EXPECT_FALSE(printed(a)) << a;
    expect_closed(s);
  }
}

// An error while logging stops is printed; the pass still ends with its last line.
TEST_F(ConsolePipelineTest, FailingLogStopIsReported) {
  Script s;
  ConsoleSteps st = steps(s);
  // Replaces the recording step, so neither "stop_logging" nor `lines_at_stop` is set; that is why
  // `expect_closed` is not used here.
  st.stop_file_logging = [] { throw std::runtime_error("диск заполнен"); };
  // Failing to stop the log does not change the verdict of a pass that otherwise succeeded.
  EXPECT_TRUE(run_console_pipeline(st).result);
  EXPECT_TRUE(in_order({"[DUAL_STREAM] WARNING: Ошибка остановки: диск заполнен", "[INFO] Программа завершена"}));
}

}  // namespace
}  // namespace qvt
