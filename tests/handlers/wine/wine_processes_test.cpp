/*
 * Checks which processes the Wine handler lists, may end and does end, using real processes in
 * place of Wine. Copies of sleep and python3 under Wine's names stand in for the server, the
 * loader and a Windows program. The sandbox test starts them under different users, then forks a
 * "program" that calls the functions under test, while the outer process checks who survived. The
 * other tests cover an empty stop list and a run without a real user.
 */
#include "handlers/wine/wine_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/machine/sandbox.h"
#include "support/process/wait.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

// Starts `argv` as `uid` (0: unchanged); the child ends when its parent does.
pid_t spawn_as(uid_t uid, const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // do it. The uid serves as the gid too.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a full path. It returns only on failure, and
    // the child then leaves with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Works only for direct children of the caller. waitpid gives 0 while the child runs, its pid once
// it has ended, and -1 after that, so repeated calls on an ended child keep returning false.
bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// In a private PID namespace: Wine processes of another user and of the real
// user, a process that only mentions "wine" in its arguments, a Windows program
// under Wine's loader (an interpreter copied under the loader's name gives
// itself a Windows program's process name) and one of the program's own
// children.
TEST(WineProcessesSystem, OnlyWineProcessesOfTheRealUserOrTheProgramCount) {
  QVT_REQUIRE_SANDBOX();
  auto result = test::run_in_sandbox([] {
    test::ChildChecks checks;
    fs::create_directories("/tmp/w/loader");
    for (const char* name : {"wineserver", "wine64"}) {
      fs::copy_file("/bin/sleep", std::string("/tmp/w/") + name);
      fs::permissions(std::string("/tmp/w/") + name, fs::perms::all);
    }
    fs::copy_file("/usr/bin/python3", "/tmp/w/loader/wine64");
    // The processes run under other uids, which need access to this folder to start the loader in
    // it.
    fs::permissions("/tmp/w/loader", fs::perms::all);
    fs::permissions("/tmp/w/loader/wine64", fs::perms::all);
    std::string error;
    int user_uid = test::sandbox_create_test_user(&error);
    if (user_uid < 0) return checks.expect(false, "test user: " + error), checks.exit_code();

    pid_t foreign = spawn_as(4242, {"/tmp/w/wineserver", "100"});
    pid_t users = spawn_as(user_uid, {"/tmp/w/wine64", "100"});
    pid_t mention = spawn_as(user_uid, {"/bin/sh", "-c", "sleep 100", "wine-mention", "/home/Wine/notes"});
    pid_t windows = spawn_as(user_uid, {"/tmp/w/loader/wine64", "-c",
                                        "import ctypes, time\n"
                                        "ctypes.CDLL(None).prctl(15, b'setup.exe', 0, 0, 0)\n"
                                        "time.sleep(100)\n"});
    // Until exec a child still carries the name of the test binary, and the Windows program gets
    // its name only when its script runs. Listing any earlier could miss them.
    checks.expect(test::wait_for_exec(foreign, "wineserver") && test::wait_for_exec(users, "wine64") &&
                      test::wait_for_exec(mention, "sh") && test::wait_for_exec(windows, "setup.exe"),
                  "the processes never started");

    // The "program" is a child of PID 1, so the processes above are not in its tree.
    pid_t program = fork();
    if (program == 0) {
      test::ChildChecks inner;
      setenv("SUDO_USER", test::TEST_USER, 1);
      std::vector<pid_t> listed;
      for (const auto& entry : _check_wine_processes_running()) listed.push_back(entry.pid);
      // The order of the listing is not part of the check, so both sides are sorted.
      std::sort(listed.begin(), listed.end());
      std::vector<pid_t> expected = {users, windows};
      std::sort(expected.begin(), expected.end());
      inner.expect(listed == expected, "listing holds exactly the real user's wine64 and Windows program");
      // Started after the listing check so that it cannot appear there. It keeps the program's
      // uid, so it may be ended for being the program's child and not for belonging to the real
      // user.
      pid_t own = spawn_as(0, {"/tmp/w/wineserver", "100"});
      inner.expect(test::wait_for_exec(own, "wineserver"), "own wineserver never started");
      inner.expect(may_end_wine_process(own) && may_end_wine_process(users) && may_end_wine_process(windows),
                   "endable process refused");
      inner.expect(!may_end_wine_process(foreign) && !may_end_wine_process(mention), "foreign process endable");
      _force_terminate_wine_processes({std::chrono::milliseconds(200)});
      int status = 0;
      // WIFSIGNALED tells a killed process from one whose sleep simply ran out.
      inner.expect(waitpid(own, &status, 0) == own && WIFSIGNALED(status), "own wineserver not ended");
      _exit(inner.exit_code());
    }
    int status = 0;
    waitpid(program, &status, 0);
    checks.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "program checks failed");
    // Polls, because the signals may take a moment to act. Each alive() call also reaps a child
    // that has ended.
    checks.expect(test::wait_until([&] { return !alive(users) && !alive(windows); }),
                  "real user's wine64 and Windows program not ended");
    checks.expect(alive(foreign), "another user's wineserver was ended");
    checks.expect(alive(mention), "a process that only mentions wine was ended");
    for (pid_t p : {foreign, users, mention, windows}) kill(p, SIGKILL);
    return checks.exit_code();
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineProcesses, StopWithEmptyListRunsNothing) { EXPECT_TRUE(_stop_processes({})); }

TEST(WineProcesses, StopEndsOnlyOwnTreeWithoutRealUser) {
  // Without SUDO_USER there is no real user to match, which leaves only the caller's own process
  // tree.
  unsetenv("SUDO_USER");
  // The odd duration keeps the pattern "sleep 97.25" from matching some other sleep.
  pid_t own = spawn_as(0, {"/bin/sleep", "97.25"});
  ASSERT_TRUE(test::wait_for_exec(own, "sleep"));
  EXPECT_EQ(find_stoppable_processes("sleep 97.25"), std::vector<pid_t>{own});
  EXPECT_TRUE(_stop_processes({"sleep 97.25"}, 3));
  int status = 0;
  // Returns `own` only if the child was not reaped before, so this test has to be the one that
  // collects it.
  EXPECT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace qvt
