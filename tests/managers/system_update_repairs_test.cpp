/*
 * Drives the updater's repair chains and judges them by what they return, log and run: the dpkg
 * repair, the update-error repair and the recovery after a segmentation fault. The fixture puts
 * fake package tools on PATH, and the tests compare the recorded calls with expected command lines
 * in order. The window pointer and the cancel flag are process-wide, so both are reset around each
 * fixture test. The two repairs send commands through the runner, while the recovery and the cache
 * clean run theirs directly, which decides what a cancel stops. The sandbox test uses a real dpkg
 * on separate roots.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/state.h"
#include "core/process/process_runner.h"
#include "managers/system_updater.h"
#include "support/apt/apt_scenarios.h"
#include "support/machine/fake_tools.h"
#include "support/machine/sandbox.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/files/temp_dir.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// apt, apt-get, dpkg and fuser are faked before a test starts, so a chain does not reach the
// host's tools. A test that needs another answer calls fake() again for that tool.
class SystemUpdateRepairs : public ::testing::Test {
 protected:
  void SetUp() override {
    set_gui_instance(&window);
    // A test that sets the cancel flag leaves it set, so a new operation begins before and after
    // each test.
    begin_user_operation();
    tools.use_on_path();
    // An ofstream creates no directories. Without these the lock files would never appear, and
    // checks that they are gone would pass for nothing.
    fs::create_directories(dir.path() / "locks/lists");
    settings = test::test_updater_settings(dir.path() / "locks", pauses);
    for (const char* tool : {"apt", "apt-get", "dpkg"}) fake(tool);
    // Exit 1 without output is how fuser says that nobody has the file open, so the locks count as
    // free by default.
    fake("fuser", {{"*", "exit 1"}});
  }
  void TearDown() override {
    // The window dies with the fixture, so the global pointer to it must be cleared first.
    set_gui_instance(nullptr);
    begin_user_operation();
  }
  // Each case pairs an argument pattern with the shell lines to run on a match. Stdin is left
  // unread because the runner keeps it open for answers to prompts.
  void fake(const std::string& name, const std::vector<std::pair<std::string, std::string>>& cases = {}) {
    tools.add(name, {.read_stdin = false, .extra_script = test::answer_by_arguments(cases)});
  }
  // Renders each call as tool and arguments joined by spaces, such as "apt-get clean", in call
  // order. An empty name takes in all the fakes. fuser is left out so that lock queries do not
  // disturb the exact comparisons.
  std::vector<std::string> commands(const std::string& tool = "") const {
    std::vector<std::string> out;
    for (const auto& call : tools.calls(tool))
      if (call.tool != "fuser") out.push_back(call.tool + " " + join(call.args, " "));
    return out;
  }

  test::UpdaterWindow window;
  test::FakeTools tools;
  test::TempDir dir;
  test::RecordedPauses pauses;
  SystemUpdaterSettings settings;
  UniversalProcessRunner runner;
};

// With confdef dpkg takes a conffile's default action, and with confold it keeps the installed
// file where there is no default, so neither command stops to ask.
const std::string CONFIGURE = "dpkg --configure -a --force-confdef --force-confold";
const std::string FIX_BROKEN =
    "apt --fix-broken install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";

TEST_F(SystemUpdateRepairs, DpkgRepairAnswersTrueEvenWhenBothCommandsFail) {
  fake("dpkg", {{"*", "exit 1"}});
  fake("apt", {{"*", "exit 100"}});
  SystemUpdater updater(&runner, settings);
  EXPECT_TRUE(updater.auto_fix_dpkg_errors());
  // A failed configure does not stop the second command. Unlike the update-error repair, this
  // chain adds the option that keeps downloaded packages.
  EXPECT_EQ(commands(), (std::vector<std::string>{CONFIGURE, FIX_BROKEN + " -o APT::Keep-Downloaded-Packages=true"}));
  EXPECT_TRUE(window.logged("[WARNING] dpkg --configure -a завершился с ошибкой"));
  EXPECT_TRUE(window.logged("[WARNING] apt --fix-broken install завершился с ошибкой"));
}

// The update-error repair frees the lists' lock first, asks the window for its
// installation processes and runs its commands in order.
TEST_F(SystemUpdateRepairs, UpdateRepairFreesLocksEndsWindowProcessesAndRuns) {
  const auto locks = settings.package_locks.lock_files;
  for (const auto& path : locks) std::ofstream(path) << "";
  // One process is reported as running, so the kill request must carry this pid and the log line
  // must count 1.
  window.running = {4242};
  SystemUpdater updater(&runner, settings);
  updater.set_gui_instance(&window);

  EXPECT_TRUE(updater._auto_fix_update_errors());
  std::vector<std::string> queried;
  for (const auto& call : tools.calls("fuser")) queried.push_back(call.args.at(0));
  EXPECT_EQ(queried, (std::vector<std::string>{locks[3], locks[0], locks[1], locks[2]}));
  for (const auto& path : locks) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(window.logged("   [OK] Удален блокирующий файл: " + locks[3]));
  EXPECT_EQ(window.kill_requests, (std::vector<std::vector<int>>{{4242}}));
  EXPECT_TRUE(window.logged("   [TOOL] Обнаружено 1 активных процессов APT"));
  // One wait of 2 s is expected in the whole chain, although four locks are freed.
  EXPECT_EQ(pauses.pauses(), (std::vector<std::chrono::milliseconds>{2000ms}));
  // Here fix-broken runs before configure, the reverse of the dpkg repair.
  EXPECT_EQ(commands(), (std::vector<std::string>{"apt-get clean", FIX_BROKEN, CONFIGURE}));
  EXPECT_TRUE(window.logged("   [OK] Кэш APT очищен"));
  EXPECT_TRUE(window.logged("[OK] Автоматическое исправление ошибок обновления завершено"));
}

// With the cancel flag set no command goes through the runner and both chains
// still answer true; the update-error repair still frees unheld locks and
// cleans the cache directly.
TEST_F(SystemUpdateRepairs, CancelledChainsRunNothingThroughTheRunner) {
  const std::string free_lock = settings.package_locks.lock_files[0];
  std::ofstream(free_lock) << "";
  set_cancel_operation(true);
  SystemUpdater updater(&runner, settings);

  EXPECT_TRUE(updater.auto_fix_dpkg_errors());
  EXPECT_TRUE(updater._auto_fix_update_errors());
  EXPECT_EQ(commands(), (std::vector<std::string>{"apt-get clean"}));
  EXPECT_FALSE(fs::exists(free_lock));
  // Two runner commands in each of two chains make 2 x 2 = 4; the direct cache clean adds no such
  // line.
  EXPECT_EQ(window.count("остановлено пользователем до запуска"), 4u);
}

// A held lock, or one whose holders cannot be told, stays in the update-error
// repair; a failing cache clean gives no line and the chain goes on.
TEST_F(SystemUpdateRepairs, UpdateRepairKeepsHeldLocks) {
  const auto locks = settings.package_locks.lock_files;
  std::ofstream(locks[0]) << "";
  std::ofstream(locks[1]) << "";
  fake("fuser", {{"*lock-frontend", "    echo ' 77'; exit 0"}, {"*", "    echo 'fuser: odd' >&2; exit 2"}});
  fake("apt-get", {{"clean", "    exit 1"}});
  SystemUpdater updater(&runner, settings);
  EXPECT_TRUE(updater._auto_fix_update_errors());
  EXPECT_TRUE(fs::exists(locks[0]));
  EXPECT_TRUE(fs::exists(locks[1]));
  EXPECT_FALSE(window.logged("Кэш APT очищен"));
  // The failed clean, then fix-broken and configure: 1 + 2 = 3 calls.
  EXPECT_EQ(commands().size(), 3u);
}

// A direct run of the recovery that does not end in time fails the recovery.
TEST_F(SystemUpdateRepairs, RecoveryFailsOnATimeOut) {
  // 600 s is far beyond the 2 s limit set below, so the time limit is what ends this step.
  fake("dpkg", {{"--configure*", "    sleep 600"}});
  auto s = settings;
  s.limits.dpkg_configure = 2s;
  SystemUpdater updater(&runner, s);
  EXPECT_FALSE(updater._recover_from_segfault());
  EXPECT_TRUE(window.logged("   [ERROR] Ошибка восстановления системы: dpkg: таймаут"));
  // The time-out ends the chain at configure, before the apt steps that would follow it.
  EXPECT_TRUE(commands("apt").empty());
}

// The new version of a package with an edited conffile unpacked but not
// configured: configuring it could ask what to do with the file. Both the
// dpkg repair (through the real process runner) and the segfault recovery
// (direct runs) end on their own and keep the edited file.
TEST(SystemUpdateRepairsSandbox, ConffilePromptNeverHangsTheRepairs) {
  QVT_REQUIRE_SANDBOX();
  std::string error;
  test::TempDir tmp;
  test::AptScenarioFiles files;
  ASSERT_TRUE(test::build_apt_scenarios(tmp.path(), &files, &error)) << error;
  test::SandboxOptions options;
  // The package files and both dpkg roots live under this directory, so the sandboxed body needs
  // it too.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&]() {
        test::ChildChecks checks;
        int round = 0;
        // Each round gets its own root, root1 through the runner and root2 for the direct runs, so
        // the second does not meet a package the first has already configured.
        for (const bool through_runner : {true, false}) {
          ++round;
          test::DpkgRoot root(tmp / ("root" + std::to_string(round)));
          auto run = [&](const std::vector<std::string>& argv) {
            return test::run_subprocess(argv, root.run_options());
          };
          auto installed = run({"dpkg", "-i", (files.start_debs / "qvt-conf_1.0_amd64.deb").string()});
          if (!installed.ok()) {
            std::fprintf(stderr, "install: %s\n", installed.all().c_str());
            return 99;
          }
          // The local edit makes the installed conffile differ from the packaged one; an untouched
          // file would give dpkg no reason to ask.
          std::ofstream(root.root() / "etc/qvt/qvt.conf", std::ios::trunc) << "setting=local\n";
          auto unpacked = run({"dpkg", "--unpack", (files.repo / "pool/main/qvt-conf_2.0_amd64.deb").string()});
          checks.expect(unpacked.ok(), "unpack: " + unpacked.all());
          auto status = run({"dpkg-query", "-W", "-f=${Status}", "qvt-conf"});
          // The package must still be unconfigured here, or the repair would have nothing to do
          // and the round would prove nothing.
          checks.expect(status.out == "install ok unpacked", "not left unpacked: " + status.out);

          ::setenv("PATH", root.wrapped_path().c_str(), 1);
          ::setenv("APT_CONFIG", root.config_file().c_str(), 1);
          test::UpdaterWindow window;
          set_gui_instance(&window);
          test::RecordedPauses pauses;
          auto settings = test::test_updater_settings(root.root() / "var/lib/dpkg", pauses);
          UniversalProcessRunner runner;
          WatchdogTimings watchdog;  // a prompt would be silent: ended after 20 s instead of 600
          watchdog.silence_check = 5;
          watchdog.silence_report = 10;
          watchdog.silence_kill = 20;
          runner.set_watchdog_timings(watchdog);
          SystemUpdater updater(&runner, settings);
          const bool repaired = through_runner ? updater.auto_fix_dpkg_errors() : updater._recover_from_segfault();
          const std::string which = through_runner ? "auto_fix_dpkg_errors" : "_recover_from_segfault";
          checks.expect(repaired, which + " failed");
          // The dpkg repair answers true even when its commands fail, so this log line is what
          // shows that configure succeeded.
          if (through_runner)
            checks.expect(window.logged("   [OK] dpkg --configure -a выполнен успешно"), "configure through the runner");
          status = run({"dpkg-query", "-W", "-f=${Status} ${Version}", "qvt-conf"});
          checks.expect(status.out == "install ok installed 2.0", which + ": qvt-conf " + status.out);
          std::ifstream conf(root.root() / "etc/qvt/qvt.conf");
          std::string kept;
          std::getline(conf, kept);
          checks.expect(kept == "setting=local", which + ": the edited conffile is kept: " + kept);
          set_gui_instance(nullptr);
        }
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
