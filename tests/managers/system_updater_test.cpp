/*
 * Follows one package command through the updater: stage label, lock preparation, run, START and
 * end markers, and returned code. The outcomes covered are 0 for success, -1 for a cancel or a
 * busy runner, and 139 or 1 after a segmentation fault. A cancel that is already set wins over
 * both the lock step and the run. Tests that need a second thread use an alias of the same
 * fixture, which gives them a suite name of their own. The last test asks a real fuser in a
 * sandbox instead of a fake one.
 */
#include "managers/system_updater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/base/state.h"
#include "core/process/package_command.h"
#include "core/process/proc_info.h"
#include "core/process/process_runner.h"
#include "support/machine/fake_tools.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Cmd = std::vector<std::string>;

// Tools are faked per test rather than up front, because the set of fakes matters: one test
// depends on fuser being absent from PATH.
class SystemUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_gui_instance(&window);
    // The cancel flag is process-wide and outlives the test that sets it, so a new operation
    // begins before and after each test.
    begin_user_operation();
    tools.use_on_path();
    settings = test::test_updater_settings(dir.path() / "locks", pauses);
    fs::create_directories(dir.path() / "locks/lists");
  }
  void TearDown() override {
    // The global pointer would otherwise dangle once the fixture and its window are destroyed.
    set_gui_instance(nullptr);
    begin_user_operation();
  }
  // A fake whose answer depends on its arguments; it never reads stdin (the
  // runner keeps it open for prompt answers).
  void fake(const std::string& name, const std::vector<std::pair<std::string, std::string>>& cases = {}) {
    tools.add(name, {.read_stdin = false, .extra_script = test::answer_by_arguments(cases)});
  }
  // Creates an empty lock file and returns its path. SetUp has already made the directory, which
  // the stream would not do. The updater looks at the file only if the name matches one of the
  // configured lock files, as "lock-frontend" does.
  fs::path lock(const std::string& name) {
    const fs::path path = dir.path() / "locks" / name;
    std::ofstream(path) << "";
    return path;
  }

  test::UpdaterWindow window;
  test::FakeTools tools;
  test::TempDir dir;
  test::RecordedPauses pauses;
  SystemUpdaterSettings settings;
  UniversalProcessRunner runner;
};

using SystemUpdaterThreads = SystemUpdaterTest;

TEST(SystemUpdaterLabels, StageLabelsAndPackageManagerCommands) {
  struct Case {
    Cmd cmd;
    std::string label;
    bool package_manager;
  };
  // The label depends on the subcommand, not just the program: "apt-get update" has its own text,
  // while "apt-get clean" and "apt-get install" share the general one. A leading sudo is looked
  // past. dpkg-deb and apt-cache begin like dpkg and apt but do not count as package managers, so
  // a prefix match would be wrong.
  const Case cases[] = {
      {{"apt-get", "update"}, "Обновление списков пакетов (apt-get update)", true},
      {{"apt-get", "dist-upgrade", "-y", "--fix-missing"}, "Обновление системы (apt-get dist-upgrade)", true},
      {{"apt-get", "upgrade", "-y"}, "Безопасное обновление (apt-get upgrade)", true},
      {{"apt-get", "autoremove", "-y"}, "Очистка системы (apt-get autoremove)", true},
      {{"apt", "--fix-broken", "install", "-y"}, "Исправление зависимостей (fix-broken)", true},
      {{"apt-get", "--fix-broken", "install"}, "Исправление зависимостей (fix-broken)", true},
      {{"dpkg", "--configure", "-a", "--force-confdef"}, "Восстановление конфигурации (dpkg --configure -a)", true},
      {{"sudo", "dpkg", "--configure", "-a"}, "Восстановление конфигурации (dpkg --configure -a)", true},
      {{"apt-get", "install", "--only-upgrade", "-y", "apt", "dpkg"}, "Выполнение системной команды", true},
      {{"apt-get", "clean"}, "Выполнение системной команды", true},
      {{"dpkg-deb", "-x", "a.deb", "out"}, "Выполнение системной команды", false},
      {{"apt-cache", "policy"}, "Выполнение системной команды", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemUpdater::_build_command_stage_label(c.cmd), c.label) << ::testing::PrintToString(c.cmd);
    EXPECT_EQ(_is_package_manager_command(c.cmd), c.package_manager) << ::testing::PrintToString(c.cmd);
  }
  // The string form has to look past env and its assignment to find apt-get, and must not take
  // dpkg-query for dpkg.
  EXPECT_TRUE(_is_package_manager_command(std::string("env LANG=C apt-get install x")));
  EXPECT_FALSE(_is_package_manager_command(std::string("dpkg-query -W x")));
}

TEST_F(SystemUpdaterTest, CancelBeforeStartRunsNothingAndTouchesNoLock) {
  fake("dpkg");
  fake("fuser", {{"*", "exit 1"}});
  const fs::path free_lock = lock("lock");
  SystemUpdater updater(&runner, settings);
  // Set after the lock file exists and before the command, so the file can show whether the lock
  // step was reached.
  set_cancel_operation(true);

  EXPECT_EQ(updater.run_command_with_interactive_handling({"dpkg", "--configure", "-a"}), -1);
  // The whole marker list is compared: a cancelled command still gets its START, and exactly one
  // end marker follows.
  EXPECT_EQ(window.markers(),
            (std::vector<std::string>{
                "[TASK][START] Восстановление конфигурации (dpkg --configure -a)",
                "[TASK][CANCEL] Восстановление конфигурации (dpkg --configure -a) — остановлено пользователем до запуска"}));
  // This covers fuser as well as dpkg, so not even a lock query was made.
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(fs::exists(free_lock));
  EXPECT_TRUE(window.logged("[STOP] Процесс остановлен пользователем"));
  EXPECT_TRUE(get_cancel_operation()) << "the flag stays set for the next command";
}

TEST_F(SystemUpdaterTest, FreeLockIsRemovedAndTheCommandRuns) {
  fake("apt-get");
  fake("fuser", {{"*", "exit 1"}});  // nobody holds it
  const fs::path free_lock = lock("lock-frontend");
  SystemUpdater updater(&runner, settings);

  EXPECT_EQ(updater.run_command_with_interactive_handling({"apt-get", "update"}), 0);
  EXPECT_FALSE(fs::exists(free_lock));
  EXPECT_TRUE(window.logged("[PKG_LOCK] Удален stale lock: " + free_lock.string()));
  EXPECT_EQ(tools.calls("apt-get").size(), 1u);
  EXPECT_TRUE(window.logged("[SYSTEM_UPDATER] Парсер готов к работе"));
  EXPECT_EQ(window.markers().back(), "[TASK][DONE] Обновление списков пакетов (apt-get update) — успешно");
  // Kept in a variable so that both iterators given to find come from the same container.
  const auto shown = window.shown();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "[INFO] Обновление списков пакетов..."), shown.end());
}

// Without root rights and without a holder query tool no lock file is
// touched, and the command still runs.
TEST_F(SystemUpdaterTest, LocksStayWithoutRootOrWithoutFuser) {
  fake("dpkg");
  const fs::path held = lock("lock");

  // Only the root check changes in this copy; the second half goes back to the original settings,
  // where the missing fuser is the reason to leave the lock.
  auto not_root = settings;
  not_root.package_locks.is_root = [] { return false; };
  {
    SystemUpdater updater(&runner, not_root);
    EXPECT_EQ(updater.run_command_with_interactive_handling({"dpkg", "--configure", "-a"}), 0);
  }
  EXPECT_TRUE(fs::exists(held));
  // Exactly one such line: the updater made below must stop for want of fuser, not for want of
  // rights, but it has not run yet.
  EXPECT_EQ(window.count("[PKG_LOCK] Нет root-прав для очистки lock apt/dpkg — пропускаю"), 1u);

  // Only the fakes on PATH: there is no fuser to ask.
  test::ScopedEnv path("PATH", tools.bin_dir().string());
  // A fuser still found here would make the rest test a different case, so the test stops at once.
  ASSERT_TRUE(find_program("fuser").empty());
  SystemUpdater updater(&runner, settings);
  EXPECT_EQ(updater.run_command_with_interactive_handling({"dpkg", "--configure", "-a"}), 0);
  EXPECT_TRUE(fs::exists(held));
  // One call from each half: leaving the lock in place did not hold back either command.
  EXPECT_EQ(tools.calls("dpkg").size(), 2u);
}

// A child ended by SIGSEGV (-11) and an exit status of 139 both count as a
// segmentation fault: the recovery runs and decides between 139 and 1.
TEST_F(SystemUpdaterTest, SegmentationFaultRunsTheRecovery) {
  // Each row crashes the upgrade in one way and fixes the result of the recovery. A shell that
  // signals itself is reported as -11, while 139 is 128 + 11, the status a shell gives for a child
  // ended by signal 11. The end marker keeps the raw code, whereas the returned value is 139 after
  // a recovery and 1 without one.
  struct Case {
    std::string crash;  // what the fake upgrade does
    bool disk_ok;       // the recovery's resource check passes
    int expected;
    std::string end_marker;
  };
  const Case cases[] = {
      {"kill -SEGV $$", true, 139, "[TASK][ERROR] Обновление системы (apt-get dist-upgrade) — код -11"},
      {"kill -SEGV $$", false, 1, "[TASK][ERROR] Обновление системы (apt-get dist-upgrade) — код -11"},
      {"exit 139", true, 139, "[TASK][ERROR] Обновление системы (apt-get dist-upgrade) — код 139"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash + (c.disk_ok ? " recovered" : " not recovered"));
    // The fakes are shared by all rows. Without this the first six calls would be those of an
    // earlier row.
    tools.clear_calls();
    fake("apt-get", {{"dist-upgrade*", "    " + c.crash}});
    fake("apt");
    fake("dpkg");
    auto s = settings;
    // The query itself succeeds but hands back a blank usage, so the recovery fails on the values
    // rather than on a failed call.
    if (!c.disk_ok)
      s.disk_usage = [](DiskUsage* usage, std::string*) {
        *usage = {};
        return true;
      };
    SystemUpdater updater(&runner, s);
    // Markers pile up in the window across the rows, so each row counts from where the last one
    // ended.
    const auto markers_before = window.markers().size();
    EXPECT_EQ(updater.run_command_with_interactive_handling({"apt-get", "dist-upgrade", "-y"}), c.expected);
    const auto markers = window.markers();
    // The recovery's own commands add no markers; only the upgrade has a START and an end.
    ASSERT_EQ(markers.size(), markers_before + 2) << "START and the end marker, no heartbeat";
    EXPECT_EQ(markers.back(), c.end_marker);
    // The recovery's direct runs, in order, dpkg and apt never asking about a conffile.
    std::vector<std::string> run;
    for (const auto& call : tools.calls()) run.push_back(call.tool + " " + join(call.args, " "));
    const std::vector<std::string> expected_start = {
        "apt-get dist-upgrade -y",
        "dpkg --configure -a --force-confdef --force-confold",
        "apt --fix-broken install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold",
        "apt clean",
        "apt autoclean",
        "apt-get check"};
    // Guards the begin() + 6 below, which needs at least six elements. Further calls after these
    // are allowed.
    ASSERT_GE(run.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 6), expected_start);
  }
  // Totals over the three rows: all 3 crash, 2 recover and 1 does not.
  EXPECT_EQ(window.count("[ERROR] Обнаружена ошибка сегментации (SIGSEGV)"), 3u);
  EXPECT_EQ(window.count("[INFO] Система восстановлена после ошибки сегментации"), 2u);
  EXPECT_EQ(window.count("   [ERROR] Не удалось восстановить систему"), 1u);
}

// Direct runs get the non-interactive front end and read nothing from the program.
TEST_F(SystemUpdaterTest, DirectRunsAreNonInteractive) {
  // Unlike the fixture's fakes this one reads stdin, so input passed to it would show up in the
  // recorded text.
  tools.add("dpkg", {.stdout_text = "", .record_env = {"DEBIAN_FRONTEND"}, .read_stdin = true});
  const ChildRun run = run_package_tool({"dpkg", "--audit"}, 60s);
  ASSERT_TRUE(run.exited());
  const auto calls = tools.calls("dpkg");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env.at("DEBIAN_FRONTEND"), "noninteractive");
  EXPECT_TRUE(calls[0].stdin_text.empty());
}

// A second command on a runner that is busy gets -1 at once, reported as a cancel.
TEST_F(SystemUpdaterThreads, BusyRunnerReportsCancel) {
  // The fake dpkg polls for this file, so the test decides when the first command ends.
  const fs::path release = dir.path() / "release";
  fake("dpkg", {{"*", "    while [ ! -e " + release.string() + " ]; do sleep 0.05; done"}});
  fake("apt-get");
  SystemUpdater updater(&runner, settings);
  // Starts at a value that neither a success nor a cancel gives, so a result that was never stored
  // cannot pass for one.
  std::atomic<int> first{-99};
  std::thread busy([&] { first = runner.run_process({"dpkg", "--configure", "-a"}); });
  // Without this wait the second command could reach the runner first and the test would check the
  // wrong one.
  ASSERT_TRUE(test::wait_until([&] { return runner.is_running(); }));

  EXPECT_EQ(updater.run_command_with_interactive_handling({"apt-get", "autoremove", "-y"}), -1);
  std::ofstream(release) << "";
  // The join must come before first is read, and after the release file, or it would wait on a
  // dpkg that never ends.
  busy.join();
  EXPECT_EQ(first, 0);
  // The text has no "до запуска" here, unlike the marker of a command stopped by a flag set
  // beforehand.
  EXPECT_EQ(window.markers().back(), "[TASK][CANCEL] Очистка системы (apt-get autoremove) — остановлено пользователем");
  EXPECT_TRUE(tools.calls("apt-get").empty());
}

// The heartbeat counts its own clock: each wake-up here is 30 s later, so the
// texts are those of a command running 30, 60 and 90 s.
TEST_F(SystemUpdaterThreads, HeartbeatEveryPeriodWithTheElapsedTime) {
  const fs::path release = dir.path() / "release";
  fake("apt-get", {{"*", "    while [ ! -e " + release.string() + " ]; do sleep 0.02; done"}});
  auto s = settings;
  // The real period is short so that three beats come quickly; the times in the texts come from
  // the clock below.
  s.heartbeat_period = 50ms;
  s.heartbeat_join = 10s;
  // Shared because the clock lambda may be copied along with the settings, and the copies must
  // advance one counter. Atomic because more than one thread may read the clock.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  const auto base = std::chrono::steady_clock::now();
  // fetch_add gives the old count: the first reading is base + 0 s, taken as the start, and the
  // next three are 30, 60 and 90 s later.
  s.clock = [ticks, base] { return base + std::chrono::seconds(30) * ticks->fetch_add(1); };
  SystemUpdater updater(&runner, s);

  // The file is written whether or not the wait succeeded, so the command can end and the checks
  // below report missing beats.
  std::thread releaser([&] {
    test::wait_until([&] { return window.count("[TASK][HEARTBEAT]") >= 3; });
    std::ofstream(release) << "";
  });
  EXPECT_EQ(updater.run_command_with_interactive_handling({"apt-get", "dist-upgrade", "-y"}), 0);
  releaser.join();

  std::vector<std::string> beats;
  for (const auto& m : window.markers())
    if (m.starts_with("[TASK][HEARTBEAT]")) beats.push_back(m);
  // More beats may come before the command ends, so only the first three are compared.
  ASSERT_GE(beats.size(), 3u);
  const std::string label = "[TASK][HEARTBEAT] Обновление системы (apt-get dist-upgrade) — выполняется ";
  EXPECT_EQ(beats[0], label + "30 сек");
  EXPECT_EQ(beats[1], label + "1 мин");
  EXPECT_EQ(beats[2], label + "1 мин 30 сек");
  // The end marker is last: no heartbeat follows once the command is done.
  EXPECT_EQ(window.markers().back(), "[TASK][DONE] Обновление системы (apt-get dist-upgrade) — успешно");
}

// Real fuser on sandbox paths: a lock nobody holds is removed, one that a
// process holds through the grace stays, the ERROR line names the holder,
// and the holder is never signalled.
TEST(SystemUpdaterSandbox, RealFuserRemovesFreeLocksAndLeavesHeldOnes) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir dir;
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.timeout = std::chrono::minutes(3);
  auto result = test::run_in_sandbox(
      [&] {
        test::ChildChecks checks;
        auto logger = std::make_shared<DualStreamLogger>(10000);
        test::UpdaterWindow window;
        window.logger = logger;
        set_gui_instance(&window);
        fs::create_directories("/tmp/locks");
        for (const char* name : {"held", "free"}) std::ofstream(std::string("/tmp/locks/") + name) << "";
        pid_t holder = fork();
        if (holder == 0) {
          // The shell opens the file on descriptor 3 and then becomes sleep. exec keeps both the
          // pid and the descriptor, so fuser reports exactly the pid returned by fork.
          execl("/bin/sh", "sh", "-c", "exec 3</tmp/locks/held; exec sleep 60", (char*)nullptr);
          // Reached only if execl fails; it keeps the child from running on into the parent's
          // checks.
          _exit(127);
        }
        // The redirection comes before the exec of sleep, so once the process is sleep the file is
        // surely open.
        checks.expect(test::wait_for_exec(holder, "sleep"), "the holder never took the lock");
        test::RecordedPauses pauses;
        auto settings = test::test_updater_settings("/tmp/none", pauses);
        settings.package_locks.lock_files = {"/tmp/locks/held", "/tmp/locks/free"};
        // No runner is needed, since only the lock preparation is called and no command follows
        // it.
        SystemUpdater updater(nullptr, settings);
        updater._ensure_package_manager_ready_before_run();

        checks.expect(fs::exists("/tmp/locks/held"), "held lock removed");
        checks.expect(!fs::exists("/tmp/locks/free"), "free lock kept");
        checks.expect(window.logged("[PKG_LOCK] Удален stale lock: /tmp/locks/free"), "no stale-lock line");
        checks.expect(window.logged("[PKG_LOCK] /tmp/locks/held удерживается PID: " + std::to_string(holder)),
                      "no holder warning");
        checks.expect(window.logged("[ERROR] [PKG_LOCK] Не удалось освободить /tmp/locks/held; держат PID: " +
                                    std::to_string(holder)),
                      "no ERROR naming the holder");
        // The held lock is given two waits, 1500 + 500 = 2000 ms, before the ERROR line; the free
        // one adds none.
        checks.expect(pauses.pauses() == std::vector<std::chrono::milliseconds>{1500ms, 500ms}, "grace not 1.5 + 0.5 s");
        int status = 0;
        // With WNOHANG a result of 0 means the child is still running; its pid would mean that it
        // had ended.
        checks.expect(waitpid(holder, &status, WNOHANG) == 0, "the holder was ended");
        // The test ends the holder itself and then reaps it, rather than leaving it to sleep out
        // its 60 s.
        kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
        set_gui_instance(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
