/*
 * Runs functions and shell commands in a sandbox and checks both sides: what works inside, and
 * that the host looks the same afterwards. Checks made inside a child function go through
 * ChildChecks and come back as its exit code, so the parent expects 0 and prints the child's
 * output when it gets something else. Tests that start a sandbox call QVT_REQUIRE_SANDBOX first;
 * the one that asks for the test user outside a sandbox runs without it.
 */
#include "support/machine/sandbox.h"
#include "support/files/test_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/files/temp_dir.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

// Compares the start of each line with the name and its colon, so a longer name does not match:
// for a user "ab", the line "abc:x:..." is passed over.
bool passwd_has_test_user() {
  std::ifstream in("/etc/passwd");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(TEST_USER) + ":", 0) == 0) return true;
  return false;
}

TEST(Sandbox, ChangesInsideLeaveTheHostUnchanged) {
  QVT_REQUIRE_SANDBOX();
  // These three assertions make the checks at the end meaningful: something already on the host
  // could not be told from a leak out of the sandbox.
  ASSERT_FALSE(passwd_has_test_user()) << "the host already has " << TEST_USER;
  const fs::path list = "/etc/apt/sources.list.d/x.list";
  ASSERT_FALSE(fs::exists(list));
  const fs::path home_file = "/root/.qvt-sandbox-probe";
  ASSERT_FALSE(fs::exists(home_file));

  auto r = run_in_sandbox([&] {
    ChildChecks c;
    // An ofstream does not create missing folders, so the parent has to exist before the list is
    // written.
    fs::create_directories(list.parent_path());
    std::ofstream(list) << "deb http://example.invalid/ stable main\n";
    std::ofstream(home_file) << "x";
    std::ofstream("/var/tmp/qvt-probe") << "x";
    std::string err;
    int uid = sandbox_create_test_user(&err);
    // A failure gives -1 and root would be 0, so only a positive id means that an ordinary user
    // was made.
    c.expect(uid > 0, "useradd: " + err);
    c.expect(fs::is_directory(std::string("/home/") + TEST_USER), "home folder created");
    c.expect(fs::exists(list), "list written inside");
    c.expect(::getpid() == 1, "runs as PID 1 of its own namespace");
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;

  // The same paths are looked up again, now from the host process, where nothing written by the
  // child may appear.
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(fs::exists(home_file));
  EXPECT_FALSE(fs::exists("/var/tmp/qvt-probe"));
  EXPECT_FALSE(passwd_has_test_user());
  EXPECT_FALSE(fs::exists(std::string("/home/") + TEST_USER));
  // getpwnam asks the system's user database, which can have sources other than the /etc/passwd
  // file read above.
  EXPECT_EQ(::getpwnam(TEST_USER), nullptr);
}

TEST(Sandbox, CommandsSeeOwnProcessesPrivateTmpAndSharedPaths) {
  QVT_REQUIRE_SANDBOX();
  TempDir shared;
  // The process id in the name keeps test runs going on at the same time from using one another's
  // file.
  const fs::path host_only = "/tmp/qvt-sandbox-host-only-" + std::to_string(::getpid());
  std::ofstream(host_only) << "x";

  SandboxOptions o;
  o.share = {shared.path().string()};
  o.env = {{"PROBE", "value"}};
  o.stdin_text = "from stdin";
  // A shell is fine here: the script is a test constant.
  auto r = run_in_sandbox({"/bin/sh", "-c",
                           "ls /proc | grep -c '^[0-9]' > \"$1/procs\"; "
                           "test -e \"$2\" && echo visible > \"$1/tmp\"; "
                           "cat > \"$1/stdin\"; echo \"$PROBE\"; id -un",
                           "sh", shared.path().string(), host_only.string()},
                          o);
  // The file is removed before the first assertion, because a failed ASSERT_EQ leaves the test at
  // once and would leave it behind in /tmp.
  fs::remove(host_only);
  ASSERT_EQ(r.exit_code, 0) << r.all() << r.error;
  // Only the last two commands print: the variable from the options, then the user name. The
  // others write into the shared folder, where the host reads their results.
  EXPECT_EQ(r.out, "value\nroot\n");
  // Only the shell and its children live in the new PID namespace.
  EXPECT_LE(std::stoi(TempDir::read(shared / "procs")), 5);
  // The shell creates this file only if it can see the host's file, so its absence is the proof.
  EXPECT_FALSE(fs::exists(shared / "tmp")) << "host /tmp leaked into the sandbox";
  EXPECT_EQ(TempDir::read(shared / "stdin"), "from stdin");
}

// Wherever the clone lives (under /tmp or /dev/shm too), the executables, the
// test data and the helper scripts are there inside, and cannot be changed.
TEST(Sandbox, OwnTreesAreReachableAndReadOnly) {
  QVT_REQUIRE_SANDBOX();
  auto r = run_in_sandbox([] {
    ChildChecks c;
    for (const std::string& p : {qvt::test::test_bin_dir().string() + "/QVT-Morvane-Min", qvt::test::test_data_dir().string() + "/catalog",
                                qvt::test::test_source_dir().string() + "/tests/support/peers/ftp_test_server.py"})
      c.expect(fs::exists(p), p + " is reachable");
    const std::string probe = qvt::test::test_build_dir().string() + "/qvt-sandbox-write-probe";
    // The && makes errno be read only after access has failed, and EROFS tells a read-only mount
    // from a plain lack of permission.
    c.expect(::access(qvt::test::test_build_dir().c_str(), W_OK) != 0 && errno == EROFS, "the build folder is read-only");
    c.expect(!std::ofstream(probe), "nothing is written into the build folder");
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

TEST(Sandbox, PrivateDevAndTestUserOption) {
  QVT_REQUIRE_SANDBOX();
  struct stat before{};
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  SandboxOptions o;
  o.create_test_user = true;
  // The commands are joined by &&, so exit code 0 needs all of them: the mode change, the user
  // lookup and the write to a device.
  auto r = run_in_sandbox({"/bin/sh", "-c", "chmod 0600 /dev/null && id -u qvttest && echo ok > /dev/zero"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
  struct stat after{};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  // Had the child's chmod reached the host's device, the permission bits in st_mode would now be
  // 0600.
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(Sandbox, TestUserIsRefusedOutside) {
  std::string err;
  EXPECT_EQ(sandbox_create_test_user(&err), -1);
  EXPECT_NE(err.find("only inside"), std::string::npos);
  EXPECT_FALSE(passwd_has_test_user());
}

TEST(Sandbox, ExitCodesAndSetupFailuresAreReported) {
  QVT_REQUIRE_SANDBOX();
  // A code of 7 cannot be mistaken for success or for the common failure code 1, so it shows that
  // the function's own result comes through.
  auto r = run_in_sandbox([] { return 7; });
  EXPECT_EQ(r.exit_code, 7);
  SandboxOptions o;
  o.share = {"/nonexistent/qvt/path"};
  // The function itself returns 0, so a nonzero code here can only come from the setup, and the
  // error has to name the path that could not be shared.
  r = run_in_sandbox([] { return 0; }, o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.error.find("/nonexistent/qvt/path"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace qvt::test
