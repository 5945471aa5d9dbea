#include "runtime/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/machine/fake_tools.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

test::FakeToolBehaviour behaviour_single_instance(int exit_code, const std::string& out) {
  test::FakeToolBehaviour b;
  b.exit_code = exit_code;
  b.stdout_text = out;
  return b;
}

// Writes <pid>/status in the kernel's tab-separated layout. `uid` fills the real and effective
// fields of the Uid line, while the saved and file-system fields stay 0. An empty `rss` omits
// VmRSS entirely.
void fake_process(const test::TempDir& proc, int pid, const std::string& name, long uid, long ppid,
                  const std::string& rss) {
  std::string status = "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t" + std::to_string(ppid) +
                       "\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t0\t0\n";
  if (!rss.empty()) status += "VmRSS:\t" + rss + " kB\n";
  proc.write(std::to_string(pid) + "/status", status);
}

TEST(SingleInstance, FindsOtherInstancesByNameUserAndParent) {
  test::TempDir proc;
  const long me = ::getpid();
  const long euid = ::geteuid();
  // Must be neither root's nor the caller's: 1234 for root, otherwise the next number, so 1000
  // gives 1001.
  const long other_uid = euid == 0 ? 1234 : euid + 1;
  fake_process(proc, 100, "QVT-Morvane", 0, 1, "5000");
  fake_process(proc, 101, "QVT-Morvane-Aut", euid, 1, "9000");  // QVT-Morvane-Auto, cut by the kernel
  fake_process(proc, 102, "QVT-Morvane-Min", 0, me, "7000");    // own child: never counts
  fake_process(proc, 103, "QVT-Morvane", other_uid, 1, "8000"); // another user's
  fake_process(proc, 104, "bash", 0, 1, "100");
  fake_process(proc, 105, "QVT-Morvan", 0, 1, "100");           // not the program
  fake_process(proc, 106, "QVT-Morvane", 0, 1, "");             // no memory figure: 0
  // With the largest memory figure, this entry would head the result if the caller's own pid were
  // not left out.
  fake_process(proc, static_cast<int>(me), "QVT-Morvane", 0, 1, "99999");  // this process
  proc.write("107/status", "garbage");                          // unreadable fields
  proc.write("self/status", "Name:\tQVT-Morvane\n");            // not numeric
  fs::create_directories(proc / "108");                         // vanished

  auto found = find_running_instance(proc.path().string());
  std::vector<std::pair<pid_t, long>> got;
  for (const auto& r : found) got.emplace_back(r.pid, r.memory_kb);
  // The order is by memory, largest first, not by pid: 9000, 5000, then 0 for the entry without a
  // figure.
  std::vector<std::pair<pid_t, long>> want = {{101, 9000}, {100, 5000}, {106, 0}};
  EXPECT_EQ(got, want);
}

TEST(SingleInstance, MissingProcGivesEmptyList) {
  EXPECT_TRUE(find_running_instance("/nonexistent-proc-root").empty());
}

TEST(SingleInstance, OwnChildNamedLikeTheProgramNeverCounts) {
  test::TempDir tmp;
  fs::path named = tmp / "QVT-Morvane-Auto";
  // The kernel takes a process name from the executed file, so a copy of sleep under this name
  // looks like the program in /proc.
  fs::copy_file("/bin/sleep", named);
  fs::permissions(named, fs::perms(0755));
  pid_t child = ::fork();
  // If exec fails, the child leaves through _exit and never continues into the test runner's code.
  if (child == 0) {
    ::execl(named.c_str(), "QVT-Morvane-Auto", "30", nullptr);
    ::_exit(127);
  }
  // A failed fork returns -1, and kill with -1 would signal every process the user may signal, so
  // the test must stop here.
  ASSERT_GT(child, 0);
  // Only a child that already shows the new name proves anything.
  EXPECT_TRUE(test::wait_for_exec(child, "QVT-Morvane-Auto"));
  for (const auto& r : find_running_instance()) EXPECT_NE(r.pid, child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(SingleInstance, LockPathOfTheVariant) {
  test::TempDir run;
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
    // For uid 0 the runtime folder in the environment is ignored; for the other uid below it
    // decides the path.
    EXPECT_EQ(instance_lock_path("QVT-Morvane-Min", 0), "/run/lock/QVT-Morvane-Min.lock");
    EXPECT_EQ(instance_lock_path("QVT-Morvane-Min", 4000001), (run / "QVT-Morvane-Min.lock").string());
  }
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", "relative/run");  // not a folder to trust
    // The empty path means no lock location, and try_instance_lock answers `unavailable` for it.
    EXPECT_EQ(instance_lock_path("QVT-Morvane", 4000001), "");
  }
}

// Exactly one holder at a time; flock conflicts between two opens of the file
// even within one process, which stands in for a second start here.
TEST(SingleInstance, LockHasOneHolderAndIgnoresPlantedFiles) {
  test::TempDir dir;
  const std::string path = (dir / "QVT-Morvane.lock").string();
  InstanceLock first = try_instance_lock(path);
  ASSERT_EQ(first.state, InstanceLockState::acquired) << first.error;
  // A flock lock belongs to the open file, so a descriptor inherited across exec would keep it
  // held after this process had closed its own.
  EXPECT_EQ(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(try_instance_lock(path).state, InstanceLockState::held_by_other);
  ::close(first.fd);
  // Closing the descriptor released the lock; the file itself remains, and its presence alone must
  // not count as held.
  InstanceLock again = try_instance_lock(path);
  EXPECT_EQ(again.state, InstanceLockState::acquired);
  ::close(again.fd);

  // A link planted at the name is replaced, its target untouched.
  const auto target = dir.write("target", "keep", 0644);
  fs::remove(path);
  fs::create_symlink(target, path);
  InstanceLock linked = try_instance_lock(path);
  EXPECT_EQ(linked.state, InstanceLockState::acquired) << linked.error;
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(test::TempDir::read(target), "keep");
  ::close(linked.fd);

  // Another user's file, locked by that user, decides nothing.
  if (::geteuid() == 0) {
    fs::remove(path);
    dir.write("QVT-Morvane.lock", "", 0644);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // The descriptor keeps the old file and its lock alive even when the name is given to a new
    // file.
    int foreign = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(foreign, LOCK_EX), 0);
    InstanceLock own = try_instance_lock(path);
    // `foreign` still holds its exclusive lock, so success here means that the path now names a
    // different file, as the owner check below confirms.
    EXPECT_EQ(own.state, InstanceLockState::acquired) << own.error;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ::close(own.fd);
    ::close(foreign);
  }

  // A folder at the name must give `unavailable`, which is distinct from `held_by_other`: no other
  // instance has been shown to run.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(try_instance_lock(path).state, InstanceLockState::unavailable);
  EXPECT_EQ(try_instance_lock("").state, InstanceLockState::unavailable);
}

TEST(SingleInstance, WindowActivationUsesWmctrlThenXdotool) {
  struct Case {
    int wmctrl_list_code;
    std::string wmctrl_list;
    bool with_wmctrl;
    int xdotool_code;
    bool expected;
    // Names in call order. Two wmctrl entries mean list, then activate; wmctrl followed by xdotool
    // means that the list failed or had no matching title.
    std::vector<std::string> tools_called;
  } cases[] = {
      {0, "0x0120 0 host другое окно\n0x0340 0 host QVT-Morvane V5.5.400 [Min]\n", true, 0, true,
       {"wmctrl", "wmctrl"}},
      {0, "0x0120 0 host другое окно\n", true, 0, true, {"wmctrl", "xdotool"}},
      {1, "", true, 1, false, {"wmctrl", "xdotool"}},
      {0, "", false, 0, true, {"xdotool"}},
      {0, "", false, 1, false, {"xdotool"}},
  };
  for (const auto& c : cases) {
    test::FakeTools tools;
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", tools.bin_dir().c_str(), 1);
    // Without this the tool is missing from PATH, which must lead straight to xdotool.
    if (c.with_wmctrl) tools.add("wmctrl", behaviour_single_instance(c.wmctrl_list_code, c.wmctrl_list));
    tools.add("xdotool", behaviour_single_instance(c.xdotool_code, ""));
    bool ok = activate_existing_window(60);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(ok, c.expected) << c.wmctrl_list;
    std::vector<std::string> called;
    for (const auto& call : tools.calls()) called.push_back(call.tool);
    EXPECT_EQ(called, c.tools_called) << c.wmctrl_list;
    auto calls = tools.calls();
    // In the first case the second listed window matches, so its id 0x0340 must be passed on, not
    // 0x0120 from the line before.
    if (called == std::vector<std::string>{"wmctrl", "wmctrl"}) {
      EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-l"}));
      EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-i", "-a", "0x0340"}));
    }
    if (!called.empty() && called.back() == "xdotool") {
      EXPECT_EQ(calls.back().args, (std::vector<std::string>{"search", "--name", "QVT-Morvane", "windowactivate"}));
    }
  }
}

}  // namespace
}  // namespace qvt
