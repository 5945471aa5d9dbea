/*
 * Tests the updater's checks of disk space, broken dependencies and dpkg health, together with the
 * repairs those checks start. The first fixture puts scripted tools on PATH and compares the exact
 * command lines the updater issues. The second runs real dpkg and apt against a private root
 * inside a sandbox and inspects the resulting package states. In both, the updater reports to a
 * window registered as the global GUI instance, so results are judged by return values, log lines
 * and commands or states. The window has to be registered before a check runs and unregistered
 * before it is destroyed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/base/state.h"
#include "managers/system_updater.h"
#include "support/apt/apt_kit.h"
#include "support/apt/apt_scenarios.h"
#include "support/machine/fake_tools.h"
#include "support/machine/sandbox.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/files/temp_dir.h"
#include "core/text/strings.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GIB_BYTES;

class ResourceChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log expectations read this window, so it is registered before a test constructs an updater.
    set_gui_instance(&window);
    tools.use_on_path();
    // Opening a file for writing does not create its parent directories, so the lock directories
    // must exist before a test can drop lock files into them.
    fs::create_directories(dir.path() / "locks/lists");
    settings = test::test_updater_settings(dir.path() / "locks", pauses);
    // Each tool gets a default fake, so a command the test did not script is still recorded. A
    // test that calls fake() again for the same name replaces the earlier answers.
    for (const char* tool : {"apt", "apt-get", "dpkg", "dpkg-query"}) fake(tool);
  }
  // The global pointer is cleared here because window is a member and is destroyed right after
  // TearDown.
  void TearDown() override { set_gui_instance(nullptr); }
  // Each case pairs an argument pattern, such as "install*", with the shell lines to run when the
  // arguments match it.
  void fake(const std::string& name, const std::vector<std::pair<std::string, std::string>>& cases = {}) {
    tools.add(name, {.read_stdin = false, .extra_script = test::answer_by_arguments(cases)});
  }
  // With an empty tool name the calls of all fakes are returned in one list, so comparing that
  // list also proves which tools were not run. Arguments are joined by spaces, so one argument
  // containing a space looks the same as two.
  std::vector<std::string> commands(const std::string& tool = "") const {
    std::vector<std::string> out;
    for (const auto& call : tools.calls(tool)) out.push_back(call.tool + " " + join(call.args, " "));
    return out;
  }
  // Describes a disk through the settings hook; each test calls it before constructing the updater
  // meant to see it. The numbers are captured by value because the hook runs after this call has
  // returned. Free must not exceed total, as the used size is an unsigned subtraction.
  void disk(std::uint64_t total, std::uint64_t free) {
    settings.disk_usage = [total, free](DiskUsage* usage, std::string*) {
      *usage = {total, total - free, free};
      return true;
    };
  }

  test::UpdaterWindow window;
  test::FakeTools tools;
  test::TempDir dir;
  test::RecordedPauses pauses;
  // Declared after pauses, which it is built with, so it is destroyed first.
  SystemUpdaterSettings settings;
};

// The limit is inclusive: exactly 2 GiB free passes and one byte less fails. A total of zero is
// its own error, not a shortage of space.
TEST_F(ResourceChecks, DiskNeedsTwoGibibytesFreeOnAReadableRoot) {
  struct Case {
    std::uint64_t total;
    std::uint64_t free;
    bool passes;
    std::string failure;
  };
  const Case cases[] = {
      {100 * GIB_BYTES, 2 * GIB_BYTES, true, ""},
      {100 * GIB_BYTES, 2 * GIB_BYTES - 1, false, "   [ERROR] Недостаточно свободного места на диске!"},
      {0, 0, false, "   [ERROR] ОШИБКА: statvfs('/') вернул total=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " / " + std::to_string(c.free));
    disk(c.total, c.free);
    SystemUpdater updater(nullptr, settings);
    EXPECT_EQ(updater._check_disk_space(), c.passes);
    // The expected line carries the error tag twice, once from this prefix and once from the table
    // text. The passing row has no failure text and is skipped.
    if (!c.passes) EXPECT_TRUE(window.logged("[ERROR] " + c.failure));
  }
  // The window keeps its log across the loop, so this line may come from an earlier row.
  EXPECT_TRUE(window.logged("   [DISK]   Свободно места: 2.00 ГБ (минимум: 2.00 ГБ)"));
  EXPECT_TRUE(window.shown().empty()) << "the report reaches the GUI log only when asked";

  // A failing hook reports only through the error string and leaves the usage untouched; the check
  // must quote that string and return false.
  settings.disk_usage = [](DiskUsage*, std::string* error) {
    *error = "нет доступа";
    return false;
  };
  SystemUpdater unreadable(nullptr, settings);
  // Passing true asks for the details to be shown in the GUI log as well, which is what the last
  // expectation of this test looks at.
  EXPECT_FALSE(unreadable._check_disk_space(true));
  EXPECT_TRUE(window.logged("   [ERROR] Ошибка проверки диска: нет доступа"));

  disk(100 * GIB_BYTES, 50 * GIB_BYTES);
  SystemUpdater details(nullptr, settings);
  EXPECT_TRUE(details._check_disk_space(true));
  const auto shown = window.shown();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "   [DISK]   Всего места: 100.0 ГБ"), shown.end());
}

// A full disk fails the resource check before dpkg is looked at.
TEST_F(ResourceChecks, FullDiskFailsBeforeDpkg) {
  // One GiB free is half of the required two.
  disk(100 * GIB_BYTES, GIB_BYTES);
  SystemUpdater updater(nullptr, settings);
  EXPECT_FALSE(updater.check_system_resources());
  // The unfiltered list shows both the order and the stop: dependencies are checked first, then
  // the disk, and no dpkg command follows.
  EXPECT_EQ(commands(), (std::vector<std::string>{"apt-get check"}));
  EXPECT_TRUE(window.logged("[ERROR] Недостаточно свободного места на диске"));
}

// The error text decides whether to repair, not the exit code alone. A lock error and an unmet
// dependency both exit with 100, but the first returns true without a repair and the second starts
// one. The Russian wording has to be recognised as well.
TEST_F(ResourceChecks, DependencyRepairOnlyForUnmetDependencies) {
  const std::string fix =
      "apt-get install --fix-broken -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold -o "
      "APT::Keep-Downloaded-Packages=true";
  // Longer than the part of the error that gets logged: of these 300 characters 200 must appear
  // and a run of 201 must not.
  const std::string long_error(300, 'x');
  struct Case {
    std::string name;
    std::string check;  // the fake apt-get check
    std::string repair; // the fake repair
    bool result;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"sound", "exit 0", "exit 0", true, {"apt-get check"}},
      {"locked", "echo 'E: Could not get lock /var/lib/dpkg/lock' >&2; exit 100", "exit 0", true, {"apt-get check"}},
      {"unmet, repaired", "echo 'E: Unmet dependencies. Try apt --fix-broken install' >&2; exit 100", "exit 0",
       true, {"apt-get check", fix}},
      {"unmet in Russian, repair fails", "echo 'E: Неудовлетворённые зависимости.' >&2; exit 100",
       "echo " + long_error + " >&2; exit 100", false, {"apt-get check", fix}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded calls pile up across rows; without clearing, the second row would also see the
    // first row's apt-get check.
    tools.clear_calls();
    fake("apt-get", {{"check", "    " + c.check}, {"install*", "    " + c.repair}});
    SystemUpdater updater(nullptr, settings);
    EXPECT_EQ(updater._fix_broken_dependencies(), c.result);
    EXPECT_EQ(commands(), c.commands);
  }
  EXPECT_TRUE(window.logged("   [WARNING] Не удалось автоматически исправить зависимости: " + std::string(200, 'x')));
  EXPECT_FALSE(window.logged(std::string(201, 'x')));

  // A check that hangs is treated more strictly than one that fails for an unrelated reason: the
  // timeout returns false, while the locked row above returns true. The limit is cut to two
  // seconds on a copy, so the 600-second sleep is never waited out and the fixture's settings stay
  // as they were.
  fake("apt-get", {{"check", "    sleep 600"}});
  auto s = settings;
  s.limits.apt_check = 2s;
  SystemUpdater hung(nullptr, s);
  EXPECT_FALSE(hung._fix_broken_dependencies());
  EXPECT_TRUE(window.logged("   [ERROR] Таймаут при проверке/исправлении зависимостей"));
}

// Lock files only get reported by the status check; the quick check fails
// on a lock only while a process holds it (the real fuser), not on a file
// that merely exists.
TEST_F(ResourceChecks, LockFilesAreReportedButOnlyAHeldOneFailsTheQuickCheck) {
  // The temporary stream closes at once, so the files exist but no process has them open.
  for (const auto& lock : settings.package_locks.lock_files) std::ofstream(lock) << "";
  SystemUpdater updater(nullptr, settings);
  EXPECT_TRUE(updater._check_dpkg_status());
  for (const auto& lock : settings.package_locks.lock_files) {
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(window.logged("   [WARNING] Найден блокирующий файл: " + lock));
  }
  EXPECT_TRUE(updater._quick_dpkg_check());
  EXPECT_FALSE(window.logged("   [WARNING] dpkg заблокирован файлом: " + settings.package_locks.lock_files[0]));

  // The second lock is used, so the check has to go on past the first file, which exists but is
  // not held.
  const std::string& held = settings.package_locks.lock_files[1];
  const pid_t holder = fork();
  if (holder == 0) {
    // The shell opens the lock as descriptor 3 and then replaces itself with sleep. The descriptor
    // survives exec, so the process known by the forked pid is the one holding the file.
    execl("/bin/sh", "sh", "-c", ("exec 3<'" + held + "'; exec sleep 60").c_str(), (char*)nullptr);
    // Reached only if exec fails; _exit keeps the forked copy from running on through the test
    // program.
    _exit(127);
  }
  // The lock is opened before sleep is started, so once the process shows as sleep the file is
  // known to be held. Checking earlier could find it still free.
  ASSERT_TRUE(test::wait_for_exec(holder, "sleep"));
  EXPECT_FALSE(updater._quick_dpkg_check());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(window.logged("   [WARNING] dpkg заблокирован файлом: " + held));
  // The first audit belongs to the status check, and the version and second audit to the first
  // quick check. The second quick check adds nothing, since it stops at the held lock before
  // running dpkg.
  EXPECT_EQ(commands("dpkg"), (std::vector<std::string>{"dpkg --audit", "dpkg --version", "dpkg --audit"}));
}

// dpkg that cannot be repaired: every stage runs and fails, yet the quick
// check lets the resource check pass.
TEST_F(ResourceChecks, FailedDpkgRepairFallsBackToTheQuickCheck) {
  // The audit exits 0 while listing a package. The status check takes the listing as a problem,
  // but the final quick check accepts the exit code, which is why the whole check can still pass.
  fake("dpkg", {{"--audit", "    echo ' qvt-x  needs to be reinstalled'; exit 0"},
                {"--configure*", "    exit 1"},
                {"--remove*", "    exit 1"},
                {"-l*", "    exit 1"}});
  fake("apt", {{"*", "    exit 100"}});
  // The reinstreq flag marks the package as one that may be forced out, so the repair gets as far
  // as trying the removal, which then fails.
  fake("dpkg-query", {{"*", "    printf 'install reinstreq half-installed\\t'"}});
  SystemUpdater updater(nullptr, settings);
  EXPECT_TRUE(updater.check_system_resources());
  // The search for broken packages runs twice, once for the report and once inside the repair, and
  // each time it queries the known package after the audit. That query fails here, so only qvt-x
  // is put up for removal.
  EXPECT_EQ(commands("dpkg"), (std::vector<std::string>{
                                  "dpkg --audit",
                                  "dpkg --audit",  // the broken-package search
                                  "dpkg -l qml-module-org-kde-kcoreaddons",
                                  "dpkg --audit",  // the repair's own audit
                                  "dpkg --audit",  // the repair's broken-package search
                                  "dpkg -l qml-module-org-kde-kcoreaddons",
                                  "dpkg --configure -a --force-confdef --force-confold",
                                  "dpkg --remove --force-remove-reinstreq qvt-x",
                                  "dpkg --version",
                                  "dpkg --audit",  // the quick check: can dpkg read its database?
                              }));
  EXPECT_TRUE(window.logged("     - qvt-x  needs to be reinstalled"));
  EXPECT_TRUE(window.logged("[ERROR] Не удалось полностью исправить dpkg"));
  EXPECT_TRUE(window.logged("[INFO] Быстрая проверка dpkg прошла успешно"));
}

// Names come from audit lines first, in their order, and the known package is added at the end
// only if its listing shows it is not properly installed. In the listing, iU means unpacked but
// not configured and ii means installed.
TEST_F(ResourceChecks, BrokenPackagesFromTheAuditAndTheKnownList) {
  struct Case {
    std::string listing;  // what dpkg -l prints for the known-broken package
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"echo 'iU  qml-module-org-kde-kcoreaddons 5.1'", {"qvt-a", "qvt-b", "qml-module-org-kde-kcoreaddons"}},
      {"echo 'ii  qml-module-org-kde-kcoreaddons 5.1'", {"qvt-a", "qvt-b"}},
  };
  for (const auto& c : cases) {
    // Covers the parsing: a Russian and an English phrase both count, and spaces around qvt-b are
    // trimmed. The dpkg-extra line has the same form but must be left out, as must a line without
    // the phrase. The audit's exit code of 1 does not stop the parsing.
    fake("dpkg", {{"--audit",
                   "    echo 'qvt-a: абсолютно неработоспособен'; echo 'dpkg-extra: absolutely broken';"
                   " echo ' qvt-b : absolutely broken'; echo 'other line'; exit 1"},
                  {"-l*", "    " + c.listing}});
    SystemUpdater updater(nullptr, settings);
    EXPECT_EQ(updater._find_broken_packages(), c.found);
  }
  // A silent audit and no answer for the known package must give an empty list.
  fake("dpkg", {{"--audit", "    exit 0"}});
  SystemUpdater updater(nullptr, settings);
  EXPECT_TRUE(updater._find_broken_packages().empty());
}

// A dpkg root of its own in the sandbox: real dpkg, apt and dpkg-query.
class ResourceChecksSandbox : public ::testing::Test {
 protected:
  // One dpkg root with an updater working on it. It changes the environment of the whole process,
  // so tests create it inside the sandboxed function. The updater is the last member and is
  // therefore destroyed before the window and the root.
  struct Root {
    test::DpkgRoot root;
    test::UpdaterWindow window;
    test::RecordedPauses pauses;
    std::unique_ptr<SystemUpdater> updater;
    // PATH and APT_CONFIG are set before the updater exists, so the plain tool names it runs
    // resolve to the wrapped tools and apt reads this root's configuration.
    explicit Root(const fs::path& path, const std::string& locpath = {}) : root(path, {"amd64"}, locpath) {
      ::setenv("PATH", root.wrapped_path().c_str(), 1);
      ::setenv("APT_CONFIG", root.config_file().c_str(), 1);
      set_gui_instance(&window);
      updater = std::make_unique<SystemUpdater>(nullptr,
                                                test::test_updater_settings(root.root() / "var/lib/dpkg", pauses));
    }
    ~Root() { set_gui_instance(nullptr); }
    test::SubprocessResult run(const std::vector<std::string>& argv) const {
      return test::run_subprocess(argv, root.run_options());
    }
    // Gives dpkg's three status words: wanted action, error flag and state, for example "install
    // ok installed". For a package dpkg does not know, the output is empty.
    std::string status(const std::string& package) const {
      return run({"dpkg-query", "-W", "-f=${Status}", package}).out;
    }
  };

  bool build(const test::DebSpec& spec, std::string* error) {
    return !test::build_deb(tmp.path() / "debs", spec, error, tmp.path() / "scratch").empty();
  }
  // No spec in these tests sets a version or architecture, so the file name counts on 1.0 and all.
  std::string deb(const std::string& package) const { return (tmp.path() / "debs" / (package + "_1.0_all.deb")).string(); }

  test::TempDir tmp;
};

// The real audit of a half-configured package exits 0 but lists it: the
// status check takes it as a problem and the repair configures it.
TEST_F(ResourceChecksSandbox, HalfConfiguredPackageIsAProblemAndIsRepaired) {
  QVT_REQUIRE_SANDBOX();
  std::string error;
  test::DebSpec once{.package = "qvt-once"};
  once.files = {{"usr/share/qvt/once", "1\n"}};
  // The script fails on its first run and leaves a marker; a later run finds the marker and
  // succeeds. Installing therefore leaves the package half-configured, and configuring it again
  // repairs it.
  once.postinst = "#!/bin/sh\n[ -e /tmp/qvt-once-failed ] && exit 0\ntouch /tmp/qvt-once-failed\nexit 1\n";
  ASSERT_TRUE(build(once, &error)) << error;
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  // Checks inside the function are collected and returned as its exit code, which the expectation
  // after the call turns into the test result.
  auto result = test::run_in_sandbox(
      [&] {
        test::ChildChecks checks;
        Root r(tmp.path() / "root");
        checks.expect(r.run({"dpkg", "-i", deb("qvt-once")}).exit_code == 1, "the first configure did not fail");
        auto audit = r.run({"dpkg", "--audit"});
        checks.expect(audit.exit_code == 0 && audit.out.find("qvt-once") != std::string::npos,
                      "audit: exit " + std::to_string(audit.exit_code) + " " + audit.out);
        checks.expect(r.updater->_check_dpkg_status(), "status check failed");
        checks.expect(r.window.logged("   [WARNING] Найдены проблемные пакеты:"), "the audit's listing was no problem");
        // Asks dpkg for the state, since a true result from the status check alone would not prove
        // that the package was configured.
        checks.expect(r.status("qvt-once") == "install ok installed", "not configured: " + r.status("qvt-once"));
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A damaged status file, with dpkg's lock files left behind by an earlier
// run and held by nobody: the checks fail with dpkg's own error, not with a
// lock. Held by a process, a lock is named.
TEST_F(ResourceChecksSandbox, DamagedDatabaseIsToldInDpkgsOwnWords) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  auto result = test::run_in_sandbox(
      [&] {
        test::ChildChecks checks;
        Root r(tmp.path() / "root");
        const auto& locks = r.updater->settings().package_locks.lock_files;
        // The root may lack the directories of some locks, so each parent is created before its
        // file.
        for (const auto& lock : locks) {
          fs::create_directories(fs::path(lock).parent_path());
          std::ofstream(lock) << "";
        }
        // The first appended line has no colon after the field name, which makes dpkg's parser
        // reject the file. The root is set up before this, while the database can still be read.
        std::ofstream(r.root.admindir() / "status", std::ios::app) << "\nPackage qvt broken\nStatus: garbage\n\n";
        checks.expect(!r.updater->check_system_resources(), "the resource check passed");
        checks.expect(r.window.logged("[ERROR] Проблемы с состоянием dpkg"), "no dpkg problem reported");
        bool told = false;
        // One line must carry both the parser error and the file name, while no line may blame a
        // lock. This scan has to come before the held-lock part, because the window keeps its
        // lines and that part logs such a message on purpose.
        for (const auto& line : r.window.texts()) {
          told = told || (line.find("dpkg: error: parsing file") != std::string::npos &&
                          line.find("status") != std::string::npos);
          checks.expect(line.find("заблокирован файлом") == std::string::npos, "an unheld lock blamed: " + line);
        }
        checks.expect(told, "dpkg's own error was not shown");

        const pid_t holder = fork();
        if (holder == 0) {
          execl("/bin/sh", "sh", "-c", ("exec 3<'" + locks[0] + "'; exec sleep 60").c_str(), (char*)nullptr);
          _exit(127);
        }
        checks.expect(test::wait_for_exec(holder, "sleep"), "the holder never took the lock");
        checks.expect(!r.updater->_quick_dpkg_check(), "a held lock passed");
        // The database is still damaged, so a failed result alone would prove nothing; the message
        // shows that the lock was the reason found.
        checks.expect(r.window.logged("   [WARNING] dpkg заблокирован файлом: " + locks[0]), "the held lock unnamed");
        ::kill(holder, SIGKILL);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Real unmet dependencies (in Russian when the locale can be built): the
// repair runs with the keep option and removes what cannot be satisfied.
TEST_F(ResourceChecksSandbox, UnmetDependenciesRunTheRepairWithTheKeepOption) {
  QVT_REQUIRE_SANDBOX();
  std::string error;
  test::DebSpec unmet{.package = "qvt-unmet", .depends = "qvt-absent"};
  unmet.files = {{"usr/share/qvt/unmet", "1\n"}};
  ASSERT_TRUE(build(unmet, &error)) << error;
  const auto locale = test::russian_locale_env(&error);
  // The helper's first entry has the form LOCPATH=path, and cutting off the prefix leaves the
  // directory. If the locale could not be built, the path stays empty and the test runs without
  // it.
  const std::string locpath = locale.empty() ? "" : locale.front().substr(std::string("LOCPATH=").size());
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  // The compiled locale may lie outside the shared temporary directory, so it is shared
  // separately.
  if (!locpath.empty()) options.share.push_back(locpath);
  options.timeout = std::chrono::minutes(5);
  auto result = test::run_in_sandbox(
      [&] {
        test::ChildChecks checks;
        // Set before the root is created, so that the tools started later inherit the language.
        if (!locpath.empty()) {
          ::setenv("LANG", "ru_RU.UTF-8", 1);
          ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
        }
        Root r(tmp.path() / "root", locpath);
        fs::create_directories(r.root.root() / "var/log/apt");
        // The package is unpacked but cannot be configured without qvt-absent, which is the unmet
        // state the repair needs to find.
        checks.expect(r.run({"dpkg", "-i", deb("qvt-unmet")}).exit_code == 1, "dpkg -i did not leave it unmet");
        checks.expect(r.updater->_fix_broken_dependencies(), "repair failed");
        checks.expect(r.window.logged("   [OK] Сломанные зависимости успешно исправлены"), "no repair line");
        // apt records its own command line in the history, which proves that the options reached
        // the real apt.
        std::ifstream history(r.root.root() / "var/log/apt/history.log");
        std::stringstream text;
        text << history.rdbuf();
        checks.expect(text.str().find("apt-get install --fix-broken -y -o "
                                      "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold -o "
                                      "APT::Keep-Downloaded-Packages=true") != std::string::npos,
                      "apt's history: " + text.str());
        // An empty status means dpkg no longer knows the package; one beginning with deinstall
        // means it was removed but left something behind.
        checks.expect(r.status("qvt-unmet").find("installed") == std::string::npos ||
                          r.status("qvt-unmet").starts_with("deinstall"),
                      "qvt-unmet still installed: " + r.status("qvt-unmet"));
        checks.expect(r.updater->_fix_broken_dependencies(), "second check");
        // Exactly one such line is allowed, so the first call must not have claimed that the
        // dependencies were sound.
        checks.expect(r.window.count("   [OK] Сломанных зависимостей не обнаружено") == 1, "sound after the repair");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Five packages dpkg marks as needing reinstallation: only the first three
// are forced out, in order. A sound package and an Essential one are never
// forced out, whatever names them.
TEST_F(ResourceChecksSandbox, ForcedRemovalTakesThreeMarkedPackagesInOrder) {
  QVT_REQUIRE_SANDBOX();
  std::string error;
  std::vector<std::string> names;
  for (int i = 1; i <= 5; ++i) names.push_back("qvt-r" + std::to_string(i));
  std::vector<std::string> all = names;
  all.push_back("qvt-sound");
  all.push_back("qvt-essential");
  for (const auto& name : all) {
    test::DebSpec spec{.package = name};
    spec.files = {{"usr/share/qvt/" + name, "1\n"}};
    // This package is also marked as broken below, so only its Essential field can save it from
    // removal.
    if (name == "qvt-essential") spec.control = {{"Essential", "yes"}};
    ASSERT_TRUE(build(spec, &error)) << error;
  }
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  auto result = test::run_in_sandbox(
      [&] {
        test::ChildChecks checks;
        Root r(tmp.path() / "root");
        std::vector<std::string> install = {"dpkg", "-i"};
        for (const auto& name : all) install.push_back(deb(name));
        checks.expect(r.run(install).ok(), "install");
        // Marked as dpkg marks a package whose unpacking broke off.
        const fs::path status_file = r.root.admindir() / "status";
        std::ifstream in(status_file);
        std::stringstream text;
        text << in.rdbuf();
        std::string status = text.str();
        for (const auto& name : all) {
          if (name == "qvt-sound") continue;
          // The inner group matches only non-empty lines, so the search cannot cross the blank
          // line that ends a stanza and change another package's status. The text before the
          // status line is captured and put back.
          const std::regex stanza("(Package: " + name + "\n(?:[^\n]+\n)*?)Status: install ok installed");
          status = std::regex_replace(status, stanza, "$1Status: install reinstreq half-installed");
        }
        std::ofstream(status_file, std::ios::trunc) << status;
        // Confirms that dpkg accepts the edited file; otherwise the removals below would be tested
        // on packages that were never marked.
        checks.expect(r.status("qvt-r5") == "install reinstreq half-installed", "mark: " + r.status("qvt-r5"));

        // The result is true although two of the five packages remain: it tells that the pass ran
        // to its end, not that everything was removed.
        checks.expect(r.updater->_force_remove_broken_packages(names), "the pass did not run to its end");
        for (int i = 0; i < 5; ++i) {
          // A package counts as removed if dpkg reports it as not installed, has only its
          // configuration files left, or no longer knows it.
          const bool removed = r.status(names[i]).find("not-installed") != std::string::npos ||
                               r.status(names[i]).find("config-files") != std::string::npos ||
                               r.status(names[i]).empty();
          checks.expect(removed == (i < 3), names[i] + ": " + r.status(names[i]));
        }
        std::vector<std::string> order;
        for (const auto& line : r.window.texts()) {
          const std::string tag = "   [OK] Пакет ";
          const auto at = line.find(tag);
          // Takes the six characters after the tag, the length of a name such as qvt-r1, so the
          // rest of the message does not matter.
          if (at != std::string::npos) order.push_back(line.substr(at + tag.size(), std::string("qvt-rN").size()));
        }
        checks.expect(order == std::vector<std::string>{"qvt-r1", "qvt-r2", "qvt-r3"}, "order: " + join(order, ","));
        // The log is printed only after a failed check, to show what the updater did.
        if (checks.exit_code() != 0)
          for (const auto& line : r.window.texts()) std::fprintf(stderr, "%s\n", line.c_str());

        // The two refusals have different grounds: qvt-sound is not marked, while qvt-essential is
        // marked but essential. Refusing both still counts as a completed pass.
        checks.expect(r.updater->_force_remove_broken_packages({"qvt-sound", "qvt-essential"}), "second pass");
        checks.expect(r.status("qvt-sound") == "install ok installed", "sound package: " + r.status("qvt-sound"));
        checks.expect(r.status("qvt-essential") == "install reinstreq half-installed",
                      "essential package: " + r.status("qvt-essential"));
        // The count covers the first pass as well, so none of the five marked packages may have
        // been refused with this message.
        checks.expect(r.window.count("не отмечен dpkg как сломанный или обязателен — не удаляем") == 2,
                      "refusals not logged");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
