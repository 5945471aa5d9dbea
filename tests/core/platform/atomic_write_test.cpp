/*
 * Exercises replacing a file through a temporary beside it and a rename, with the temporary made
 * either unnamed or under a name. Many tests run once for each way and then look at content, mode,
 * owner and what else is left in the folder. The later tests are about cleanup: which names count
 * as temporaries of a target, which of those the next write removes, and what remains after
 * writers are killed.
 */
#include "core/platform/atomic_write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/process/kill_loop.h"
#include "core/text/strings.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Counts the leftovers of writes to this one target; temporaries of other files in the same folder
// do not match and add nothing.
int temporaries_of(const fs::path& target) {
  int n = 0;
  for (const auto& name : entries(target.parent_path()))
    n += is_atomic_write_temporary(name, target.filename().string());
  return n;
}

// One way of making the temporary: the flag goes into allow_unnamed_temporary and the name labels
// failures.
struct Mode {
  const char* name;
  bool unnamed;
};
const Mode MODES[] = {{"unnamed temporary", true}, {"named temporary", false}};

TEST(AtomicWrite, ReplacesWithExactModeTimesAndNoDebris) {
  for (const auto& m : MODES) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const auto elsewhere = dir.write("elsewhere", "untouched", 0644);
    const auto target = dir / ".secret";
    fs::create_symlink(elsewhere, target);
    // With umask 0077 a file merely created with 0644 would end up as 0600, so the mode check
    // below shows that the mode is set explicitly. The umask belongs to the whole process, so it
    // is put back before an ASSERT can leave the test.
    const mode_t old_umask = ::umask(0077);
    AtomicWriteOptions o;
    o.allow_unnamed_temporary = m.unnamed;
    o.mode = 0644;  // wider than the umask: the exact mode still applies
    // Entry 0 is the access time and entry 1 the modification time. The seconds are equal, so only
    // the 5 nanoseconds show that the two were not swapped.
    o.times = std::array<struct timespec, 2>{{{1000000000, 0}, {1000000000, 5}}};
    std::string error;
    const bool ok = write_file_atomic(target, "new content", o, &error);
    ::umask(old_umask);
    ASSERT_TRUE(ok) << error;
    // The link is replaced, its target untouched.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(TempDir::read(elsewhere), "untouched");
    EXPECT_EQ(TempDir::read(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    // Comparing the whole listing also catches debris under a name that the temporary pattern
    // would not recognise.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"elsewhere", ".secret"}));
  }
}

TEST(AtomicWrite, OwnerIsSetBeforeTheFileHasAName) {
  if (::geteuid() != 0) GTEST_SKIP() << "смена владельца требует root";
  for (const auto& m : MODES) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    AtomicWriteOptions o;
    o.allow_unnamed_temporary = m.unnamed;
    o.owner_uid = 65534;
    o.owner_gid = 65534;
    // No mode is set in the options, so the 0600 expected below is the default one.
    ASSERT_TRUE(write_file_atomic(dir / "f", "x", o));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Rewriting a file that is not ours to re-own: an existing regular file keeps
// its owner and mode, a new one gets the given ones, a link is replaced.
TEST(AtomicWrite, KeepsExistingOwnerAndModeOrGivesThem) {
  const bool root = ::geteuid() == 0;
  for (const auto& m : MODES) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    AtomicWriteOptions o;
    o.allow_unnamed_temporary = m.unnamed;
    // With both keep flags on, 0644 applies only where no regular file stands at the name: "old"
    // stays 02640, while "fresh" and the replaced link get 0644.
    o.keep_existing_owner = o.keep_existing_mode = true;
    o.mode = 0644;
    dir.write("old", "old");
    ::chmod((dir / "old").c_str(), 02640);
    if (root) ASSERT_EQ(::chown((dir / "old").c_str(), 65534, 65534), 0);
    fs::create_symlink(dir / "old", dir / "link");
    ASSERT_TRUE(write_file_atomic(dir / "old", "new", o));
    ASSERT_TRUE(write_file_atomic(dir / "fresh", "new", o));
    ASSERT_TRUE(write_file_atomic(dir / "link", "via link", o));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "old").c_str(), &st), 0);
    // The setgid bit has to survive as well; carrying over only the lower nine bits would give
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    // Without root the file was never given to another account, so there is no foreign owner to
    // keep.
    if (root) EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(TempDir::read(dir / "old"), "new");
    ASSERT_EQ(::lstat((dir / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // lstat looks at the name itself. If the link were still there, stat would follow it to "old"
    // and report a regular file anyway.
    ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A write that went through the link would have left "via link" here.
    EXPECT_EQ(TempDir::read(dir / "old"), "new");
  }
}

TEST(AtomicWrite, FailureLeavesTargetAndSaysWhy) {
  TempDir dir;
  std::string error;
  // The parent folder does not exist, so the write fails on opening that folder, before it can
  // create a temporary.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "f", "x", {}, &error));
  EXPECT_NE(error.find("открытие каталога"), std::string::npos) << error;
  // A folder at the target's name cannot be replaced by a file.
  fs::create_directory(dir / "taken");
  for (const auto& m : MODES) {
    AtomicWriteOptions o;
    o.allow_unnamed_temporary = m.unnamed;
    // Cleared so that the text of the previous round cannot satisfy the search below.
    error.clear();
    EXPECT_FALSE(write_file_atomic(dir / "taken", "x", o, &error)) << m.name;
    EXPECT_NE(error.find("переименование"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    // The rename is the last step, so a temporary already exists when it fails, and this error
    // path has to remove it.
    EXPECT_EQ(temporaries_of(dir / "taken"), 0) << m.name;
  }
}

// A streamed writer: what it writes in pieces becomes the file; its failure
// half-way leaves the old file and no temporary.
TEST(AtomicWrite, StreamedContentOrItsFailureKeepsTheOldFile) {
  TempDir dir;
  const fs::path target = dir / "archive.tar.gz";
  dir.write("archive.tar.gz", "old");
  for (const auto& m : MODES) {
    AtomicWriteOptions o;
    o.allow_unnamed_temporary = m.unnamed;
    std::string error;
    // The writer gets an open descriptor and a string for its reason. Returning false abandons the
    // write, and the reason must show up in the error the caller receives.
    auto half_then_fail = [](int fd, std::string& why) {
      EXPECT_TRUE(write_all(fd, "half"));
      why = "обрыв";
      return false;
    };
    EXPECT_FALSE(write_file_atomic_with(target, half_then_fail, o, &error)) << m.name;
    EXPECT_NE(error.find("обрыв"), std::string::npos) << error;
    EXPECT_EQ(TempDir::read(target), "old") << m.name;
    EXPECT_EQ(temporaries_of(target), 0) << m.name;
    // The && passes a failed first piece on as the writer's own failure and skips the second
    // piece.
    auto pieces = [](int fd, std::string&) { return write_all(fd, "new ") && write_all(fd, "content"); };
    EXPECT_TRUE(write_file_atomic_with(target, pieces, o, &error)) << error;
    EXPECT_EQ(TempDir::read(target), "new content") << m.name;
    // Both rounds share one folder, so the old content is put back for the failing half of the
    // next round.
    dir.write("archive.tar.gz", "old");
  }
}

TEST(AtomicWrite, TemporaryNamePattern) {
  // A match is a dot, the target's name, ".tmp-" and exactly six letters or digits. For "f.json"
  // the ending "Ab3xZ9" fits, while "Ab3x-9" has the right length but contains a dash.
  struct Case { const char* name; bool matches; };
  const Case cases[] = {
      {".f.json.tmp-Ab3xZ9", true},
      {".f.json.tmp-Ab3xZ", false},    // too short
      {".f.json.tmp-Ab3xZ99", false},  // too long
      {".f.json.tmp-Ab3x-9", false},
      {".f.json.bak.tmp-Ab3xZ9", false},  // the backup's own pattern
      {"f.json.tmp-Ab3xZ9", false},
      {".f.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_atomic_write_temporary(c.name, "f.json"), c.matches) << c.name;
}

// Debris goes only if its name matches the target, it is a regular file, it belongs to the writer
// and nobody holds its lock. stale1 and STALE2 meet all of this. The others each break one
// condition: busy00 is locked, other0 and other1 belong to other targets, link00 and fifo00 are
// not regular files, and nobody has another owner.
TEST(AtomicWrite, NextWriteRemovesOnlyStaleTemporariesOfItsOwn) {
  TempDir dir;
  const auto target = dir / "f.json";
  dir.write(".f.json.tmp-stale1", "debris", 0600);
  dir.write(".f.json.tmp-STALE2", "debris", 0600);
  const auto busy = dir.write(".f.json.tmp-busy00", "in progress", 0600);
  dir.write(".f.json.bak.tmp-other0", "other target", 0600);
  dir.write(".g.json.tmp-other1", "other target", 0600);
  fs::create_symlink(dir / "elsewhere", dir / ".f.json.tmp-link00");
  ::mkfifo((dir / ".f.json.tmp-fifo00").c_str(), 0600);
  bool chowned = false;
  if (::geteuid() == 0) {
    const auto foreign = dir.write(".f.json.tmp-nobody", "another user's", 0600);
    chowned = ::chown(foreign.c_str(), 65534, 65534) == 0;
  }
  // A writer that is still alive holds its lock.
  int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file, not to the process, so it also holds against a second
  // open made by this same test. Closing the descriptor releases it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(target, "{}"));
  ::close(held);
  std::set<std::string> expected{"f.json", ".f.json.tmp-busy00", ".f.json.bak.tmp-other0", ".g.json.tmp-other1",
                                 ".f.json.tmp-link00", ".f.json.tmp-fifo00"};
  // Had the chown failed, the file would still be our own and would be removed like the other
  // stale ones, so it is expected only when the chown worked.
  if (chowned) expected.insert(".f.json.tmp-nobody");
  EXPECT_EQ(entries(dir.path()), expected);

  // Its writer gone, the next write takes that one too.
  EXPECT_EQ(remove_stale_temporaries(target, ::geteuid()), 1);
}

// Kills writers at random moments: the target is always one whole version,
// and at most one temporary is left, which the next write removes.
TEST(AtomicWrite, KilledWritersLeaveWholeFileAndNoDebris) {
  for (const auto& m : MODES) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const auto target = dir / ".smbcredentials";
    // One version is a short text and the other 20000 bytes of x, so a cut-off or mixed file
    // equals neither.
    const std::string versions[] = {"username=a\npassword=first\n", std::string(20000, 'x')};
    AtomicWriteOptions o;
    o.allow_unnamed_temporary = m.unnamed;
    // The target exists before the first kill; otherwise a writer killed early would leave no
    // file, and the read would count as torn.
    ASSERT_TRUE(write_file_atomic(target, versions[0], o));
    int flip = 0;
    int torn = 0;
    test::KillLoopOptions loop;
    loop.rounds = 100;  // per way of writing
    const std::string failure = test::kill_at_random_moments(
        [&] {
          // XOR with 1 makes repeated calls alternate between 1 and 0, so a write replaces one
          // version with the other rather than with itself.
          flip ^= 1;
          write_file_atomic(target, versions[flip], o);
        },
        loop, [&](int) {
          const std::string now = TempDir::read(target);
          torn += now != versions[0] && now != versions[1];
        });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(torn, 0);
    // One is allowed because a killed writer cannot clean up after itself. Two would mean that a
    // later write had passed over earlier debris.
    EXPECT_LE(temporaries_of(target), 1);
    ASSERT_TRUE(write_file_atomic(target, versions[0], o));
    EXPECT_EQ(temporaries_of(target), 0);
  }
}

}  // namespace
}  // namespace qvt
