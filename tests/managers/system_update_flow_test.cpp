// The OS update flow with scenario-driven fake package tools (readiness and the
// network injected, the list files in a test folder); the update check and the
// detail bars.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <fstream>
#include <thread>

#include <sched.h>

#include "core/base/state.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/process/process_runner.h"
#include "managers/system_updater.h"
#include "repos/apt_sources_list.h"
#include "core/log/dual_stream_logger.h"
#include "support/apt/apt_scenarios.h"
#include "support/apt/offline_kit_repo.h"
#include "support/files/tar_fixture.h"
#include "support/machine/fake_tools.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/apt/upgrade_table.h"
#include "support/fakes/os_update_fakes.h"
#include "support/fakes/progress_fakes.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Cmd = std::vector<std::string>;

// The flow has to classify this line as a network source. It points at the loopback address, so a
// command that got past the fakes would still not reach a remote repository.
const char* NETWORK_LINE = "deb http://127.0.0.1:9/astra stable main\n";
// Shell command for the fake apt: the heading without package lines, which the flow has to read as
// nothing to upgrade.
const char* HEADER_ONLY = "echo 'Вывод списка…'";
// The heading plus two package lines. The doubled backslashes leave \n for the shell's printf to
// expand, and the flow has to report 2 upgrades, not 3.
const char* TWO_UPGRADES = "printf 'Вывод списка…\\na/stable 2 amd64 [1]\\nb/stable 2 amd64 [1]\\n'";

// Runs SystemUpdater with its package tools replaced by scripts and its readiness and network
// answers taken from members of the fixture. Tests steer the flow by replacing a fake, rewriting
// sources.list or changing those members, then compare the recorded apt-get commands and the
// window's log.
class SystemUpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_gui_instance(&window);
    // The cancel flag is process-wide and one test sets it, so a new user operation is begun here
    // and again in TearDown to keep a cancelled state from reaching another test.
    begin_user_operation();
    tools.use_on_path();
    settings = test::test_updater_settings(dir.path() / "locks", pauses);
    fs::create_directories(dir.path() / "locks/lists");
    // std::ofstream does not create parent folders, so etc/apt has to exist before list() writes
    // sources.list further down.
    fs::create_directories(dir.path() / "root/etc/apt/sources.list.d");
    settings.flow.repo_paths = repo_paths_under((dir.path() / "root").string(), true);
    // The lambda captures this and reads network_up when it is called, so a test can switch the
    // network off after SetUp. The readiness hook below works the same way.
    settings.flow.network_status = [this] { return NetworkStatus{network_up, network_up ? "" : "нет сети", true, true}; };
    settings.flow.ensure_repos_ready = [this](GuiInstance*) {
      ++readiness_calls;
      return readiness;
    };
    settings.flow.wine_deb_info = {(dir.path() / "Kelmora").string(), (dir.path() / "vartmp").string()};
    settings.flow.update_check_limit = std::chrono::seconds(60);
    list(NETWORK_LINE);
    fake("apt", {{"list*", TWO_UPGRADES}});
    fake("dpkg");
    // fuser exits with 1 when no process holds the file, so the lock checks find the package locks
    // free.
    fake("fuser", {{"*", "exit 1"}});
  }
  void TearDown() override {
    set_gui_instance(nullptr);
    begin_user_operation();
  }
  // Each pair is a shell case pattern for the arguments and the commands to run on a match. A
  // second call for the same name replaces the earlier script, and "*" matches whatever arguments
  // are given.
  void fake(const std::string& name, const std::vector<std::pair<std::string, std::string>>& cases = {}) {
    tools.add(name, {.read_stdin = false, .extra_script = test::answer_by_arguments(cases)});
  }
  void list(const std::string& content) const {
    // Truncation makes the new content the whole list. The temporary stream is closed at the end
    // of the statement, so the text is on disk before the flow reads it.
    std::ofstream(settings.flow.repo_paths.sources_list, std::ios::trunc) << content;
  }
  // The apt-get commands the flow ran through the runner, as "<args>"; the
  // resource check's direct `apt-get check` is left out.
  std::vector<std::string> apt_get_runs() const {
    std::vector<std::string> out;
    for (const auto& call : tools.calls("apt-get")) {
      std::string text;
      for (const auto& a : call.args) text += (text.empty() ? "" : " ") + a;
      if (text != "check") out.push_back(text);
    }
    return out;
  }
  static std::string text(const Cmd& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  }

  test::UpdaterWindow window;
  test::FakeTools tools;
  test::TempDir dir;
  test::RecordedPauses pauses;
  SystemUpdaterSettings settings;
  UniversalProcessRunner runner;
  bool network_up = true;
  // What the readiness hook returns: a false first value ends the flow, and the text is then
  // logged after "[REPOS] ".
  std::pair<bool, std::string> readiness{true, "Репозитории доступны"};
  int readiness_calls = 0;
};

// These strings are compared for equality with recorded commands, so a changed option or a changed
// order in the updater shows up here. The conffile options let dpkg settle changed configuration
// files without asking: the default action where there is one, otherwise the old file. Only the
// main upgrade also has confmiss, which restores deleted conffiles.
const std::string MAIN_UPGRADE =
    "dist-upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "
    "-o Dpkg::Options::=--force-confmiss -o APT::Keep-Downloaded-Packages=true";
const std::string CONFFILE = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
const std::string MISSING_FILES = "dist-upgrade -y --fix-missing " + CONFFILE + " -o APT::Keep-Downloaded-Packages=true";
const std::string SAFE_UPGRADE = "upgrade -y " + CONFFILE + " -o APT::Keep-Downloaded-Packages=true";
// With --only-upgrade apt leaves out packages from the list that are not installed, so this rung
// cannot bring in new ones by name.
const std::string CRITICAL =
    "install --only-upgrade -y " + CONFFILE + " -o APT::Keep-Downloaded-Packages=true apt dpkg libc6 libc-bin";

TEST_F(SystemUpdateFlowTest, MainUpgradeSucceedsAfterTwoListRefreshes) {
  fake("apt-get");
  test::GlobalRecordingPanel panel;
  SystemUpdater updater(&runner, settings);
  EXPECT_TRUE(updater.update_system());
  // The first refresh comes before the upgradable packages are counted and the second after it:
  // when nothing is upgradable the flow stops after a single "update".
  EXPECT_EQ(apt_get_runs(), (std::vector<std::string>{"update", "update", MAIN_UPGRADE}));
  EXPECT_EQ(readiness_calls, 1);
  EXPECT_TRUE(window.logged("[LOG] update_system: return True (dist-upgrade успешен)"));
  EXPECT_TRUE(window.logged("[INFO] Обнаружено обновлений: 2"));
  EXPECT_EQ(panel.manager->current_process(), "complete");
  // flush() comes before the view's texts are read, while the current process is taken directly
  // from the manager.
  panel.flush();
  EXPECT_EQ(panel.view->stage_text, "Обновление завершено");
  EXPECT_EQ(panel.view->detail_text, "Система успешно обновлена");
}

TEST_F(SystemUpdateFlowTest, EveryUpgradeFailingWalksTheWholeLadder) {
  // "update" and "clean" match none of these patterns, so the list refreshes pass and the first
  // failure is the main upgrade.
  fake("apt-get", {{"dist-upgrade*|upgrade*|install*", "exit 100"}});
  SystemUpdater updater(&runner, settings);
  EXPECT_FALSE(updater.update_system());
  const auto runs = apt_get_runs();
  // This finds the first main upgrade. The slice from main_at + 1 therefore leaves out the two
  // refreshes and that run, and shows recovery commands only; the assert keeps the iterator
  // arithmetic valid.
  const auto main_at = std::find(runs.begin(), runs.end(), MAIN_UPGRADE);
  ASSERT_NE(main_at, runs.end());
  // After the failed main upgrade: the dpkg repair chain (dpkg and apt), then
  // the seven rungs' apt-get commands in order.
  EXPECT_EQ(std::vector<std::string>(main_at + 1, runs.end()),
            (std::vector<std::string>{MAIN_UPGRADE, "clean", MISSING_FILES, SAFE_UPGRADE, CRITICAL}))
      << "the critical packages failed, so no third main upgrade";
  EXPECT_FALSE(tools.calls("dpkg").empty()) << "the dpkg repair ran";
  const auto markers = window.markers();
  EXPECT_EQ(markers.back(), "[TASK][ERROR] Обновление завершилось ошибкой после всех попыток восстановления");
  EXPECT_TRUE(window.logged("[ERROR] Не удалось автоматически исправить ошибки обновления системы"));

  // With the critical packages passing, the third main upgrade is the last command.
  tools.clear_calls();
  // "install*" is no longer in the pattern, so the critical packages now succeed. That opens the
  // way to one more main upgrade, which fails like the others, and the whole update still answers
  // false.
  fake("apt-get", {{"dist-upgrade*|upgrade*", "exit 100"}});
  EXPECT_FALSE(updater.update_system());
  const auto again = apt_get_runs();
  // The size check has to come first, because end() - 3 on a shorter vector is undefined
  // behaviour.
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(again.end() - 3, again.end()),
            (std::vector<std::string>{SAFE_UPGRADE, CRITICAL, MAIN_UPGRADE}));
}

TEST_F(SystemUpdateFlowTest, RepairedSegfaultRunsOnlyTheSafeRetry) {
  // The script kills its own shell with SIGSEGV, which is reported as 128 + 11 = 139.
  // "dist-upgrade*" does not match a plain "upgrade", so the safe retry can succeed.
  fake("apt-get", {{"dist-upgrade*", "kill -SEGV $$"}});
  test::GlobalRecordingPanel panel;
  SystemUpdater updater(&runner, settings);
  EXPECT_TRUE(updater.update_system());
  const auto runs = apt_get_runs();
  const auto main_at = std::find(runs.begin(), runs.end(), MAIN_UPGRADE);
  ASSERT_NE(main_at, runs.end());
  // The safe upgrade has to be the last command. Together with the two zero counts below this
  // shows that the crash takes its own path and does not enter the rungs that begin with "clean".
  EXPECT_EQ(runs.back(), SAFE_UPGRADE);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "clean"), 0) << "no ladder";
  EXPECT_EQ(std::count(runs.begin(), runs.end(), MISSING_FILES), 0);
  EXPECT_TRUE(window.logged("[TASK][ERROR] Ошибка сегментации (139), запускается безопасный повтор"));
  // The safe retry reports in the "progress" form even with the flag true.
  EXPECT_EQ(panel.manager->current_process(), "progress");
  panel.flush();
  EXPECT_EQ(panel.view->detail_text, "Безопасное обновление выполнено успешно, продолжается установка компонентов");
}

TEST_F(SystemUpdateFlowTest, CancelInTheMainUpgradeRefusesEveryLaterCommand) {
  const fs::path started = dir.path() / "upgrade-started";
  // The marker file tells the canceller that the upgrade is really running. exec replaces the
  // shell with sleep, so stopping the process stops the sleep itself and leaves no child behind.
  fake("apt-get", {{"dist-upgrade*", "touch " + started.string() + "; exec sleep 600"}});
  SystemUpdater updater(&runner, settings);
  // The cancel comes from a second thread because update_system() blocks this one. Setting the
  // flag before the marker exists would refuse the main upgrade too, and the running command would
  // not be tested.
  std::thread canceller([&] {
    test::wait_until([&] { return fs::exists(started); });
    set_cancel_operation(true);
  });
  EXPECT_FALSE(updater.update_system());
  // The thread uses locals by reference, so it is joined before they go out of scope.
  canceller.join();
  const auto markers = window.markers();
  const auto main_cancel =
      std::find(markers.begin(), markers.end(), "[TASK][CANCEL] Обновление системы (apt-get dist-upgrade) — остановлено пользователем");
  // Without this assert a missing marker would make main_cancel + 1 step past the end.
  ASSERT_NE(main_cancel, markers.end());
  int refused = 0;
  for (auto it = main_cancel + 1; it != markers.end(); ++it) {
    // Stage, start and final error markers may still appear after the stop. The remaining ones
    // must be cancellations ending in "до запуска", meaning that the command was refused before it
    // started.
    if (it->starts_with("[TASK][STAGE]") || it->starts_with("[TASK][START]") || it->starts_with("[TASK][ERROR] Обновление завершилось"))
      continue;
    EXPECT_TRUE(it->starts_with("[TASK][CANCEL]") && it->ends_with("до запуска")) << *it;
    ++refused;
  }
  EXPECT_GE(refused, 5);
  const auto runs = apt_get_runs();
  // The repeat of the main upgrade is refused before launch, so the fake records just the one run
  // that was interrupted.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), MAIN_UPGRADE), 1);
  // dpkg was looked at after the stop; no repair is announced after it.
  EXPECT_TRUE(window.logged("[STOP] Команда остановлена; dpkg в согласованном состоянии"));
  EXPECT_FALSE(window.logged("[TOOL] Ошибки dpkg исправлены"));
}

// The repairs after a failed upgrade answer true whatever they gave: the
// repeat is announced as a success only when dpkg's audit finds nothing.
TEST_F(SystemUpdateFlowTest, RepairIsAnnouncedOnlyWhenTheAuditIsClean) {
  struct Case {
    std::string audit;  // what the fake dpkg --audit does
    bool announced;
  };
  // In the second case dpkg --audit exits with 0 and still names a half-configured package. The
  // exit code alone would pass it as repaired, so the output has to be read as well.
  const Case cases[] = {
      {"exit 0", true},
      {"echo ' qvt-app  half-configured'; exit 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audit);
    const std::string announced = "[TOOL] Ошибки dpkg исправлены, повторяем обновление...";
    const std::string not_clean = "[WARNING] dpkg --audit после исправления не чист";
    // One window serves both cases, so its totals grow. Subtracting the counts taken here leaves
    // what this run logged: 1 and 0 for the empty audit, 0 and 1 for the half-configured package.
    const auto announced_before = window.count(announced), not_clean_before = window.count(not_clean);
    fake("apt-get", {{"dist-upgrade*|upgrade*|install*", "exit 100"}});
    fake("dpkg", {{"--audit", "    " + c.audit}});
    SystemUpdater updater(&runner, settings);
    EXPECT_FALSE(updater.update_system());
    EXPECT_EQ(window.count(announced) - announced_before, c.announced ? 1u : 0u);
    EXPECT_EQ(window.count(not_clean) - not_clean_before, c.announced ? 0u : 1u);
  }
}

TEST_F(SystemUpdateFlowTest, NothingUpgradableEndsEarlyUnlessOnlyTheOfflineRepository) {
  fake("apt", {{"list*", HEADER_ONLY}});
  fake("apt-get");
  test::GlobalRecordingPanel panel;
  SystemUpdater updater(&runner, settings);
  EXPECT_TRUE(updater.update_system(false));
  // A single refresh and no upgrade: the flow stops once the count turns out to be zero, and it
  // still answers true.
  EXPECT_EQ(apt_get_runs(), (std::vector<std::string>{"update"}));
  EXPECT_TRUE(tools.calls("dpkg").empty()) << "no resource check";
  EXPECT_TRUE(window.logged("[TASK][DONE] Обновление не требуется: система уже актуальна"));
  panel.flush();
  EXPECT_EQ(panel.view->detail_text, "Все пакеты уже обновлены, продолжается установка компонентов");

  // The offline repository as the only active line: the upgrade runs anyway,
  // with --enable-upgrade for its file: line.
  tools.clear_calls();
  AptSourcesList(settings.flow.repo_paths).ensure_offline_repo_in_list("1.7_x86-64");
  // list() replaces the whole file, leaving the offline entry active and the network line
  // commented out. apt still lists nothing upgradable here, so the repository kind alone makes the
  // flow go on.
  list(entry_to_line(offline_repo_entry("1.7_x86-64")) + "\n# " + NETWORK_LINE);
  EXPECT_TRUE(updater.update_system());
  const auto runs = apt_get_runs();
  ASSERT_FALSE(runs.empty());
  // The prefix is enough here: the flag must stand directly after the subcommand, and the
  // remaining options are compared in full in the next test.
  EXPECT_TRUE(runs.back().starts_with("dist-upgrade --enable-upgrade -y ")) << runs.back();
  EXPECT_TRUE(window.logged("[OFFLINE] Офлайн-репозиторий подключён — выполняем apt-get update и dist-upgrade"));
}

TEST_F(SystemUpdateFlowTest, FileLineAddsEnableUpgradeAndFlagFalseReportsProgress) {
  // A file: source next to an active network source also calls for --enable-upgrade, so the flag
  // does not depend on the offline repository being the only one.
  list(std::string(NETWORK_LINE) + "deb [trusted=yes] file:///srv/mirror stable main\n");
  // "dist-upgrade" fails and plain "upgrade" passes, so recovery climbs as far as the safe upgrade
  // and stops there with success.
  fake("apt-get", {{"dist-upgrade*", "exit 100"}, {"upgrade*", "exit 0"}});
  test::GlobalRecordingPanel panel;
  SystemUpdater updater(&runner, settings);
  EXPECT_TRUE(updater.update_system(false));
  const auto runs = apt_get_runs();
  ASSERT_GE(runs.size(), 3u);
  // Indexes 0 and 1 are the two list refreshes, which makes index 2 the first main upgrade.
  EXPECT_EQ(runs[2], "dist-upgrade --enable-upgrade -y " + CONFFILE +
                         " -o Dpkg::Options::=--force-confmiss -o APT::Keep-Downloaded-Packages=true");
  EXPECT_EQ(runs.back(), "upgrade --enable-upgrade -y " + CONFFILE + " -o APT::Keep-Downloaded-Packages=true");
  // With the argument false the update is one step of a larger installation, so the panel ends in
  // the "progress" form and not in "complete".
  EXPECT_EQ(panel.manager->current_process(), "progress");
  panel.flush();
  EXPECT_EQ(panel.view->stage_text, "Обновление системы завершено");
  EXPECT_EQ(panel.view->detail_text, "Безопасное обновление выполнено успешно, продолжается установка компонентов");
}

// Ends before any apt command: readiness, the repository kind, the network gate.
TEST_F(SystemUpdateFlowTest, EarlyEndsRunNoAptCommand) {
  fake("apt-get");
  struct Case {
    const char* name;
    std::pair<bool, std::string> readiness;
    std::string list;
    bool network;
    std::string logged;
  };
  // In the cdrom case the network line is commented out and must not count, which leaves the disc
  // as the only active source.
  const std::vector<Case> cases = {
      {"readiness false", {false, "Ошибка проверки репозиториев"}, NETWORK_LINE, true,
       "[REPOS] Ошибка проверки репозиториев"},
      {"only cdrom", {true, "Репозитории доступны"}, "# deb http://x/ a b\ndeb cdrom:[Astra]/ stable main\n", true,
       "[ERROR] Нет сетевых репозиториев!"},
      {"no network", {true, "Репозитории доступны"}, NETWORK_LINE, false,
       "[ERROR] Сеть недоступна и офлайн-репозиторий не активен — apt-get update не выполняется"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readiness = c.readiness;
    list(c.list);
    network_up = c.network;
    SystemUpdater updater(&runner, settings);
    EXPECT_FALSE(updater.update_system());
    EXPECT_TRUE(window.logged(c.logged));
    // Recorded calls are not cleared between cases, so an empty list here also covers the cases
    // that ran before.
    EXPECT_TRUE(apt_get_runs().empty());
  }
}

TEST_F(SystemUpdateFlowTest, UpdateCheckFailuresAnswerNullAndTheFlowGoesOn) {
  SystemUpdater updater(&runner, settings);
  fake("apt", {{"list*", TWO_UPGRADES}});
  const UpdateCheckResult two = updater.check_system_update_needed();
  // needs_update is an optional, so comparing it with true also fails when it holds no value.
  EXPECT_EQ(two.needs_update, true);
  EXPECT_EQ(two.upgradable_count, 2);

  fake("apt", {{"list*", "exit 100"}});
  const UpdateCheckResult failed = updater.check_system_update_needed();
  // A failed query gives no value rather than false: false would mean that the system is up to
  // date and would let the flow skip the upgrade.
  EXPECT_EQ(failed.needs_update, std::nullopt);
  EXPECT_EQ(failed.message, "Не удалось проверить наличие обновлений.");

  fake("apt-get");
  fake("apt", {{"list*", "exec sleep 600"}});
  settings.flow.update_check_limit = std::chrono::seconds(1);
  // A second updater is built after the limit has been lowered to 1 s. The fake apt sleeps for 600
  // s, so the check can end only through the timeout, and the message carries the limit.
  SystemUpdater quick(&runner, settings);
  const UpdateCheckResult timed_out = quick.check_system_update_needed();
  EXPECT_EQ(timed_out.needs_update, std::nullopt);
  EXPECT_EQ(timed_out.message, "Таймаут при проверке обновлений (превышено 1 секунд).");
  EXPECT_TRUE(window.logged("[LOG] check_system_update_needed: таймаут"));
  // The flow goes on to the upgrade.
  EXPECT_TRUE(quick.update_system());
  EXPECT_TRUE(window.logged("[WARNING] Не удалось проверить наличие обновлений, но продолжаем обновление"));
  EXPECT_EQ(apt_get_runs().back(), MAIN_UPGRADE);
}

TEST(SystemUpdaterDetailBars, LabelsNeedTheCountsAndTheTotal) {
  test::RecordingDetailWidgets w;
  SystemUpdater updater;
  updater.set_detail_widgets(w.widgets());
  // The figures are the three percentages, then the download, unpack and configure counts, and the
  // total. So 65.3, 2998 and 4591 become the label "2 998 / 4 591 (65%)", with a space between
  // thousands.
  updater.update_detailed_bars(DetailedProgress{100, 65.3, 10, 4591, 2998, 459, 4591});
  EXPECT_EQ(w.download->values, std::vector<double>{100});
  EXPECT_EQ(w.unpack->values, std::vector<double>{65.3});
  EXPECT_EQ(w.unpack_label->texts, std::vector<std::string>{"2 998 / 4 591 (65%)"});
  EXPECT_EQ(w.download_label->texts, std::vector<std::string>{"4 591 / 4 591 (100%)"});
  EXPECT_EQ(w.config_label->texts, std::vector<std::string>{"459 / 4 591 (10%)"});

  // The progress manager's count pair without a total: the unpack bar only.
  updater.update_detailed_bars(DetailedBarsUpdate::from(DetailedBars{"2998", "", 70}));
  // Without a total there is no "n / total" text to build, so the bar takes 70 while the label
  // keeps its single earlier text. The download bar gets no new value either.
  EXPECT_EQ(w.unpack->values, (std::vector<double>{65.3, 70}));
  EXPECT_EQ(w.unpack_label->texts.size(), 1u);
  EXPECT_EQ(w.download->values.size(), 1u);
  updater.update_detailed_bars(DetailedBarsUpdate::from(DetailedBars{"3000", "4591", 65.9}));
  // 65.9 must not show as 66%; the label gives 65%.
  EXPECT_EQ(w.unpack_label->texts.back(), "3 000 / 4 591 (65%)");
}

// ---- real apt and dpkg in the sandbox -------------------------------------------

// The installed version of each package in the test root ("" when not installed).
std::map<std::string, std::string> installed_versions() {
  std::map<std::string, std::string> out;
  // The architecture is part of the key because a library can be installed for amd64 and i386 side
  // by side, and each copy is checked separately.
  const ChildRun run = ChildProcess::run(
      {"dpkg-query", "-W", "-f", "${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n"}, std::chrono::minutes(2));
  std::istringstream in(run.out);
  // "ii" stands for wanted and fully installed. A package that is only unpacked, or removed with
  // its configuration kept, has another status and is left out, so callers can test for absence
  // with count().
  for (std::string name, version, status; in >> name >> version >> status;)
    if (status == "ii") out[name] = version;
  return out;
}

// The updater over the sandbox's dpkg root: its list files, the network up,
// lock files and the Wine package folders in the test folder.
SystemUpdaterSettings live_updater_settings(const test::DpkgRoot& root, const fs::path& tmp,
                                            test::RecordedPauses& pauses) {
  // The readiness hook is left as test_updater_settings gives it, unlike in the fixture above,
  // where it is replaced by a canned answer.
  SystemUpdaterSettings settings = test::test_updater_settings(tmp / "locks", pauses);
  settings.flow.repo_paths = root.repo_paths();
  fs::create_directories(settings.flow.repo_paths.temp_dir);
  // The network is reported as up by hand, because the only repository is served on the loopback
  // address and a real probe could find no route.
  settings.flow.network_status = [] { return NetworkStatus{true, "", true, true}; };
  settings.flow.wine_deb_info = {(tmp / "Kelmora").string(), settings.flow.repo_paths.temp_dir};
  return settings;
}

// The upgrade of the apt test kit's scenario through update_system(): apt's
// lists name only the kit's repository on 127.0.0.1, the packages are installed
// by real dpkg into the test root, apt and dpkg speak Russian; readiness, the
// list refreshes, the resource checks and dist-upgrade all run for real while
// this thread polls the parser every 200 ms as the GUI pump does.
TEST(SystemUpdateFlowSandbox, RealUpgradeFromALocalRepository) {
  QVT_REQUIRE_SANDBOX();
  test::LiveUpgradeScenario scenario;
  if (!scenario.prepare()) {
    // A skip reason means that this machine cannot run the scenario; without one, a failed
    // preparation is an error and fails the test.
    if (!scenario.skip_reason.empty()) GTEST_SKIP() << scenario.skip_reason;
    FAIL() << scenario.error;
  }
  const fs::path& tmp = scenario.tmp.path();
  auto result = test::run_in_sandbox(
      [&]() {
        // The body runs in a child process, where a failed gtest expectation would not reach the
        // parent. Results are therefore gathered in checks and handed over as the exit code.
        test::ChildChecks checks;
        const test::DpkgRoot root = test::live_dpkg_root(scenario);
        std::string why;
        if (!test::enter_live_start_state(root, scenario, &why)) {
          std::fprintf(stderr, "start state: %s\n", why.c_str());
          // A separate code tells a broken start state from failed checks.
          return 99;
        }
        test::UpdaterWindow window;
        set_gui_instance(&window);
        set_global_dual_logger(window.logger);
        test::GlobalRecordingPanel panel;
        test::RecordingDetailWidgets bars;
        test::RecordedPauses pauses;
        const SystemUpdaterSettings settings = live_updater_settings(root, tmp, pauses);
        UniversalProcessRunner runner;
        SystemUpdater updater(&runner, settings);
        updater.set_detail_widgets(bars.widgets());

        // -1 means still running, and 0 or 1 is the result. It is atomic because the worker writes
        // it while this thread polls it.
        std::atomic<int> updated{-1};
        std::thread worker([&] { updated = updater.update_system() ? 1 : 0; });
        SystemUpdateParser& parser = updater.system_update_parser();
        while (updated.load() < 0) {
          parser.parse_from_buffer();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // After the join update_system() can add no more output, so the loop that follows can
        // parse up to the last received line before the table is checked.
        worker.join();
        while (parser._last_processed_buffer_index() < window.logger->raw_received_count()) parser.parse_from_buffer();

        checks.expect(updated == 1, "update_system() is true");
        checks.expect(window.logged("[LOG] update_system: return True (dist-upgrade успешен)"), "the main upgrade did it");
        const auto versions = installed_versions();
        // libqvt2 is listed for both architectures: copies of one multi-arch library have to be at
        // the same version, so the upgrade must move them together.
        for (const char* name : {"qvt-app:amd64", "libqvt2:amd64", "libqvt2:i386", "qvt-data:all", "qvt-big:amd64",
                                 "qvt-conf:amd64"})
          checks.expect(versions.count(name) && versions.at(name) == "2.0", std::string(name) + " is 2.0");
        checks.expect(versions.count("qvt-newdep:amd64") == 1, "the new dependency is installed");
        checks.expect(versions.count("libqvt-old:amd64") == 0 && versions.count("libqvt-old:i386") == 0,
                      "the conflicting library is removed");
        std::ifstream conf(root.root() / "etc/qvt/qvt.conf");
        std::string kept;
        std::getline(conf, kept);
        // The file was edited locally before the upgrade, so finding the local line shows that
        // dpkg kept the old conffile without asking.
        checks.expect(kept == "setting=local", "the edited conffile is kept: " + kept);
        for (const auto& fault : test::upgrade_table_faults(parser)) checks.expect(false, "table: " + fault);
        // The unpack bar climbed through intermediate counts to 100, all three end at 100.
        const auto& unpack = bars.unpack->values;
        // A bar that jumped from 0 straight to 100 would also end correctly, so a value strictly
        // between them is required as proof of live progress.
        checks.expect(std::any_of(unpack.begin(), unpack.end(), [](double v) { return v > 0 && v < 100; }),
                      "an intermediate unpack figure");
        checks.expect(!bars.download->values.empty() && bars.download->values.back() == 100 && !unpack.empty() &&
                          unpack.back() == 100 && !bars.config->values.empty() && bars.config->values.back() == 100,
                      "100/100/100");
        checks.expect(!bars.config_label->texts.empty() && bars.config_label->texts.back() == "6 / 6 (100%)",
                      "config label");
        checks.expect(panel.manager->current_process() == "complete", "ends with a complete report: " +
                                                                           panel.manager->current_process());
        panel.flush();
        checks.expect(panel.view->stage_text == "Обновление завершено", "stage: " + panel.view->stage_text);
        // The globals point at locals of this lambda and are cleared before those are destroyed.
        set_gui_instance(nullptr);
        set_global_dual_logger(nullptr);
        return checks.exit_code();
      },
      scenario.sandbox_options(std::chrono::minutes(20)));
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// No prompt can hang the ladder: the conffile package's new version is left
// unpacked before the run, and the upgrade really fails because a new
// version of qvt-clash carries a file that qvt-owner holds. Readiness, the
// resource checks, the main upgrade and every rung after it run on real apt
// and dpkg under a watchdog sized for the test; each command ends on its own.
TEST(SystemUpdateFlowSandbox, FailingUpgradeWalksTheLadderWithoutAPrompt) {
  QVT_REQUIRE_SANDBOX();
  test::LiveUpgradeScenario scenario;
  if (!scenario.prepare()) {
    if (!scenario.skip_reason.empty()) GTEST_SKIP() << scenario.skip_reason;
    FAIL() << scenario.error;
  }
  const fs::path& tmp = scenario.tmp.path();
  std::string error;
  const fs::path clash_start = tmp / "clash-start", clash_repo = tmp / "clash-repo";
  // Both versions share one package name, so apt sees 2.0 as an upgrade of the installed 1.0. The
  // file list is what differs between them.
  auto clash = [](const std::string& version, std::map<std::string, std::string> files) {
    test::DebSpec spec;
    spec.package = "qvt-clash";
    spec.version = version;
    spec.architecture = "amd64";
    spec.files = std::move(files);
    return spec;
  };
  test::DebSpec owner;
  owner.package = "qvt-owner";
  owner.architecture = "amd64";
  owner.files = {{"usr/share/qvt/owned", "owner\n"}};
  for (const auto& spec : {owner, clash("1.0", {{"usr/share/qvt/clash", "1\n"}})})
    ASSERT_FALSE(test::build_deb(clash_start, spec, &error, tmp / "build").empty()) << error;
  test::AptRepoSpec repo;
  // Version 2.0 adds usr/share/qvt/owned, which the installed qvt-owner already holds. dpkg
  // refuses to overwrite a file of another package, so the upgrade fails during unpacking and not
  // through a scripted exit code.
  repo.packages = {clash("2.0", {{"usr/share/qvt/clash", "2\n"}, {"usr/share/qvt/owned", "clash\n"}})};
  ASSERT_TRUE(test::make_apt_repository(clash_repo, repo, &error)) << error;
  test::serve_folder(scenario.server, "/clash", clash_repo);
  const std::string clash_url = scenario.server.url("/clash");

  auto result = test::run_in_sandbox(
      [&]() {
        test::ChildChecks checks;
        const test::DpkgRoot root = test::live_dpkg_root(scenario);
        std::string why;
        if (!test::enter_live_start_state(root, scenario, &why)) {
          std::fprintf(stderr, "start state: %s\n", why.c_str());
          return 99;
        }
        auto run = [&](const std::vector<std::string>& argv) { return test::run_subprocess(argv, root.run_options()); };
        auto status_of = [&](const std::string& package) {
          return run({"dpkg-query", "-W", "-f=${Status} ${Version}", package}).out;
        };
        const auto installed = run({"dpkg", "-i", (clash_start / "qvt-owner_1.0_amd64.deb").string(),
                                    (clash_start / "qvt-clash_1.0_amd64.deb").string()});
        // --unpack stops before configuration, so the conffile decision is still open when the
        // update starts. The first command that configures this package has to settle it without a
        // prompt.
        const auto unpacked = run({"dpkg", "--unpack", (scenario.files.repo / "pool/main/qvt-conf_2.0_amd64.deb").string()});
        if (!installed.ok() || !unpacked.ok()) {
          std::fprintf(stderr, "start state: %s%s\n", installed.all().c_str(), unpacked.all().c_str());
          return 99;
        }
        checks.expect(status_of("qvt-conf") == "install ok unpacked 2.0", "qvt-conf left unpacked: " + status_of("qvt-conf"));
        // Appending keeps the kit's own repository in the list, so the clash joins the normal
        // upgrade instead of replacing it.
        std::ofstream(root.sources_list(), std::ios::app) << "deb [trusted=yes] " << clash_url << " stable main\n";

        test::UpdaterWindow window;
        set_gui_instance(&window);
        set_global_dual_logger(window.logger);
        test::GlobalRecordingPanel panel;
        test::RecordedPauses pauses;
        const SystemUpdaterSettings settings = live_updater_settings(root, tmp, pauses);
        UniversalProcessRunner runner;
        WatchdogTimings watchdog;  // a silent prompt would be ended after 60 s instead of 600
        watchdog.silence_check = 5;
        watchdog.silence_report = 10;
        watchdog.silence_kill = 60;
        runner.set_watchdog_timings(watchdog);
        SystemUpdater updater(&runner, settings);

        // The clash has no automatic solution, so false is the only right answer. What is tested
        // is that the flow gets there by itself, with each attempt finishing.
        checks.expect(!updater.update_system(), "update_system() is false");
        const auto markers = window.markers();
        checks.expect(!markers.empty() && markers.back() ==
                          "[TASK][ERROR] Обновление завершилось ошибкой после всех попыток восстановления",
                      "last marker: " + (markers.empty() ? std::string("none") : markers.back()));
        checks.expect(window.logged("[ERROR] Обновление завершилось ошибкой после всех попыток восстановления"),
                      "the give-up line is an ERROR");
        // The main upgrade failed for real, and each rung ran after it.
        for (const char* line : {"[LOG] update_system: apt-get dist-upgrade завершился с кодом 100",
                                 "[TOOL] Ошибки dpkg исправлены, повторяем обновление...",
                                 "[TOOL] Пробуем обновление с --fix-missing...",
                                 "[ERROR] Безопасное обновление завершилось с ошибкой",
                                 "[TOOL] Финальная попытка - обновление критических пакетов...",
                                 "[LOG] update_system: return False (все попытки исправления исчерпаны)"})
          checks.expect(window.logged(line), std::string("missing: ") + line);
        const auto raw = window.logger->get_raw_buffer();
        // A line counts only when it names both the path and its owner. Four matches are the four
        // upgrades that include qvt-clash; the critical-packages command does not name that
        // package and adds none.
        checks.expect(std::count_if(raw.begin(), raw.end(), [](const std::string& line) {
                        return line.find("/usr/share/qvt/owned") != std::string::npos &&
                               line.find("qvt-owner") != std::string::npos;
                      }) == 4,
                      "dpkg refused qvt-owner's file in the main upgrade, its repeat, the --fix-missing and the "
                      "safe upgrade");
        // The watchdog's and the direct runs' ends from outside.
        for (const auto& line : window.texts())
          for (const char* ended : {"ЗАВИС", "завершаем принудительно", ": таймаут"})
            if (line.find(ended) != std::string::npos) checks.expect(false, "a command was ended from outside: " + line);
        // The clash stays unresolved; the conffile package was configured keeping the edited file.
        checks.expect(status_of("qvt-clash") == "install ok installed 1.0", "qvt-clash: " + status_of("qvt-clash"));
        // It was unpacked and unconfigured at the start, so this status shows that the repair or
        // an upgrade finished configuring it even though the update as a whole failed.
        checks.expect(status_of("qvt-conf") == "install ok installed 2.0", "qvt-conf: " + status_of("qvt-conf"));
        std::ifstream conf(root.root() / "etc/qvt/qvt.conf");
        std::string kept;
        std::getline(conf, kept);
        checks.expect(kept == "setting=local", "the edited conffile is kept: " + kept);
        set_gui_instance(nullptr);
        set_global_dual_logger(nullptr);
        return checks.exit_code();
      },
      scenario.sandbox_options(std::chrono::minutes(20)));
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A workstation without network updated twice from the offline kit in
// Kelmora/Update: the first kit is deployed and qvt-bc upgraded to +b2; then a
// newer kit takes its place, and the next update deploys it and upgrades
// qvt-bc to +b3 instead of answering from the repository of the first kit.
// Real readiness, deployment, dpkg-scanpackages, apt and dpkg of the sandbox;
// `apt-get` stands in for Astra's, which takes --enable-upgrade.
TEST(SystemUpdateFlowSandbox, ANewerOfflineKitInPlaceOfTheUsedOneIsDeployedAndUpgraded) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  std::string error;
  // Each package carries a file with its own version, so builds of the same package differ in
  // content as well as in number.
  auto package = [](const std::string& name, const std::string& version) {
    test::DebSpec spec;
    spec.package = name;
    spec.version = version;
    spec.files = {{"usr/share/" + name + "/version", version + "\n"}};
    return spec;
  };
  for (const auto& spec : {package("qvt-bc", "1.0+b1"), package("qvt-bc", "1.0+b2"), package("qvt-bc", "1.0+b3"),
                           package("qvt-one", "1.0"), package("qvt-two", "1.0")})
    ASSERT_FALSE(test::build_deb(tmp / "debs", spec, &error, tmp / "scratch").empty()) << error;
  // The kit's manifest has to list the running kernel or the kit is refused. uname ends its output
  // with a newline, which would spoil the comparison, so it is trimmed.
  const std::string kernel = trim(test::run_subprocess({"uname", "-r"}).out);
  ASSERT_FALSE(kernel.empty());
  const fs::path kit = tmp / "start/Kelmora/Update/Update_Astra_1-8.tar.gz";
  fs::create_directories(kit.parent_path());
  // Each call writes to the same path, which is how a newer kit takes the place of the used one.
  // An empty kernels argument means the running kernel; the last step passes a foreign one to get
  // the kit refused.
  auto write_kit = [&](const std::vector<std::string>& debs, const std::string& kernels = "") {
    std::vector<test::TarEntry> members = {
        test::tar_file("manifest.txt", "kernels=" + (kernels.empty() ? kernel : kernels) + "\nastra_version=1-8\n")};
    for (const auto& deb : debs)
      members.push_back(test::tar_file("common/pool/" + deb, test::TempDir::read(tmp / "debs" / deb)));
    test::write_tar(kit.string(), members, false);
  };
  tmp.write("etc/astra-release", "Astra Linux SE 1.8.1 (test)\n");
  // The loop takes each argument off the front and puts it back at the end unless it is
  // --enable-upgrade, so "dist-upgrade --enable-upgrade -y" becomes "dist-upgrade -y" with order
  // and quoting kept. The absolute path in exec keeps the wrapper from calling itself, since its
  // folder comes first in PATH.
  tmp.write("astra/apt-get",
            "#!/bin/sh\nfor a in \"$@\"; do shift; [ \"$a\" = --enable-upgrade ] || set -- \"$@\" \"$a\"; done\n"
            "exec /usr/bin/apt-get \"$@\"\n",
            0755);
  ReleasePaths paths;
  paths.astra_release = tmp / "etc/astra-release";
  paths.os_release = tmp / "none";
  // Release paths, catalog tables and the script folder are process-wide. They are set before the
  // sandbox starts, so that the child inherits them, and are put back after it ends.
  set_release_paths(paths);
  build_catalog_tables(test::offline_kit_catalog(), std::string("1-8"));
  archive_seams::set_script_dir_for_tests((tmp / "start").string());
  test::SandboxOptions options;
  // The kits, the built packages and the wrapper all lie in this folder, so the sandbox has to see
  // it.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(15);

  auto result = test::run_in_sandbox(
      [&]() {
        test::ChildChecks checks;
        // A new network namespace has no interface that is up, so a command that tried the network
        // would fail at once. The comma expression records the failed check and then returns the
        // exit code.
        if (::unshare(CLONE_NEWNET) != 0) return checks.expect(false, "unshare -n"), checks.exit_code();
        test::clear_apt_sources_and_lists();
        // An empty status file means that dpkg knows of no installed package, so the upgrade
        // concerns only qvt-bc, installed next.
        std::ofstream("/var/lib/dpkg/status", std::ios::trunc).close();
        const auto first = test::run_subprocess({"dpkg", "-i", (tmp / "debs/qvt-bc_1.0+b1_all.deb").string()});
        checks.expect(first.ok(), "qvt-bc 1.0+b1 installed: " + first.all());
        ::setenv("PATH", ((tmp / "astra").string() + ":" + ::getenv("PATH")).c_str(), 1);

        test::UpdaterWindow window;
        set_gui_instance(&window);
        set_global_dual_logger(window.logger);
        test::RecordedPauses pauses;
        SystemUpdaterSettings settings = test::test_updater_settings(tmp / "locks", pauses);
        settings.flow.network_status = [] { return NetworkStatus{false, "нет маршрута по умолчанию", false, true}; };
        settings.flow.wine_deb_info = {(tmp / "start/Kelmora").string(), "/var/tmp"};
        UniversalProcessRunner runner;
        SystemUpdater updater(&runner, settings);
        auto bc_version = [] { return test::run_subprocess({"dpkg-query", "-W", "-f=${Version}", "qvt-bc"}).out; };
        // The window keeps the lines of all the runs, and logged() searches from this index on. It
        // has to be moved before each update, or a message from an earlier run would satisfy the
        // check.
        std::size_t since = 0;  // the first line of the current run
        auto logged = [&](const std::string& part) {
          const auto lines = window.lines();
          // The lines are copied once, so begin and end belong to the same vector, and min() keeps
          // the start inside it.
          return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(since, lines.size())), lines.end(),
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
        };
        auto pool_size = [] {
          std::size_t n = 0;
          // is_regular_file() is a bool and adds 1 or 0, so subfolders are not counted.
          for (const auto& entry : fs::directory_iterator("/var/cache/apt/offline-repo/pool")) n += entry.is_regular_file();
          return n;
        };

        write_kit({"qvt-bc_1.0+b2_all.deb", "qvt-one_1.0_all.deb"});
        checks.expect(updater.update_system(), "the first update succeeds");
        checks.expect(logged("[OFFLINE] В pool скопировано .deb из архива: 2"), "the first kit deployed");
        checks.expect(bc_version() == "1.0+b2", "qvt-bc from the first kit: " + bc_version());

        since = window.lines().size();
        // This kit has three packages against two before, so the logged count tells the two
        // deployments apart.
        write_kit({"qvt-bc_1.0+b3_all.deb", "qvt-one_1.0_all.deb", "qvt-two_1.0_all.deb"});
        checks.expect(updater.update_system(), "the second update succeeds");
        checks.expect(logged("[OFFLINE] В pool скопировано .deb из архива: 3"), "the newer kit deployed");
        // The pool must be replaced and not merged: keeping the old files would leave qvt-bc in
        // two versions next to qvt-one and qvt-two, 4 files instead of 3.
        checks.expect(pool_size() == 3, "the pool holds the newer kit: " + std::to_string(pool_size()));
        // expect() hands back its verdict, so the full log is printed only when the version is
        // wrong.
        if (!checks.expect(bc_version() == "1.0+b3", "qvt-bc from the newer kit: " + bc_version()))
          for (const auto& line : window.lines()) std::fprintf(stderr, "%s\n", line.c_str());
        const auto audit = test::run_subprocess({"dpkg", "--audit"});
        checks.expect(audit.ok() && audit.out.empty(), "dpkg --audit is clean: " + audit.all());

        // The same kit a third time: the deployment stays, nothing is unpacked.
        since = window.lines().size();
        checks.expect(updater.update_system(), "the third update succeeds");
        checks.expect(!logged("[OFFLINE] В pool скопировано"), "the deployed kit is not unpacked again");

        // A newer kit this machine's kernel is not in: no update is reported as done.
        since = window.lines().size();
        write_kit({"qvt-bc_1.0+b3_all.deb", "qvt-one_1.0_all.deb"}, "0.0-other");
        // The earlier repository is still deployed and would give apt something to read, but
        // answering from it would hide that the new kit was not used. The update has to fail
        // instead.
        checks.expect(!updater.update_system(), "the update with a kit that cannot be deployed fails");
        checks.expect(logged("[REPOS] Текущее ядро " + kernel + " не входит в список ядер архива: 0.0-other"),
                      "the reason is logged");
        checks.expect(!logged("Обновление системы завершено успешно"), "no success is reported");
        // The refused kit holds two packages, so a pool of 3 shows that the check on the kernel
        // came before the old repository was touched.
        checks.expect(pool_size() == 3, "the deployed repository stays: " + std::to_string(pool_size()));
        set_gui_instance(nullptr);
        set_global_dual_logger(nullptr);
        return checks.exit_code();
      },
      options);
  // The resets come before the final expectation, and no assert stands between setting these
  // values and this point, so later tests do not inherit them.
  archive_seams::set_script_dir_for_tests("");
  set_release_paths({});
  build_catalog_tables(Json::object(), std::nullopt);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
