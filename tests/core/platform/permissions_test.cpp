/*
 * Checks how files are handed over to the real user: which area a path falls in, what mode a file
 * gets, and what a pass over a tree touches. The first tests call the two rules directly. The
 * fixture then changes modes in temporary folders with the running account as owner, so it works
 * without root. The last group also changes owners in the system's own folders, so it needs root
 * and runs in a sandbox, where SUDO_USER decides who the real user is. Much of the checking is of
 * what must stay unchanged: link targets, system folders and the area roots.
 */
#include "core/platform/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TempDir;

// lstat gives a link's own mode, not that of its target. An unreadable path gives a value above
// 07777, which can equal no expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

TEST(Permissions, AreasAreComparedByComponent) {
  // Only the home and the start folder are set here; the areas /tmp and /var/tmp in the results
  // come from the defaults of the struct.
  PermissionAreas a;
  a.home = "/home/ivan";
  a.start_dir = "/home/ivan/Astra";
  struct Case {
    const char* path;
    std::optional<std::string> root;
  };
  // Comparing by component keeps "/home/ivan2/x" and "/tmpx/y" out, although their text begins
  // with an area's path. The home and the two temporary folders do not count as lying inside
  // themselves.
  const Case cases[] = {
      {"/home/ivan/x", "/home/ivan"},
      {"/home/ivan/Astra/Kelmora", "/home/ivan"},  // the first area wins
      {"/home/ivan", std::nullopt},
      {"/home/ivan2/x", std::nullopt},
      {"/tmp", std::nullopt},
      {"/tmp/x", "/tmp"},
      {"/tmpx/y", std::nullopt},
      {"/var/tmp/x/y", "/var/tmp"},
      {"/var/tmp", std::nullopt},
      {"/var/cache/x", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_permission_area(c.path, a), c.root) << c.path;

  a.home = "/home/ivan";
  a.start_dir = "/opt/qvt";
  EXPECT_EQ(find_permission_area("/opt/qvt", a), "/opt/qvt");  // the start directory itself counts
  EXPECT_EQ(find_permission_area("/opt/qvt/Log", a), "/opt/qvt");
  EXPECT_EQ(find_permission_area("/opt/qvtx", a), std::nullopt);
  // An empty home means that there is no home area, not a prefix that every path matches.
  a.home.clear();
  EXPECT_EQ(find_permission_area("/home/ivan/x", a), std::nullopt);
  // A program started from "/" does not make the whole system its folder.
  a.start_dir = "/";
  EXPECT_EQ(find_permission_area("/etc/passwd", a), std::nullopt);
  EXPECT_EQ(find_permission_area("/", a), std::nullopt);
}

TEST(Permissions, HandedOverFileModes) {
  struct Case {
    const char* name;
    unsigned mode;
    unsigned expected;
  };
  // An ordinary file gains the bits of 0644 and loses the special ones: 0700 becomes 0744, and
  // 04711 becomes 0711 | 0644 = 0755. The program's own executables get 0755 whatever they had.
  // Their names must match in full, so "QVT-Morvane.bak" is treated as an ordinary file.
  const Case cases[] = {
      {"file", 0600, 0644},         {"file", 0700, 0744},       {"file", 0755, 0755},
      {"file", 0000, 0644},         {"file", 04711, 0755},      {"QVT-Morvane", 0600, 0755},
      {"QVT-Morvane-Min", 0600, 0755}, {"QVT-Morvane-Auto", 0644, 0755}, {"QVT-Morvane.bak", 0600, 0644},
      {"QVT-MorvaneX", 0600, 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(handed_over_file_mode(c.name, c.mode), c.expected) << c.name;
}

// With the running account as owner: modes change, links are never followed.
class PermissionsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new owner is the account already running the test, so no file really changes hands and
    // root is not needed. The lookup has to succeed, since its result is used unchecked.
    owner_ = *lookup_account(::geteuid());
    // Moving the tmp area to area_ and dropping the var_tmp area leaves outside_ in neither, even
    // when the temporary folders themselves are created under /tmp.
    areas_.tmp = area_.path().string();
    areas_.var_tmp.clear();
  }
  AccountInfo owner_;
  PermissionAreas areas_;
  TempDir area_;     // stands for /tmp
  TempDir outside_;  // outside every area
};

TEST_F(PermissionsTree, FileAndFolderModes) {
  auto file = area_.write("a/b/file", "x", 0600);
  auto exe = area_.write("a/b/QVT-Morvane-Min", "x", 0600);
  auto script = area_.write("a/b/run.sh", "x", 0700);
  fix_permissions_for(file.string(), false, owner_, areas_);
  fix_permissions_for(exe.string(), false, owner_, areas_);
  fix_permissions_for(script.string(), false, owner_, areas_);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(exe), 0755u);
  EXPECT_EQ(mode_of(script), 0744u);

  fs::permissions(area_ / "a/b", fs::perms(0700));
  fix_permissions_for((area_ / "a/b").string(), false, owner_, areas_);
  // A folder needs its execute bits to be entered, so it gets 0755 where a plain file would get
  // 0644.
  EXPECT_EQ(mode_of(area_ / "a/b"), 0755u);
}

TEST_F(PermissionsTree, NothingOutsideTheAreasOrForLinksOrMissingPaths) {
  auto far = outside_.write("file", "x", 0600);
  fix_permissions_for(far.string(), false, owner_, areas_);
  EXPECT_EQ(mode_of(far), 0600u);

  fs::create_symlink(far, area_ / "link");
  // The recursive flag is on, so a tree pass that starts at a link is covered too; a change
  // through the link would turn 0600 into 0644.
  fix_permissions_for((area_ / "link").string(), true, owner_, areas_);
  EXPECT_EQ(mode_of(far), 0600u);

  // A link among the parents must not carry the change out of the area.
  fs::create_directory_symlink(outside_.path(), area_ / "escape");
  // As text this path lies inside the area, but the file it reaches is in outside_. Comparing the
  // text alone would let the change through.
  fix_permissions_for((area_ / "escape/file").string(), false, owner_, areas_);
  EXPECT_EQ(mode_of(far), 0600u);

  // A path that does not exist is passed over without an exception, and nothing is created at it.
  fix_permissions_for((area_ / "missing").string(), true, owner_, areas_);
  EXPECT_FALSE(fs::exists(area_ / "missing"));
  // The area root itself is not in the area.
  fs::permissions(area_.path(), fs::perms(0700));
  fix_permissions_for(area_.path().string(), false, owner_, areas_);
  EXPECT_EQ(mode_of(area_.path()), 0700u);
}

TEST_F(PermissionsTree, RecursiveWalkSkipsLinks) {
  auto decoy_file = outside_.write("decoy/file", "x", 0600);
  // The decoys start with modes the pass would widen, 0700 to 0755 and 0600 to 0644, so following
  // either link would show.
  fs::permissions(outside_ / "decoy", fs::perms(0700));
  auto inner = area_.write("prefix/drive_c/windows/a.dll", "x", 0600);
  area_.write("prefix/drive_c/QVT-Morvane", "x", 0600);
  fs::create_directories(area_ / "prefix/dosdevices");
  fs::create_directory_symlink(outside_ / "decoy", area_ / "prefix/dosdevices/z:");
  fs::create_symlink(decoy_file, area_ / "prefix/dosdevices/f");
  fs::permissions(area_ / "prefix/drive_c", fs::perms(0700));
  ::mkfifo((area_ / "prefix/fifo").c_str(), 0600);

  fix_permissions_for((area_ / "prefix").string(), true, owner_, areas_);
  EXPECT_EQ(mode_of(inner), 0644u);
  EXPECT_EQ(mode_of(area_ / "prefix/drive_c"), 0755u);
  EXPECT_EQ(mode_of(area_ / "prefix/drive_c/QVT-Morvane"), 0755u);
  EXPECT_EQ(mode_of(outside_ / "decoy"), 0700u);
  EXPECT_EQ(mode_of(decoy_file), 0600u);
  // A FIFO is neither a regular file nor a folder, so the walk leaves it alone. Opening one can
  // block until the other end is opened, which would hang the pass.
  EXPECT_EQ(mode_of(area_ / "prefix/fifo"), 0600u);

  // Without recursive only the folder itself changes.
  fs::permissions(area_ / "prefix/drive_c", fs::perms(0700));
  // Both folders start at 0700, so what differs afterwards comes from the one call below.
  fs::permissions(area_ / "prefix", fs::perms(0700));
  fix_permissions_for((area_ / "prefix").string(), false, owner_, areas_);
  EXPECT_EQ(mode_of(area_ / "prefix"), 0755u);
  EXPECT_EQ(mode_of(area_ / "prefix/drive_c"), 0700u);
}

// --- As root with a real user, inside the sandbox -------------------------

struct StatResult {
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
  // Comparing owner, group and mode together lets one check say that nothing about a path has
  // changed.
  bool operator==(const StatResult&) const = default;
};

// Looks at a link itself, not at its target. If lstat fails, the zeroed struct comes back as owner
// 0, group 0 and mode 0, so for a missing path the owner alone would look like root's; comparing
// the mode as well tells the two apart.
StatResult stat_of(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// Folders created on the way belong to the account that runs this, so under root they are root's,
// and the tests of parent folders build on that. The mode is set afterwards because the umask
// limits what creation gives; the stream is a temporary, already closed by then.
void write_file(const std::string& p, unsigned mode) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// SUDO_USER names the account that files are handed to, so that account has to exist in the
// sandbox as well.
test::SandboxOptions real_user_sandbox() {
  test::SandboxOptions o;
  o.create_test_user = true;
  o.env = {{"SUDO_USER", test::TEST_USER}};
  return o;
}

TEST(PermissionsSystem, HandsFilesUnderVarTmpToTheRealUser) {
  // The body writes under /etc and runs a recursive pass over it, so it must not run on the
  // machine itself.
  QVT_REQUIRE_SANDBOX();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = test::run_in_sandbox(
      [] {
        // The sandboxed body reports through its exit code: c collects the failed checks, and the
        // test outside expects 0.
        ChildChecks c;
        auto user = lookup_account(test::TEST_USER);
        if (!c.expect(user.has_value(), "test user exists")) return c.exit_code();
        // The state of system folders depends on the machine, so it is recorded before the calls
        // and compared later instead of being written as fixed numbers.
        auto var_tmp_before = stat_of("/var/tmp");
        write_file("/var/tmp/x/y/file", 0600);
        write_file("/var/tmp/x/y/QVT-Morvane-Min", 0600);
        write_file("/etc/qvt-probe", 0600);
        auto etc_before = stat_of("/etc");
        auto passwd_before = stat_of("/etc/passwd");

        fix_permissions("/var/tmp/x/y/file");
        fix_permissions("/var/tmp/x/y/QVT-Morvane-Min");
        fix_permissions("/etc/qvt-probe");
        fix_permissions("/etc/passwd");
        fix_permissions("/etc", true);

        auto f = stat_of("/var/tmp/x/y/file");
        c.expect(f.uid == user->uid && f.gid == user->gid, "file owned by the user");
        c.expect(f.mode == 0644, "file mode 0644, got " + std::to_string(f.mode));
        c.expect(stat_of("/var/tmp/x/y/QVT-Morvane-Min").mode == 0755, "program executable 0755");
        // Only files were passed in, yet the folders above them change owner too, up to the area
        // root, which is left out.
        c.expect(stat_of("/var/tmp/x/y").uid == user->uid, "parent y handed over");
        c.expect(stat_of("/var/tmp/x").uid == user->uid, "parent x handed over");
        c.expect(stat_of("/var/tmp") == var_tmp_before, "/var/tmp keeps owner and mode");
        // Had /etc counted as an area, the owner or the mode 0600 would have changed here.
        c.expect(stat_of("/etc/qvt-probe") == StatResult{0, 0, 0600}, "file under /etc unchanged");
        c.expect(stat_of("/etc/passwd") == passwd_before, "/etc/passwd unchanged");
        c.expect(stat_of("/etc") == etc_before, "/etc unchanged");
        return c.exit_code();
      },
      real_user_sandbox());
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

TEST(PermissionsSystem, ParentClimbStopsAtAFolderTheUserOwnsAndNeverTouchesTheHome) {
  QVT_REQUIRE_SANDBOX();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = test::run_in_sandbox(
      [] {
        ChildChecks c;
        auto user = lookup_account(test::TEST_USER);
        if (!c.expect(user.has_value(), "test user exists")) return c.exit_code();
        const std::string home = user->home;
        ::chmod(home.c_str(), 0750);
        // The home was just set to 0750, which is not the 0755 a handed-over folder gets, so
        // touching it would show in the mode as well as in the owner.
        auto home_before = stat_of(home);
        write_file(home + "/a/b/c/file", 0600);  // a, b, c owned by root
        ::chown((home + "/a").c_str(), user->uid, user->gid);
        ::chown((home + "/a/b").c_str(), 0, 0);
        // At this point c and b belong to root and a to the user. The climb from the file changes
        // c, then b, and ends on reaching a.
        fix_permissions(home + "/a/b/c/file");
        c.expect(stat_of(home + "/a/b/c").uid == user->uid, "c handed over");
        c.expect(stat_of(home + "/a/b").uid == user->uid, "b handed over");
        c.expect(stat_of(home) == home_before, "home keeps owner and mode");

        // All parents root-owned: the climb stops just below the home.
        write_file(home + "/p/q/file", 0600);
        ::chown((home + "/p").c_str(), 0, 0);
        fix_permissions(home + "/p/q/file");
        c.expect(stat_of(home + "/p").uid == user->uid, "p handed over");
        c.expect(stat_of(home) == home_before, "home still unchanged");

        // Another account's home lies in no area.
        write_file("/root/qvt-file", 0600);
        fix_permissions("/root/qvt-file");
        c.expect(stat_of("/root/qvt-file") == StatResult{0, 0, 0600}, "/root file unchanged");
        return c.exit_code();
      },
      real_user_sandbox());
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

TEST(PermissionsSystem, RecursivePassLeavesLinkTargetsAlone) {
  QVT_REQUIRE_SANDBOX();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = test::run_in_sandbox(
      [] {
        ChildChecks c;
        auto user = lookup_account(test::TEST_USER);
        if (!c.expect(user.has_value(), "test user exists")) return c.exit_code();
        // First against a decoy inside the sandbox: if links were followed,
        // stop before a pass over a link to "/" could walk the machine.
        write_file("/var/tmp/decoy/file", 0600);
        fs::create_directories("/var/tmp/first/dosdevices");
        fs::create_directory_symlink("/var/tmp/decoy", "/var/tmp/first/dosdevices/z:");
        fix_permissions("/var/tmp/first", true);
        // The folder and the file are checked separately, since following the link could change
        // the folder alone or go on into it.
        if (!c.expect(stat_of("/var/tmp/decoy") .uid == 0 && stat_of("/var/tmp/decoy/file") == StatResult{0, 0, 0600},
                      "decoy behind a link unchanged"))
          return c.exit_code();

        auto root_before = stat_of("/");
        auto null_before = stat_of("/dev/null");
        write_file("/var/tmp/prefix/drive_c/file", 0600);
        fs::create_directories("/var/tmp/prefix/dosdevices");
        fs::create_directory_symlink("/", "/var/tmp/prefix/dosdevices/z:");
        fs::create_symlink("/dev/null", "/var/tmp/prefix/dosdevices/null");
        fix_permissions("/var/tmp/prefix", true);
        c.expect(stat_of("/") == root_before, "/ unchanged");
        c.expect(stat_of("/dev/null") == null_before, "/dev/null unchanged");
        // Shows that the pass really ran; without this, the unchanged link targets could also mean
        // that the call did nothing.
        c.expect(stat_of("/var/tmp/prefix/drive_c/file").uid == user->uid, "files in the tree handed over");
        c.expect(stat_of("/var/tmp/prefix/drive_c/file").mode == 0644, "file mode 0644");
        c.expect(stat_of("/var/tmp/prefix/dosdevices").uid == user->uid, "folders in the tree handed over");
        // Top-level links are not followed either.
        fix_permissions("/var/tmp/prefix/dosdevices/z:", true);
        // The link itself is the argument here, so the check at the start of a call is tested and
        // not the one made during the walk.
        fix_permissions("/var/tmp/prefix/dosdevices/null");
        c.expect(stat_of("/") == root_before, "/ unchanged after a direct call on the link");
        c.expect(stat_of("/dev/null") == null_before, "/dev/null unchanged after a direct call");
        return c.exit_code();
      },
      real_user_sandbox());
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

TEST(PermissionsSystem, NoRealUserChangesNothing) {
  QVT_REQUIRE_SANDBOX();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Three ways to have no real user: SUDO_USER is unset, names root itself, or names an account
  // that does not exist.
  for (std::optional<std::string> sudo_user :
       {std::optional<std::string>{}, std::optional<std::string>{"root"}, std::optional<std::string>{"no-such-user-qvt"}}) {
    test::SandboxOptions o;
    o.create_test_user = true;
    // Leaving the variable out of env would not be enough: tests started through sudo already
    // carry a SUDO_USER, so it is removed explicitly.
    if (sudo_user) o.env = {{"SUDO_USER", *sudo_user}};
    else o.unset_env = {"SUDO_USER"};
    auto r = test::run_in_sandbox(
        [] {
          ChildChecks c;
          // Both files lie in areas where a real user would receive them, so only the lack of such
          // a user can keep them unchanged.
          write_file("/var/tmp/x/y/file", 0600);
          write_file("/tmp/t/file", 0600);
          fix_permissions("/var/tmp/x/y/file");
          fix_permissions("/var/tmp/x", true);
          fix_permissions("/tmp/t/file");
          c.expect(stat_of("/var/tmp/x/y/file") == StatResult{0, 0, 0600}, "file unchanged, not even its mode");
          c.expect(stat_of("/var/tmp/x").uid == 0, "folder unchanged");
          c.expect(stat_of("/tmp/t/file") == StatResult{0, 0, 0600}, "/tmp file unchanged");
          return c.exit_code();
        },
        o);
    EXPECT_EQ(r.exit_code, 0) << sudo_user.value_or("<unset>") << ": " << r.all() << r.error;
  }
}

}  // namespace
}  // namespace qvt
