// The download folders of a self-update: named by their process, removed at a
// later start only when that process has gone, and only what is really ours.
#include "updater/update_scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

// A process id that ran and has gone.
pid_t gone_pid() {
  const pid_t pid = test::fork_child([] { return 0; });
  test::wait_exit_code(pid);
  return pid;
}

TEST(UpdateScratch, FolderIsNamedByItsProcessAndGoesWithTheObject) {
  test::TempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path().string());
  fs::path made;
  {
    UpdateScratchFolder folder;
    made = folder.path();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_EQ(update_scratch_owner(made.filename().string()), ::getpid());
    struct stat st{};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::ofstream(made / "QVT-Morvane-1-8.tmp.full.http.part") << "part";
  }
  EXPECT_FALSE(fs::exists(made));
  for (const char* name : {"qvt-update-Ab12Cd", "qvt-update--Ab12Cd", "qvt-update-12x-Ab12Cd", "qvt-update-12-Ab12C",
                           "qvt-update-1234567890-Ab12Cd", "other-12-Ab12Cd"})
    EXPECT_EQ(update_scratch_owner(name), 0) << name;
}

// What a start removes from the temporary folder: the folder of a process
// that has gone, with everything in it (a link inside is removed, its target
// kept). What it leaves: a running process's folder, a link or a file under
// such a name, a name without a process, and someone else's folder.
TEST(UpdateScratch, StartRemovesOnlyOurFoldersWhoseProcessHasGone) {
  test::TempDir dir;
  const fs::path temp = dir.path() / "tmp";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(temp);
  fs::create_directories(outside / "tree");
  std::ofstream(outside / "file") << "keep";
  const std::string gone = std::to_string(gone_pid());
  const std::string running = std::to_string(::getpid());

  struct Case {
    std::string name;
    enum { folder, link_to_folder, file } kind;
    bool removed;
  };
  std::vector<Case> cases = {
      {"qvt-update-" + gone + "-Ab12Cd", Case::folder, true},
      {"qvt-update-" + running + "-Ab12Cd", Case::folder, false},
      {"qvt-update-" + gone + "-Link01", Case::link_to_folder, false},
      {"qvt-update-" + gone + "-File01", Case::file, false},
      {"qvt-update-Ab12Cd", Case::folder, false},
  };
  for (const auto& k : cases) {
    const fs::path p = temp / k.name;
    if (k.kind == Case::folder) {
      fs::create_directory(p);
      std::ofstream(p / "QVT-Morvane-1-8.tmp.full.http.part") << std::string(4096, 'x');
      fs::create_directory_symlink(outside / "tree", p / "tree");
      fs::create_symlink(outside / "file", p / "file");
    } else if (k.kind == Case::link_to_folder) {
      fs::create_directory_symlink(outside / "tree", p);
    } else {
      std::ofstream(p) << "x";
    }
  }
  // Another account's folder, where this test may hand one over.
  const fs::path foreign = temp / ("qvt-update-" + gone + "-Other1");
  if (::geteuid() == 0) {
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  const auto removed = remove_stale_update_folders(temp);

  for (const auto& k : cases) {
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(temp / k.name, ec)), k.removed) << k.name;
  }
  EXPECT_EQ(removed, std::vector<fs::path>{temp / cases[0].name});
  EXPECT_EQ(test::TempDir::read(outside / "file"), "keep");
  EXPECT_TRUE(fs::is_directory(outside / "tree"));
  if (::geteuid() == 0) EXPECT_TRUE(fs::is_directory(foreign)) << "another account's folder stays";
  EXPECT_TRUE(remove_stale_update_folders(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace qvt
