// Root's writes into the user's home: a folder whose real path leaves the
// home is refused (a planted link never carries the write out), a link at
// the file itself is replaced, and a copy keeps mode and times. Runs as root
// without SUDO_USER and with HOME at a test folder, so "the user's home" is
// that folder.
#include "core/platform/user_home_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class UserHomeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the home rule binds root only";
    env_.set("HOME", home_.path().string()).set("SUDO_USER", std::nullopt);
    canary_ = outside_.write("canary/file", "keep");
  }
  TempDir home_;
  TempDir outside_;
  test::ScopedEnv env_;
  fs::path canary_;
};

TEST_F(UserHomeFile, FolderOutsideTheHomeIsRefused) {
  fs::create_symlink(outside_ / "canary", home_ / "Desktop");
  fs::create_directories(home_ / "real");
  fs::create_symlink(home_ / "real", home_ / "inner");
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {(home_ / "Desktop/file").string(), false},    // link out of the home
      {(home_ / "Desktop/new.desktop").string(), false},
      {(home_ / "inner/file").string(), true},       // link that stays inside
      {(home_ / "start.sh").string(), true},         // the home itself
      {(outside_ / "canary/file").string(), false},  // plainly outside
  };
  for (const auto& k : cases) {
    std::string error;
    EXPECT_EQ(write_user_home_file(k.path, "new", 0755, &error), k.ok) << k.path << ": " << error;
    if (!k.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  EXPECT_EQ(TempDir::read(canary_), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_ / "canary"), fs::directory_iterator()), 1);
  EXPECT_EQ(TempDir::read(home_ / "real/file"), "new");

  // Folders are made only where the deepest existing one is inside.
  std::string error;
  EXPECT_FALSE(ensure_user_home_folder((home_ / "Desktop/sub/deeper").string(), &error));
  EXPECT_FALSE(fs::exists(outside_ / "canary/sub"));
  EXPECT_TRUE(ensure_user_home_folder((home_ / ".cache/winetricks/app").string(), &error)) << error;
  EXPECT_TRUE(fs::is_directory(home_ / ".cache/winetricks/app"));
}

TEST_F(UserHomeFile, LinkAtTheFileIsReplacedAndCopyKeepsModeAndTimes) {
  fs::create_symlink(canary_, home_ / "start.sh");
  std::string error;
  ASSERT_TRUE(write_user_home_file((home_ / "start.sh").string(), "#!/bin/sh", 0755, &error)) << error;
  EXPECT_FALSE(fs::is_symlink(home_ / "start.sh"));
  EXPECT_EQ(TempDir::read(canary_), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "start.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const auto source = outside_.write("setup.exe", std::string(100000, 'x'), 04750);
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  ASSERT_TRUE(copy_user_home_file(source.string(), (home_ / "setup.exe").string(), &error)) << error;
  ASSERT_EQ(::stat((home_ / "setup.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // no set-id bit carried over
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(TempDir::read(home_ / "setup.exe"), std::string(100000, 'x'));
  const auto empty = outside_.write("empty.exe", "");
  EXPECT_TRUE(copy_user_home_file(empty.string(), (home_ / "empty.exe").string(), &error)) << error;
  EXPECT_FALSE(copy_user_home_file((outside_ / "missing").string(), (home_ / "x").string(), &error));
}

// The program's own folders (the Log folder beside the executable) may also
// lie in the program's folder; a link out of both is refused.
TEST_F(UserHomeFile, ProgramFolderCountsBesideTheHome) {
  TempDir program;
  fs::create_directories(program / "Log");
  fs::create_directories(home_ / "logs");
  fs::create_symlink(outside_ / "canary", program / "Linked");
  fs::create_symlink(home_ / "logs", program / "Home");
  fs::create_symlink("/", program / "Root");
  struct Case {
    fs::path folder;
    bool ok;
  };
  const Case cases[] = {
      {program / "Log", true},     // in the program's folder
      {program.path(), true},      // the program's folder itself
      {program / "Home", true},    // a link into the home
      {program / "Linked", false}, // a link out of both
      {program / "Root", false},   // a link to "/"
      {outside_ / "canary", false},
  };
  for (const auto& k : cases) {
    std::string error;
    EXPECT_EQ(program_or_user_home_folder_ok(k.folder.string(), program.path().string(), &error), k.ok)
        << k.folder << ": " << error;
    if (!k.ok) {
      EXPECT_NE(error.find("за пределы домашней папки"), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(user_home_folder_ok((program / "Log").string()));  // the home alone does not hold it
}

}  // namespace
}  // namespace qvt
