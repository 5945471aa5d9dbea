/*
 * Runs swap_in_executable on real files in temporary folders: a plain swap, a swap with one step
 * made to fail, and swaps killed at random moments. FailingOps turns a single named file operation
 * into EIO, so each failure can be produced on a healthy disk. Afterwards the tests compare the
 * target's content and look for files left beside it, because a swap has to end with one whole
 * executable and no .qvt_up_old. Owner checks apply only when the tests run as root.
 */
#include "updater/binary_swap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/process/kill_loop.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The inner block closes the stream before chmod, so the content is on file when the mode is set.
// The explicit chmod also gives the exact mode whatever the umask is.
void write_swap_bytes(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted to compare with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Fails the named step with EIO; every other step is the system's.
class FailingOps : public SwapFileOps {
 public:
  // The step must match one of the strings tested below; another name would make nothing fail.
  // Each override returns the error number itself and leaves errno alone.
  explicit FailingOps(std::string step) : step_(std::move(step)) {}
  int open_read(const fs::path& p, int& fd) override { return step_ == "open" ? EIO : SwapFileOps::open_read(p, fd); }
  int fchown(int fd, uid_t u, gid_t g) override { return step_ == "fchown" ? EIO : SwapFileOps::fchown(fd, u, g); }
  int fchmod(int fd, mode_t m) override { return step_ == "fchmod" ? EIO : SwapFileOps::fchmod(fd, m); }
  int fsync(int fd) override { return step_ == "fsync" ? EIO : SwapFileOps::fsync(fd); }
  int link(const fs::path& a, const fs::path& b) override { return step_ == "link" ? EIO : SwapFileOps::link(a, b); }
  int rename(const fs::path& a, const fs::path& b) override {
    return step_ == "rename" ? EIO : SwapFileOps::rename(a, b);
  }
  int fsync_dir(const fs::path& d) override { return step_ == "fsync_dir" ? EIO : SwapFileOps::fsync_dir(d); }

 private:
  std::string step_;
};

TEST(BinarySwap, ReplacesWithOwnerAndModeAndLeavesNothingBeside) {
  TempDir dir;
  const fs::path target = dir.path() / "QVT-Morvane";
  const fs::path temp = dir.path() / "QVT-Morvane-1-8.tmp.full";
  // The old file has 0700 and the new one 0600, yet 0755 is expected below, so the mode can't
  // simply be carried over from either.
  write_swap_bytes(target, "old executable", 0700);
  write_swap_bytes(dir.path() / "QVT-Morvane.qvt_up_old", "stale from an interrupted run");
  write_swap_bytes(temp, "new executable", 0600);
  const bool root = ::geteuid() == 0;
  // Only root may give a file away. Owner and group differ, so mixing up the two would show.
  if (root) ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);

  std::string error;
  ASSERT_TRUE(swap_in_executable(temp, target, &error)) << error;
  EXPECT_EQ(TempDir::read(target), "new executable");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"QVT-Morvane"});

  // No installed file yet: the name is simply made.
  const fs::path fresh = dir.path() / "QVT-Morvane-Min";
  // The first swap used up the temp file, as the name list above shows, so it is written again.
  write_swap_bytes(temp, "min executable");
  ASSERT_TRUE(swap_in_executable(temp, fresh, &error)) << error;
  EXPECT_EQ(TempDir::read(fresh), "min executable");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"QVT-Morvane", "QVT-Morvane-Min"}));
}

TEST(BinarySwap, AFailedStepLeavesTheOldExecutable) {
  const bool root = ::geteuid() == 0;
  for (const char* step : {"open", "fchown", "fchmod", "fsync", "link", "rename", "fsync_dir"}) {
    if (std::string(step) == "fchown" && !root) continue;  // only a root swap changes the owner
    SCOPED_TRACE(step);
    TempDir dir;
    const fs::path target = dir.path() / "QVT-Morvane";
    const fs::path temp = dir.path() / "QVT-Morvane.tmp.full";
    write_swap_bytes(target, "old executable", 0755);
    write_swap_bytes(temp, "new executable");
    // Gives the target an owner other than the temp file's, so that the fchown step has a change
    // to make.
    if (root) ASSERT_EQ(::chown(target.c_str(), 4242, 4242), 0);
    FailingOps ops(step);
    std::string error;
    EXPECT_FALSE(swap_in_executable(temp, target, &error, ops));
    // The system's text for EIO shows that the injected failure stopped the swap, not some other
    // error.
    EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
    EXPECT_EQ(TempDir::read(target), "old executable");
    EXPECT_FALSE(fs::exists(dir.path() / "QVT-Morvane.qvt_up_old"));
  }
}

// SIGKILL at random moments of repeated swaps: the installed name always holds
// one whole executable, never a partial file and never nothing.
TEST(BinarySwap, KillAtAnyMomentLeavesACompleteExecutable) {
  TempDir dir;
  const fs::path target = dir.path() / "QVT-Morvane";
  // The two contents differ in letter and length, so a cut or mixed file equals neither of them.
  const std::string a(200 * 1024, 'a'), b(300 * 1024, 'b');
  write_swap_bytes(target, a, 0755);
  int turn = 0;
  auto work = [&] {
    // Turn 1 installs b over the initial a, turn 2 installs a over b, so consecutive turns always
    // change the content.
    const std::string& next = (++turn % 2) ? b : a;
    // The process id keeps the temp file of a killed process apart from that of a later one.
    const fs::path temp = dir.path() / ("QVT-Morvane-1-8.tmp." + std::to_string(::getpid()));
    write_swap_bytes(temp, next);
    std::string error;
    if (!swap_in_executable(temp, target, &error)) _exit(3);
  };
  int bad_rounds = 0;
  const std::string failure = test::kill_at_random_moments(
      work, {.rounds = 50, .max_pause = std::chrono::microseconds(5000)}, [&](int) {
        const std::string now = TempDir::read(target);
        if (now != a && now != b) ++bad_rounds;
      });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(bad_rounds, 0);
  // What a killed swap leaves beside it goes with the next one.
  write_swap_bytes(dir.path() / "QVT-Morvane.tmp.last", a);
  ASSERT_TRUE(swap_in_executable(dir.path() / "QVT-Morvane.tmp.last", target));
  EXPECT_FALSE(fs::exists(dir.path() / "QVT-Morvane.qvt_up_old"));
}

}  // namespace
}  // namespace qvt
