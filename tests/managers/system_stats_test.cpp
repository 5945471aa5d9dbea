/*
 * Checks the package counts and the health-check report against scripted apt, apt-get, apt-cache
 * and dpkg, so results depend on canned output and not on the host's packages. The fixture
 * registers a recording window as the GUI instance and puts the fake tools on PATH; a test then
 * installs a fake, calls SystemStats and compares its figures and the logged lines. Adding a fake
 * under a name already in use replaces its behaviour, which is how one test moves from a working
 * query to a failing one.
 */
#include "managers/system_stats.h"

#include <gtest/gtest.h>

#include "managers/system_updater.h"
#include "support/apt/apt_scenarios.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SystemStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_gui_instance(&window);
    tools.use_on_path();
  }
  // The window is a member of this fixture, so the global pointer is cleared before the window is
  // destroyed and cannot dangle into the next test.
  void TearDown() override { set_gui_instance(nullptr); }
  // A fake that prints a recorded direct run (its .out, .err and .exit).
  void recorded(const std::string& tool, const std::string& name) {
    // std::stoi throws on text without a leading number, so an .exit recording that holds no code
    // ends the test instead of passing as 0.
    tools.add(tool, {.exit_code = std::stoi(test::read_apt_recording(name + ".exit")),
                     .stdout_text = test::read_apt_recording(name + ".out"),
                     .stderr_text = test::read_apt_recording(name + ".err"),
                     .read_stdin = false});
  }

  test::UpdaterWindow window;
  test::FakeTools tools;
};

TEST_F(SystemStatsTest, UpgradableCountLeavesApt_sHeaderOut) {
  const std::string header = "Вывод списка…\n";
  struct Case {
    std::string name;
    std::string out;
    int count;
  };
  const std::string full = test::read_apt_recording("apt_list_upgradable.out");
  ASSERT_FALSE(full.empty());
  const Case cases[] = {
      {"recorded", full, 7},
      {"recorded, one kept back", test::read_apt_recording("apt_list_upgradable_none.out"), 1},
      {"header only", header, 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The warning on stderr must neither fail the query nor be counted: the "empty" case carries
    // it too and still expects true and 0.
    tools.add("apt", {.stdout_text = c.out, .stderr_text = "\nWARNING: apt does not have a stable CLI\n",
                      .read_stdin = false});
    SystemStats stats;
    EXPECT_TRUE(stats.get_updatable_packages());
    EXPECT_EQ(stats.updatable_packages, c.count);
    // Both counters and the list describe the same query and must agree; for the full recording
    // all three give 7.
    EXPECT_EQ(stats.packages_to_update, c.count);
    EXPECT_EQ(stats.updatable_list.size(), static_cast<std::size_t>(c.count));
  }
  // This object is filled once and then kept for the failing query below, which needs earlier
  // figures to preserve.
  SystemStats stats;
  tools.add("apt", {.stdout_text = full, .read_stdin = false});
  ASSERT_TRUE(stats.get_updatable_packages());
  EXPECT_EQ(stats.updatable_list.front(), "libqvt2/stable 2.0 amd64 [может быть обновлён с: 1.0]");

  tools.add("apt", {.exit_code = 100, .stderr_text = "E: Не удалось\n", .read_stdin = false});
  EXPECT_FALSE(stats.get_updatable_packages());
  EXPECT_EQ(stats.updatable_packages, 7) << "a failed query keeps the earlier figures";
  EXPECT_TRUE(window.logged("   [ERROR] Ошибка получения списка обновлений: E: Не удалось"));
}

TEST_F(SystemStatsTest, AutoremoveCountFromEveryKnownShape) {
  struct Case {
    std::string output;
    int count;
  };
  // Matching ignores letter case and accepts a line break inside the phrase. In the Russian
  // summary line the removal figure is the last one, so 0 upgraded, 0 new and 12 marked for
  // removal give 12.
  const Case cases[] = {
      {test::read_apt_recording("autoremove_simulate.out"), 1},
      {"3 пакета будет удалено", 0},
      {"4 пакетов будет удалено", 4},
      {"5 пакето будет удалено", 5},
      {"2 Packages Will Be Removed", 2},
      {"1 package will be removed", 1},
      {"6 пакетов  будут\nудалены", 6},
      {"Обновлено 0 пакетов, установлено 0 новых пакетов, для удаления отмечено 12 пакетов", 12},
      {"0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemStats::_autoremove_count(c.output), c.count) << c.output;

  recorded("apt-get", "autoremove_simulate");
  SystemStats stats;
  EXPECT_TRUE(stats.get_autoremove_packages());
  EXPECT_EQ(stats.packages_to_remove, 1);
  EXPECT_TRUE(window.logged("   [OK] Найдено 1 пакетов для удаления"));
}

// apt-cache counts one record per "Package:"; a group whose query fails
// counts all its names.
TEST_F(SystemStatsTest, InstallStatsCountRecordsOrGroupNames) {
  tools.add("apt-cache", {.read_stdin = false,
                          .extra_script = test::answer_by_arguments(
                              {{"show python3*", "    printf 'Package: python3\\nPackage: python3\\nPackage: python3-apt\\n'"},
                               {"show wget*", "    echo 'E: Пакет htop не найден' >&2; exit 100"},
                               {"show wine*", "    printf 'Package: wine\\n'"}})});
  // Repeated records count: python3 comes twice, so that group gives 3 and not 2. The failed query
  // gives its 5 requested names, and 3 + 5 + 1 makes the total 9.
  SystemStats stats;
  EXPECT_TRUE(stats.calculate_install_stats());
  EXPECT_EQ(stats.packages_to_install.python, 3);
  EXPECT_EQ(stats.packages_to_install.utilities, 5);
  EXPECT_EQ(stats.packages_to_install.wine, 1);
  EXPECT_EQ(stats.packages_to_install.total, 9);
  const auto calls = tools.calls("apt-cache");
  // Three calls mean one "show" per group with all its names as arguments. Index 1 below relies on
  // the utilities being queried second.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"show", "wget", "curl", "git", "nano", "htop"}));

  stats.display_statistics();
  for (const char* line : {"   • Активировано: [будет заполнено из repo_checker]", "   • ИТОГО: 9 пакетов",
                           "   • Системные утилиты: 5 пакетов"})
    EXPECT_TRUE(window.logged(line)) << line;
  EXPECT_TRUE(window.shown().empty()) << "the report stays in the analysis log";
}

// A hung apt ends at the query limit instead of holding the worker.
TEST_F(SystemStatsTest, HungQueryEndsAtItsLimit) {
  // The fake sleeps far longer than the 2 s limit, so the call can return in time only by ending
  // the query itself.
  tools.add("apt", {.read_stdin = false, .extra_script = "sleep 600"});
  SystemStats stats({.query_timeout = 2s});
  EXPECT_FALSE(stats.get_updatable_packages());
  EXPECT_TRUE(window.logged("   [ERROR] Ошибка анализа обновлений: таймаут"));
}

TEST_F(SystemStatsTest, HealthChecks) {
  run_system_health_checks(nullptr);
  EXPECT_EQ(window.texts().size(), 1u);
  EXPECT_TRUE(window.logged("[ERROR] SystemUpdater не инициализирован"));

  for (const char* tool : {"apt-get", "dpkg"}) tools.add(tool, {.read_stdin = false});
  test::TempDir dir;
  test::RecordedPauses pauses;
  auto settings = test::test_updater_settings(dir.path(), pauses);
  SystemUpdater updater(nullptr, settings);
  for (const bool check_disk : {false, true}) {
    SCOPED_TRACE(check_disk);
    // The window keeps lines from both passes; this count marks where the current pass begins, and
    // the erase below drops what came before.
    const auto before = window.shown().size();
    run_system_health_checks(&updater, check_disk);
    auto shown = window.shown();
    shown.erase(shown.begin(), shown.begin() + static_cast<long>(before));
    std::vector<std::string> expected = {"[CHECKS] Запуск проверок системы...",
                                         "[CHECKS] Начало выполнения проверок системы",
                                         "[CHECKS] Проверка состояния dpkg...",
                                         "[OK] dpkg в нормальном состоянии",
                                         "[CHECKS] Проверка и исправление зависимостей...",
                                         "[OK] Зависимости проверены и исправлены"};
    // The disk part belongs between the dependency result and the closing line. With 10.0 free
    // against a minimum of 2.00 the verdict is the OK line.
    if (check_disk) {
      expected.push_back("[CHECKS] Проверка свободного места на диске...");
      for (const char* line : {"   [DISK] Детальная информация о диске:", "   [DISK]   Всего места: 100.0 ГБ",
                               "   [DISK]   Занято места: 90.0 ГБ", "   [DISK]   Свободно места: 10.0 ГБ (минимум: 2.00 ГБ)"})
        expected.push_back(line);
      expected.push_back("[OK] Свободного места достаточно");
    }
    expected.push_back("[CHECKS] Проверки завершены");
    EXPECT_EQ(shown, expected);
  }
}

}  // namespace
}  // namespace qvt
