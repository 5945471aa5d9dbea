// ~/.smbcredentials holds a password: it is replaced as a whole, keeps its
// owner, and a killed writer leaves no copy of the secret beside it.
#include "core/transfer/smb/download_smb_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/process/kill_loop.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st;
}

// Every entry of `home` but the credentials file itself.
std::vector<fs::path> others(const test::TempDir& home) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(home.path()))
    if (e.path().filename() != ".smbcredentials") out.push_back(e.path());
  return out;
}

TEST(SmbCredentialsFile, KilledWritesLeaveNoTemporaryBehind) {
  test::TempDir home;
  const std::string password = "pa55 word";
  const std::string content = "username=user\npassword=" + password + "\n";
  ASSERT_TRUE(write_smb_credentials_file(home.path(), "user", password));
  ASSERT_EQ(test::kill_at_random_moments([&] { write_smb_credentials_file(home.path(), "user", password); }), "");
  // A kill between naming the temporary and the rename leaves that one, 0600;
  // the next write removes it.
  const auto left = others(home);
  EXPECT_LE(left.size(), 1u);
  for (const auto& file : left) EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u) << file;
  ASSERT_TRUE(write_smb_credentials_file(home.path(), "user", password));
  EXPECT_TRUE(others(home).empty());
  EXPECT_EQ(test::TempDir::read(home / ".smbcredentials"), content);
  EXPECT_EQ(stat_of(home / ".smbcredentials").st_mode & 07777, 0600u);
}

TEST(SmbCredentialsFile, ExistingFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  test::TempDir home;
  const auto file = home.write(".smbcredentials", "username=old\npassword=old\n", 0644);
  ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(write_smb_credentials_file(home.path(), "new", "secret"));
  const struct stat st = stat_of(file);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(test::TempDir::read(file), "username=new\npassword=secret\n");
  EXPECT_TRUE(others(home).empty());
}

}  // namespace
}  // namespace qvt
