/*
 * Checks the one-time backup of APT's lists and the way back from it, in a temporary tree that
 * takes the place of the real /etc/apt. Tests write lists, call
 * ensure_apt_sources_first_run_backup and compare the .orig copies, or go on to edit the lists and
 * call restore_apt_sources_from_first_run_backup. The main list and the drop-in folder are saved
 * separately, so either copy can exist without the other. The backup has to run before the edits,
 * because a copy that already exists is not renewed.
 */
#include "repos/apt_sources_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

// A missing folder gives an empty list, not an exception. Sorting is needed because
// directory_iterator promises no order, and comparing the whole list also catches stray files and
// the hidden marker.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AptSourcesBackup : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // The true argument stands for running as root; RefusalsChangeNothing passes false and is
  // refused for lack of root rights. The initializer reads tmp, so tmp must stay declared above.
  RepoPaths paths = repo_paths_under(tmp.path().string(), true);
  fs::path etc_apt = tmp / "etc/apt";
};

TEST_F(AptSourcesBackup, FirstStartCopiesMainListAndDropInListsOnly) {
  tmp.write("etc/apt/sources.list", "deb http://main/ x main\n", 0640);
  tmp.write("etc/apt/sources.list.d/b.list", "deb http://b/ x main\n");
  tmp.write("etc/apt/sources.list.d/a.list", "deb http://a/ x main\n");
  tmp.write("etc/apt/sources.list.d/c.sources", "Types: deb\n");
  // Two days of age give the time comparison below its meaning: a copy that did not carry the time
  // over would show the moment of the test run.
  fs::last_write_time(etc_apt / "sources.list.d/a.list", fs::file_time_type::clock::now() - std::chrono::hours(48));

  ensure_apt_sources_first_run_backup(paths);

  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list.orig"), "deb http://main/ x main\n");
  EXPECT_EQ(fs::status(etc_apt / "sources.list.orig").permissions(), fs::perms(0640));
  // c.sources stays out of the snapshot, which takes names ending in .list.
  EXPECT_EQ(names_in(etc_apt / "sources.list.d.orig"), (std::vector<std::string>{"a.list", "b.list"}));
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list.d.orig/a.list"), "deb http://a/ x main\n");
  EXPECT_EQ(fs::last_write_time(etc_apt / "sources.list.d.orig/a.list"),
            fs::last_write_time(etc_apt / "sources.list.d/a.list"));
  EXPECT_EQ(fs::status(etc_apt / "sources.list.d.orig").permissions(), fs::perms(0755));
  // No temporary folder is left beside the snapshot.
  EXPECT_EQ(names_in(etc_apt), (std::vector<std::string>{"sources.list", "sources.list.d", "sources.list.d.orig",
                                                         "sources.list.orig"}));
}

TEST_F(AptSourcesBackup, EmptyOrMissingDropInFolderGivesMarker) {
  // Each pass gets a root of its own, because a snapshot left by the first pass would stop the
  // second from taking one.
  for (bool folder_exists : {true, false}) {
    test::TempDir root;
    auto p = repo_paths_under(root.path().string(), true);
    fs::create_directories(root / "etc/apt");
    if (folder_exists) fs::create_directories(root / "etc/apt/sources.list.d");
    ensure_apt_sources_first_run_backup(p);
    // On the second pass the folder did not exist, so it is the backup call that creates it.
    EXPECT_TRUE(fs::is_directory(root / "etc/apt/sources.list.d")) << folder_exists;
    // The marker tells "there were no lists" from "no snapshot was taken". Restore depends on the
    // difference: with the marker it removes the lists, without a snapshot folder it leaves them
    // alone.
    EXPECT_EQ(names_in(root / "etc/apt/sources.list.d.orig"), (std::vector<std::string>{".qvt_no_dropins"}));
    // No main list: no main copy, and a later start with one takes it then.
    EXPECT_FALSE(fs::exists(root / "etc/apt/sources.list.orig"));
    root.write("etc/apt/sources.list", "deb http://later/ x main\n");
    ensure_apt_sources_first_run_backup(p);
    EXPECT_EQ(test::TempDir::read(root / "etc/apt/sources.list.orig"), "deb http://later/ x main\n");
  }
}

TEST_F(AptSourcesBackup, SecondStartCopiesNothingEvenWhenListsChanged) {
  tmp.write("etc/apt/sources.list", "first\n");
  tmp.write("etc/apt/sources.list.d/a.list", "first a\n");
  ensure_apt_sources_first_run_backup(paths);
  tmp.write("etc/apt/sources.list", "changed\n");
  tmp.write("etc/apt/sources.list.d/a.list", "changed a\n");
  tmp.write("etc/apt/sources.list.d/new.list", "new\n");
  // Both copies exist by now, so neither the changed texts nor new.list may reach them.
  ensure_apt_sources_first_run_backup(paths);
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list.orig"), "first\n");
  EXPECT_EQ(names_in(etc_apt / "sources.list.d.orig"), (std::vector<std::string>{"a.list"}));
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list.d.orig/a.list"), "first a\n");
}

TEST_F(AptSourcesBackup, FailedCopyStillPutsPartialSnapshotInPlace) {
  tmp.write("etc/apt/sources.list.d/a.list", "a\n");
  // b.list leads to a regular file that cannot be read, so its copy fails.
  fs::create_symlink("/proc/self/mem", etc_apt / "sources.list.d/b.list");
  tmp.write("etc/apt/sources.list.d/c.list", "c\n");
  ensure_apt_sources_first_run_backup(paths);
  ASSERT_TRUE(fs::is_directory(etc_apt / "sources.list.d.orig"));
  // c.list is readable but missing as well: copying goes in name order and stops at the first
  // failure, after a.list and at b.list.
  EXPECT_EQ(names_in(etc_apt / "sources.list.d.orig"), (std::vector<std::string>{"a.list"}));
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list.d.orig/a.list"), "a\n");
  // Taken is taken: a later start does not fill it up.
  ensure_apt_sources_first_run_backup(paths);
  EXPECT_FALSE(fs::exists(etc_apt / "sources.list.d.orig/c.list"));
  // No main list was written, so there is no sources.list.orig. The exact listing also shows that
  // the failed copy left no work folder behind.
  EXPECT_EQ(names_in(etc_apt), (std::vector<std::string>{"sources.list.d", "sources.list.d.orig"}));
}

TEST_F(AptSourcesBackup, RestoreBringsSnapshotBackAndKeepsOtherFiles) {
  tmp.write("etc/apt/sources.list", "orig main\n", 0600);
  tmp.write("etc/apt/sources.list.d/a.list", "orig a\n");
  ensure_apt_sources_first_run_backup(paths);

  tmp.write("etc/apt/sources.list", "edited main\n");
  tmp.write("etc/apt/sources.list.d/a.list", "edited a\n");
  tmp.write("etc/apt/sources.list.d/x.list", "x\n");
  tmp.write("etc/apt/sources.list.d/y.save", "y\n");

  RestoreResult r = restore_apt_sources_from_first_run_backup(paths);
  // The second part of the result is an optional error text; value_or keeps the message printable
  // if a failure comes without one.
  ASSERT_TRUE(r.first) << r.second.value_or("");
  EXPECT_FALSE(r.second);
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list"), "orig main\n");
  EXPECT_EQ(fs::status(etc_apt / "sources.list").permissions(), fs::perms(0600));
  // x.list appeared after the snapshot and is removed; y.save does not end in .list and is left
  // where it was.
  EXPECT_EQ(names_in(etc_apt / "sources.list.d"), (std::vector<std::string>{"a.list", "y.save"}));
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list.d/a.list"), "orig a\n");
  // The snapshot is unchanged, so it can be restored again.
  EXPECT_EQ(names_in(etc_apt / "sources.list.d.orig"), (std::vector<std::string>{"a.list"}));
}

TEST_F(AptSourcesBackup, RestoreWithMarkerSnapshotRemovesEveryList) {
  tmp.write("etc/apt/sources.list", "main\n");
  // The folder exists but holds no lists, so the snapshot consists of the marker alone.
  fs::create_directories(etc_apt / "sources.list.d");
  ensure_apt_sources_first_run_backup(paths);
  tmp.write("etc/apt/sources.list.d/x.list", "x\n");
  tmp.write("etc/apt/sources.list.d/keep.sources", "k\n");
  ASSERT_TRUE(restore_apt_sources_from_first_run_backup(paths).first);
  // x.list goes because the snapshot holds no lists. The marker itself must not be copied into the
  // live folder.
  EXPECT_EQ(names_in(etc_apt / "sources.list.d"), (std::vector<std::string>{"keep.sources"}));
}

TEST_F(AptSourcesBackup, RefusalsChangeNothing) {
  tmp.write("etc/apt/sources.list", "main\n");
  tmp.write("etc/apt/sources.list.d/a.list", "a\n");

  // The same tree as in paths; nothing but the root flag differs.
  auto not_root = repo_paths_under(tmp.path().string(), false);
  ensure_apt_sources_first_run_backup(not_root);
  EXPECT_EQ(names_in(etc_apt), (std::vector<std::string>{"sources.list", "sources.list.d"}));
  EXPECT_EQ(restore_apt_sources_from_first_run_backup(not_root),
            RestoreResult(false, std::string("Нужны права root")));

  // Root rights are there now but no backup was ever taken. The missing main copy must stop the
  // restore before the drop-in folder is touched, or a.list would be lost.
  EXPECT_EQ(restore_apt_sources_from_first_run_backup(paths),
            RestoreResult(false, "Не найден резервный файл: " + (etc_apt / "sources.list.orig").string()));
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list"), "main\n");
  EXPECT_EQ(names_in(etc_apt / "sources.list.d"), (std::vector<std::string>{"a.list"}));
}

TEST_F(AptSourcesBackup, RestoreWithoutDropInSnapshotRestoresMainOnly) {
  tmp.write("etc/apt/sources.list", "main\n");
  // Put there by hand, because the backup call would have made a drop-in snapshot too.
  tmp.write("etc/apt/sources.list.orig", "saved main\n");
  tmp.write("etc/apt/sources.list.d/x.list", "x\n");
  EXPECT_EQ(restore_apt_sources_from_first_run_backup(paths), RestoreResult(true, std::nullopt));
  EXPECT_EQ(test::TempDir::read(etc_apt / "sources.list"), "saved main\n");
  // Without a drop-in snapshot nothing tells which lists are new, so x.list stays.
  EXPECT_EQ(names_in(etc_apt / "sources.list.d"), (std::vector<std::string>{"x.list"}));
}

}  // namespace
}  // namespace qvt
