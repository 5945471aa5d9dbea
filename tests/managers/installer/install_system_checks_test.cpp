/*
 * Runs the repository step and the system checks that precede an install or a reinstall against a
 * scripted updater, and compares the updater calls, the result and the log lines with tables. A
 * test scripts the updater, builds a marker and a setup around it, then calls run_both, which
 * feeds the first step's apt_ready into the second. The updater and the settings file are shared
 * by the cases of a test, so the two large tables reset them before each case. The last test
 * covers the apt-get update action by itself and then as the repository step hands it to
 * readiness.
 */
#include "managers/installer/install_system_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings_store.h"
#include "managers/installer/system_update_marker.h"
#include "support/fakes/handler_fixtures.h"
#include "support/fakes/progress_fakes.h"
#include "support/fakes/system_checks_fakes.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

using test::Answer;
using test::TempDir;

// The marker's fixed clock. It differs from the 1700000000 in MARKED, so a stored stamp equal to
// NOW can only come from a run made by the test.
constexpr std::time_t NOW = 1765800000;
// The state is keyed by platform. The key "1-8" has to match what make_marker's current_platform
// returns, or the run would be treated as the first one on its platform.
constexpr const char* MARKED = R"({"system_update_state": {"1-8": {"last_success_ts": 1700000000}}})";

// The free-space option as the installer hands it over.
enum class DiskOption { unset, on, off, unreadable };

// Owns what a SystemChecksSetup points to, apart from the marker: that is a local of each test and
// has to outlive the setup built around it.
class InstallSystemChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { set_gui_instance(&log); }
  // The global window pointer is cleared because log is a member and is destroyed with the fixture
  // soon after.
  void TearDown() override { set_gui_instance(nullptr); }

  std::string settings_file() const { return (dir / SETTINGS_FILE_NAME).string(); }

  // Platform and clock are fixed, so no result depends on the machine or the day. Two markers made
  // in one test work on the same file, and only the file's content tells a first run from a later
  // one.
  SystemUpdateMarker make_marker() {
    SystemUpdateMarkerSettings settings;
    settings.settings_path = settings_file();
    settings.current_platform = [] { return "1-8"; };
    settings.now = [] { return NOW; };
    return SystemUpdateMarker(settings);
  }

  // Stores the addresses of updater and marker, so a test may still script the updater after this
  // call.
  SystemChecksSetup setup(SystemChecksWording wording, SystemUpdateMarker& marker, DiskOption disk) {
    SystemChecksSetup s;
    s.wording = wording;
    s.updater = &updater;
    s.marker = &marker;
    s.progress_manager = panel.manager.get();
    // The wait is recorded in the updater's own list, so a single comparison also checks that it
    // comes before the readiness question.
    s.wait_for_offline_repo = [this] { updater.calls.push_back("wait_for_offline_repo"); };
    // unset leaves the function empty, which is not the same as on: with no repositories needed,
    // on expects the space check and unset expects no call at all.
    switch (disk) {
      case DiskOption::unset:
        break;
      case DiskOption::on:
        s.check_disk_space_option = [] { return true; };
        break;
      case DiskOption::off:
        s.check_disk_space_option = [] { return false; };
        break;
      // The lambda needs its explicit bool, because a body that only throws would otherwise give
      // it the return type void.
      case DiskOption::unreadable:
        s.check_disk_space_option = []() -> bool { throw std::runtime_error("Tk недоступен"); };
        break;
    }
    return s;
  }

  // Both steps as an install or a reinstall runs them; whether it may go on.
  bool run_both(const SystemChecksSetup& s, bool need_repos, bool skip) {
    // The repository step has to run first, since its apt_ready decides whether the checks may
    // consider an OS update. The result is kept in a member so that tests can read apt_ready and
    // apt_problem, which the returned bool doesn't carry.
    repo = run_repository_step(s, need_repos, true);
    return run_system_checks(s, need_repos, skip, repo.apt_ready);
  }

  TempDir dir;
  test::LogWindow log;
  test::GlobalRecordingPanel panel;
  test::ScriptedChecksUpdater updater;
  RepositoryStepResult repo;
};

// Which updater calls each situation makes, and whether the request goes on.
TEST_F(InstallSystemChecksTest, CallsAndOutcomeOverTheRequestsSituations) {
  // Short names keep the table readable. The strings have to equal what the fakes record,
  // including the argument in "update_system(false)".
  const std::string W = "wait_for_offline_repo", R = "ensure_repos_ready_for_install", D = "_check_dpkg_status",
                    F = "_fix_broken_dependencies", C = "check_system_update_needed", U = "update_system(false)",
                    S = "_check_disk_space";
  // The defaults describe a smooth run: repositories needed and ready, no marker, free-space
  // option on, every step succeeding. A row names only what differs, and designated initializers
  // have to follow the order in which the fields are declared.
  struct Case {
    const char* name;
    bool need_repos = true;
    bool skip = false;
    bool ready = true;
    bool marked = false;
    // Matters only in marked rows: without a marker the update runs and the updater is not asked
    // whether it is needed.
    UpdateCheckResult check{false, 0, "Система актуальна, все пакеты обновлены."};
    bool check_throws = false;
    DiskOption disk = DiskOption::on;
    Answer dpkg = Answer::ok, deps = Answer::ok, update = Answer::ok, space = Answer::ok;
    std::vector<std::string> calls;
    bool go = true;
    // Means a stamp equal to NOW, not just any marker. In "marked, nothing to upgrade" the old
    // stamp stays in the file and this is false.
    bool marker_written = false;
  };
  // A failing or throwing dpkg, dependency, update or space step ends the request at that step, so
  // a dpkg failure leaves {W, R, D}. The update check is different: if it throws or can't tell,
  // only the update is left out. A marked run updates when needs_update is true and the count is
  // above zero: {true, 12} adds U, {true, 0} doesn't. When space runs short the update has already
  // succeeded, so the marker is written although the request stops.
  const std::vector<Case> cases = {
      {.name = "first run on this platform", .calls = {W, R, D, F, U, S}, .marker_written = true},
      {.name = "marked, nothing to upgrade", .marked = true, .calls = {W, R, D, F, C, S}},
      {.name = "marked, 12 upgradable", .marked = true, .check = {true, 12, "Доступно 12 обновлений"},
       .calls = {W, R, D, F, C, U, S}, .marker_written = true},
      {.name = "marked, needs_update true but no count", .marked = true, .check = {true, 0, ""},
       .calls = {W, R, D, F, C, S}},
      {.name = "marked, needs_update unknown", .marked = true,
       .check = {std::nullopt, 0, "Не удалось проверить наличие обновлений."}, .calls = {W, R, D, F, C, S}},
      {.name = "marked, update check throws", .marked = true, .check_throws = true, .calls = {W, R, D, F, C, S}},
      {.name = "apt not ready: no OS update", .ready = false, .calls = {W, R, D, F, S}},
      {.name = "no repositories needed", .need_repos = false, .calls = {S}},
      {.name = "no repositories needed, option unset", .need_repos = false, .disk = DiskOption::unset, .calls = {}},
      {.name = "only shortcuts", .skip = true, .calls = {W, R}},
      {.name = "free-space option off", .disk = DiskOption::off, .calls = {W, R, D, F, U}, .marker_written = true},
      {.name = "free-space option unreadable counts as on", .disk = DiskOption::unreadable,
       .calls = {W, R, D, F, U, S}, .marker_written = true},
      {.name = "dpkg fails", .dpkg = Answer::fails, .calls = {W, R, D}, .go = false},
      {.name = "dpkg throws", .dpkg = Answer::throws, .calls = {W, R, D}, .go = false},
      {.name = "dependencies fail", .deps = Answer::fails, .calls = {W, R, D, F}, .go = false},
      {.name = "dependencies throw", .deps = Answer::throws, .calls = {W, R, D, F}, .go = false},
      {.name = "update fails", .update = Answer::fails, .calls = {W, R, D, F, U}, .go = false},
      {.name = "update throws", .update = Answer::throws, .calls = {W, R, D, F, U}, .go = false},
      {.name = "not enough space", .space = Answer::fails, .calls = {W, R, D, F, U, S}, .go = false,
       .marker_written = true},
      {.name = "space check throws", .need_repos = false, .space = Answer::throws, .calls = {S}, .go = false},
  };
  // Both wordings go through the same table, because the wording may change the texts but neither
  // the calls nor the outcome.
  for (SystemChecksWording wording : {SystemChecksWording::install, SystemChecksWording::reinstall}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (wording == SystemChecksWording::install ? " (install)" : " (reinstall)"));
      // An earlier case may have left a stamp of NOW. It would turn a first run into a marked one
      // and make the check at the end pass without a write.
      std::filesystem::remove(settings_file());
      if (c.marked) dir.write(SETTINGS_FILE_NAME, MARKED);
      // Assigning in place drops the recorded calls and the old script while the object keeps its
      // address.
      updater = {};
      updater.readiness = c.ready ? std::pair<bool, std::string>{true, "Репозитории доступны"}
                                  : std::pair<bool, std::string>{false, ""};
      updater.update_check = c.check;
      updater.update_check_throws = c.check_throws;
      updater.dpkg = c.dpkg;
      updater.dependencies = c.deps;
      updater.update = c.update;
      updater.disk = c.space;
      SystemUpdateMarker marker = make_marker();

      EXPECT_EQ(run_both(setup(wording, marker, c.disk), c.need_repos, c.skip), c.go);
      EXPECT_EQ(updater.calls, c.calls);
      // When no repositories are needed the step asks nothing and reports apt as ready, whatever
      // the row's ready says.
      EXPECT_EQ(repo.apt_ready, c.ready || !c.need_repos);
      const Json stored = load_setting(SYSTEM_UPDATE_STATE_KEY, Json::object(), settings_file());
      // The old stamp in MARKED gives false here, so a marker that was merely kept is told apart
      // from one written by this run.
      const bool written = stored.contains("1-8") && stored["1-8"].value("last_success_ts", 0LL) == NOW;
      EXPECT_EQ(written, c.marker_written);
    }
  }
}

// A null updater lets the request go on with apt counted as ready, so a caller without one isn't
// blocked. The second half has an updater but passes false as the last argument, and expects the
// same answer without a single call.
TEST_F(InstallSystemChecksTest, WithoutAnUpdaterNeitherStepRuns) {
  SystemUpdateMarker marker = make_marker();
  SystemChecksSetup s = setup(SystemChecksWording::install, marker, DiskOption::on);
  s.updater = nullptr;
  EXPECT_TRUE(run_both(s, true, false));
  EXPECT_TRUE(repo.apt_ready);
  EXPECT_TRUE(updater.calls.empty());
  // Nothing to install: no repository step either.
  s.updater = &updater;
  EXPECT_TRUE(run_repository_step(s, true, false).apt_ready);
  EXPECT_TRUE(updater.calls.empty());
}

// The texts of each outcome in the install and in the reinstall wording.
TEST_F(InstallSystemChecksTest, EachOutcomeInBothWordings) {
  // The expected entries may be parts of a line, such as "decision=SKIP reason=обновление не
  // требуется", which leaves out the prefix. Each one is looked up separately, so their order
  // within a row isn't checked.
  struct Case {
    const char* name;
    std::function<void(test::ScriptedChecksUpdater&)> script;
    bool marked;
    bool skip;
    std::vector<std::string> install, reinstall;  // lines expected in the log
  };
  // The reason after decision= shows which branch was taken. A count of 7 gives "доступны
  // обновления пакетов (7)", a throwing check adds the exception's text, and an empty message is
  // replaced by "обновление не требуется".
  const std::vector<Case> cases = {
      {"first run", [](auto&) {}, false, false,
       {"Выполняем проверки системы перед установкой...", "[LOG] install_components: need_repos=True",
        "[SYSUPD_AUTO] install: platform=1-8 marker=False last_success=None",
        "[SYSUPD_AUTO] install: decision=RUN reason=первый запуск на этой системе/платформе (нет маркера успешного "
        "обновления)",
        "Проверка и обновление операционной системы (первый запуск на этой системе/платформе (нет маркера успешного "
        "обновления))...",
        "[LOG] install_components: вызов update_system(stop_timer_on_complete=False)",
        "[LOG] install_components: update_system() вернул True", "[OK] Обновление системы завершено успешно"},
       {"Выполняем проверки системы перед переустановкой...", "[LOG] reinstall_components: need_repos=True",
        "[SYSUPD_AUTO] reinstall: platform=1-8 marker=False last_success=None",
        "[SYSUPD_AUTO] reinstall: decision=RUN reason=первый запуск", "[OK] Обновление системы завершено успешно"}},
      {"marked, up to date", [](auto&) {}, true, false,
       {"[SYSUPD_AUTO] install: platform=1-8 marker=True last_success=2023-11-14 22:13:20",
        "[SYSUPD_AUTO] install: decision=SKIP reason=Система актуальна, все пакеты обновлены.",
        "[LOG] Обновление ОС пропущено: Система актуальна, все пакеты обновлены."},
       {"[SYSUPD_AUTO] reinstall: decision=SKIP reason=Система актуальна, все пакеты обновлены."}},
      {"marked, upgradable", [](auto& u) { u.update_check = {true, 7, "Доступно 7 обновлений"}; }, true, false,
       {"[SYSUPD_AUTO] install: decision=RUN reason=доступны обновления пакетов (7)"},
       {"[SYSUPD_AUTO] reinstall: decision=RUN reason=доступны обновления пакетов (7)"}},
      {"marked, check failed", [](auto& u) { u.update_check_throws = true; }, true, false,
       {"[SYSUPD_AUTO] install: decision=SKIP reason=не удалось определить необходимость обновления: apt list "
        "недоступен"},
       {"[SYSUPD_AUTO] reinstall: decision=SKIP reason=не удалось определить необходимость обновления"}},
      {"marked, no message", [](auto& u) { u.update_check = {false, 0, ""}; }, true, false,
       {"decision=SKIP reason=обновление не требуется", "[LOG] Обновление ОС пропущено: обновление не требуется"},
       {"decision=SKIP reason=обновление не требуется"}},
      {"only shortcuts", [](auto&) {}, false, true,
       {"Установка только ярлыков — проверки системы пропущены"},
       {"Переустановка только ярлыков — проверки системы пропущены"}},
      {"dpkg fails", [](auto& u) { u.dpkg = Answer::fails; }, false, false,
       {"[ERROR] Проблемы с dpkg не устранены. Установка компонентов остановлена."},
       {"[ERROR] Проблемы с dpkg не устранены. Переустановка компонентов остановлена."}},
      {"dpkg throws", [](auto& u) { u.dpkg = Answer::throws; }, false, false,
       {"[ERROR] Ошибка проверки dpkg: сбой _check_dpkg_status. Установка компонентов остановлена."},
       {"[ERROR] Ошибка проверки dpkg: сбой _check_dpkg_status. Переустановка компонентов остановлена."}},
      {"dependencies fail", [](auto& u) { u.dependencies = Answer::fails; }, false, false,
       {"[ERROR] Не удалось исправить зависимости APT. Установка компонентов остановлена."},
       {"[ERROR] Не удалось исправить зависимости APT. Переустановка компонентов остановлена."}},
      {"dependencies throw", [](auto& u) { u.dependencies = Answer::throws; }, false, false,
       {"[ERROR] Ошибка исправления зависимостей: сбой _fix_broken_dependencies. Установка компонентов остановлена."},
       {"[ERROR] Ошибка исправления зависимостей: сбой _fix_broken_dependencies. Переустановка компонентов "
        "остановлена."}},
      {"update fails", [](auto& u) { u.update = Answer::fails; }, false, false,
       {"[LOG] install_components: update_system() вернул False",
        "[ERROR] Обновление системы не удалось. Установка компонентов остановлена для предотвращения ошибок."},
       {"[ERROR] Обновление системы завершилось с ошибкой. Переустановка компонентов остановлена для "
        "предотвращения ошибок."}},
      {"update throws", [](auto& u) { u.update = Answer::throws; }, false, false,
       {"[ERROR] Ошибка при проверке/обновлении системы: сбой update_system(false). Установка компонентов "
        "остановлена."},
       {"[ERROR] Ошибка при проверке/обновлении системы: сбой update_system(false). Переустановка компонентов "
        "остановлена."}},
      {"not enough space", [](auto& u) { u.disk = Answer::fails; }, true, false,
       {"Проверка свободного места...", "[ERROR] Недостаточно свободного места на диске"},
       {"Проверка свободного места...", "[ERROR] Недостаточно свободного места на диске"}},
  };
  for (const Case& c : cases) {
    for (SystemChecksWording wording : {SystemChecksWording::install, SystemChecksWording::reinstall}) {
      const bool install = wording == SystemChecksWording::install;
      SCOPED_TRACE(std::string(c.name) + (install ? " (install)" : " (reinstall)"));
      // Every run gets its own window, so a line logged by an earlier case can't satisfy this one.
      test::LogWindow run_log;
      set_gui_instance(&run_log);
      std::filesystem::remove(settings_file());
      if (c.marked) {
        // Unlike MARKED, this state has last_success_time, because the expected trace line prints
        // that text. It is the moment 1700000000 in UTC.
        dir.write(SETTINGS_FILE_NAME,
                  R"({"system_update_state": {"1-8": {"last_success_ts": 1700000000, "last_success_time": "2023-11-14 22:13:20"}}})");
      }
      updater = {};
      // Has to follow the reset, which would otherwise wipe the scripted answers.
      c.script(updater);
      SystemUpdateMarker marker = make_marker();
      // The returned bool is dropped on purpose: the calls and outcomes are covered by the table
      // of the previous tests, and here only the texts count.
      run_both(setup(wording, marker, DiskOption::on), true, c.skip);
      // run_log ends with this loop body, so the global pointer has to leave it before then. The
      // object itself can still be read below.
      set_gui_instance(&log);
      // The reinstall's own "[LOG] reinstall_components" doesn't trip the negative check, since
      // "re" stands between the tag and "install_components".
      for (const std::string& line : install ? c.install : c.reinstall) EXPECT_TRUE(run_log.logged(line)) << line;
      // The install-only trace lines never appear in a reinstall.
      if (!install) EXPECT_FALSE(run_log.logged("[LOG] install_components"));
    }
  }
}

// The lines the operator sees in the window's log, and the OS update's progress.
TEST_F(InstallSystemChecksTest, WindowLogAndProgressOfARun) {
  // The three runs share one marker and start without a settings file. In the first two apt isn't
  // ready, so no update runs and no marker is written. That keeps the third run a first run, which
  // is what brings up the update's progress.
  SystemUpdateMarker marker = make_marker();
  updater.readiness = {false, "Нет доступных репозиториев"};
  run_both(setup(SystemChecksWording::install, marker, DiskOption::on), true, false);
  EXPECT_EQ(repo.apt_problem, "Нет доступных репозиториев");
  // A copy of the lines after the first run. seen compares whole lines, so extra text around an
  // expected one would fail.
  const auto shown = log.shown();
  auto seen = [&](const std::string& line) { return std::find(shown.begin(), shown.end(), line) != shown.end(); };
  EXPECT_TRUE(seen("[REPOS] Репозитории недоступны: Нет доступных репозиториев"));
  EXPECT_TRUE(seen("Проверка состояния dpkg..."));
  EXPECT_TRUE(seen("Проверка и исправление зависимостей..."));
  EXPECT_TRUE(seen("Проверка свободного места..."));

  updater = {};
  // With no message from readiness a default text is used as the problem, which is why the log
  // line below says the same thing twice.
  updater.readiness = {false, ""};
  run_both(setup(SystemChecksWording::reinstall, marker, DiskOption::unset), true, false);
  EXPECT_EQ(repo.apt_problem, "репозитории недоступны");
  EXPECT_TRUE(log.logged("[REPOS] Репозитории недоступны: репозитории недоступны"));

  // The OS update reports its stage before it starts.
  updater = {};
  run_both(setup(SystemChecksWording::install, marker, DiskOption::unset), true, false);
  // The progress view is filled by posted work, so the queue has to run before the view is read.
  panel.scheduler->run_posted();
  EXPECT_EQ(panel.manager->current_process(), "progress");
  EXPECT_NE(panel.view->stage_text.find("Обновление системы"), std::string::npos) << panel.view->stage_text;
  EXPECT_EQ(panel.view->detail_text, "Обновление системы: загрузка, распаковка, настройка пакетов");
}

// The update action given to readiness: apt-get update through the updater's
// runner with its terminal flag, true only on exit 0, and the repositories
// tab reloaded on the Tk thread when the window has one.
TEST_F(InstallSystemChecksTest, AptUpdateActionReportsTheExitAndReloadsTheRepositoriesTab) {
  test::RecordingReposTab tab;
  struct Case {
    int exit;
    bool window, tree;
    bool result;
    int reloads;
  };
  // The reload doesn't depend on the exit code: {100, true, true} returns false and still reloads
  // once. It takes both a window and a tree, so a window without a tree reloads nothing.
  const Case cases[] = {{0, true, true, true, 1}, {100, true, true, false, 1}, {0, true, false, true, 0},
                        {0, false, false, true, 0}, {-1, false, false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "exit " << c.exit << " window " << c.window << " tree " << c.tree);
    updater = {};
    // Clears the reload count of the previous case. It has to come before repos_tree is set, or
    // that would be lost.
    tab = {};
    tab.repos_tree = c.tree;
    updater.window = c.window ? &tab : nullptr;
    updater.command_exit = c.exit;
    EXPECT_EQ(run_apt_update_step(updater), c.result);
    EXPECT_EQ(updater.calls, std::vector<std::string>{"apt-get update [terminal]"});
    EXPECT_EQ(tab.reloads, 0);  // not before the Tk thread runs it
    tab.run_posted();
    EXPECT_EQ(tab.reloads, c.reloads);
  }

  // Readiness gets the updater's window as its terminal and this action.
  updater = {};
  tab = {};
  updater.window = &tab;
  // Makes the fake readiness call the update action it was given, which adds the third recorded
  // call below. Exit 100 has to reach readiness as false.
  updater.readiness_switches_offline = true;
  updater.command_exit = 100;
  SystemUpdateMarker marker = make_marker();
  run_repository_step(setup(SystemChecksWording::install, marker, DiskOption::unset), true, true);
  EXPECT_EQ(updater.readiness_terminal, &tab);
  EXPECT_EQ(updater.apt_update_results, std::vector<bool>{false});
  EXPECT_EQ(updater.calls, (std::vector<std::string>{"wait_for_offline_repo", "ensure_repos_ready_for_install",
                                                     "apt-get update [terminal]"}));
}

}  // namespace
}  // namespace qvt
