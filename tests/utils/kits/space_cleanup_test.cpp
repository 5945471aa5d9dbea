/*
 * Runs the space cleanup on real folder trees and checks which paths vanish, which stay and what
 * the result counts. Each table case rebuilds the tree, arranges its own files and options, calls
 * deep_cleanup_space once, then compares the disk with its lists of paths. The start folder, the
 * catalog tables and the manifest cache live outside the fixture, so they are set before a case
 * and reset after the test. The last test calls the delete, prune and size-format helpers
 * directly.
 */
#include "utils/kits/space_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/config/catalog.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_manifest.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Name of an archive inside the kit. The same archive on disk is start/Kelmora/Pkg/<id>.tar.gz, so
// the two share the part from Kelmora on.
std::string pkg_member(const std::string& id) { return "Astra/Kelmora/Pkg/" + id + ".tar.gz"; }

// A start folder with a Kelmora folder, a catalog of archives a..d (solo with
// `include_in_monolith: false`), a temporary base and a stand-in for a system
// folder outside all of them.
class SpaceCleanup : public testing::Test {
 protected:
  void SetUp() override {
    archive_seams::set_script_dir_for_tests((dir_ / "start").string());
    // Every case puts its kit at the same path, so a manifest remembered from an earlier case must
    // not answer for this one.
    clear_monolith_manifest_cache();
    Json c;
    c["components"] = Json::array();
    c["archives"] = Json::array({{{"id", "dunvale"}, {"local_path", "Dunvale.tar.gz"}, {"local_base", "root"}}});
    for (const char* id : {"a", "b", "c", "solo", "unlisted"})
      c["archives"].push_back({{"id", id}, {"local_path", std::string("Pkg/") + id + ".tar.gz"}});
    // Index 4 is solo: dunvale takes 0, and a, b and c take 1 to 3. Adding or reordering archives
    // before it would put the flag on another one.
    c["archives"][4]["include_in_monolith"] = false;
    build_catalog_tables(c, std::nullopt);
    // These are the same bytes write_full_kit packs, so by default the local size equals the
    // member's size.
    for (const char* id : {"a", "b", "c", "solo", "unlisted"}) dir_.write(kel(std::string("Pkg/") + id + ".tar.gz"), body(id));
    dir_.write("system/passwd", "root:x:0:0");
    ::chmod((dir_ / "system/passwd").c_str(), 0600);
    fs::create_directories(dir_ / "tmpbase");
    // Replaces the default bases, so the test deletes only temporary folders it made itself.
    options_.temp_bases = {(dir_ / "tmpbase").string()};
    options_.apt_cache_dir = (dir_ / "cache").string();  // outside /var/cache/apt: never touched
  }
  void TearDown() override {
    archive_seams::set_script_dir_for_tests("");
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
  }
  static std::string kel(const std::string& rel) { return "start/Kelmora/" + rel; }
  static std::string body(const std::string& id) { return "archive " + id; }
  fs::path kit() const { return dir_ / "start/Dunvale.tar.gz"; }
  // A kit listing a, b, c and solo, holding them (and "unlisted" under its expected name).
  void write_full_kit(int level = 6) {
    std::vector<test::TarEntry> members;
    for (const char* id : {"a", "b", "c", "solo", "unlisted"})
      members.push_back(test::tar_file(pkg_member(id), body(id)));
    test::write_kit(kit().string(),
                    test::kit_manifest({{"a", pkg_member("a")}, {"b", pkg_member("b")}, {"c", pkg_member("c")},
                                        {"solo", pkg_member("solo")}}),
                    members, level);
  }
  bool has(const std::string& rel) const {
    struct stat st{};
    // lstat looks at the link itself, so a link counts as present even when its target is gone,
    // and a deleted link counts as gone while its target stays.
    return ::lstat((dir_ / rel).c_str(), &st) == 0;
  }

  TempDir dir_;
  CleanupOptions options_;
};

TEST_F(SpaceCleanup, Table) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    bool skipped;
    long long failed;
    // Optional; cases without it are judged by the paths and the two result fields alone.
    std::function<void(const CleanupResult&)> check = {};
  };
  const std::vector<Case> cases = {
      {"no kit: archive files stay, the rest is cleaned",
       [&] {
         dir_.write(kel("Wine/x.tar.gz.http.part"), "part");
         fs::create_directories(dir_ / "tmpbase/qvt_offline_build/pool");
         dir_.write("tmpbase/qvt_offline_build/pool/p.deb", "12345");
         dir_.write("tmpbase/other_folder/keep", "k");
       },
       {kel("Wine"), "tmpbase/qvt_offline_build"},
       {kel("Pkg/a.tar.gz"), kel("Pkg/b.tar.gz"), "tmpbase/other_folder/keep"},
       true,
       0,
       [](const CleanupResult& r) {
         EXPECT_EQ(r.deleted_files, 2);
         EXPECT_EQ(r.deleted_dirs, 2);  // Wine pruned, the temporary folder
         // Only Wine, which became empty, counts here. The temporary folder went as a whole tree,
         // and its pool subfolder is not counted separately.
         EXPECT_EQ(r.deleted_empty_dirs, 1);
         // 4 bytes of "part" plus 5 of "12345".
         EXPECT_EQ(r.bytes_freed, 9u);
       }},
      {"the kit holds them: exactly its listed archives go, pruned up to Kelmora",
       [&] { write_full_kit(); },
       {kel("Pkg/a.tar.gz"), kel("Pkg/b.tar.gz"), kel("Pkg/c.tar.gz")},
       {kel("Pkg/solo.tar.gz"), kel("Pkg/unlisted.tar.gz"), "start/Dunvale.tar.gz", "start/Kelmora"},
       false,
       0,
       [](const CleanupResult& r) {
         // a, b and c. The kit also holds the other two, but solo is excluded by its catalog flag
         // and unlisted is absent from the manifest.
         EXPECT_EQ(r.deleted_files, 3);
         EXPECT_EQ(r.deleted_dirs, 0) << "Pkg still holds solo and unlisted";
       }},
      {"a local file of another size than its member stays",
       [&] {
         write_full_kit();
         // 25 bytes against the 9 of "archive b" in the kit: the kit has no copy of this content,
         // so deleting it would lose data.
         dir_.write(kel("Pkg/b.tar.gz"), "a newer, longer archive b");
       },
       {kel("Pkg/a.tar.gz"), kel("Pkg/c.tar.gz")},
       {kel("Pkg/b.tar.gz")},
       false,
       0},
      {"a linked folder in Kelmora: its files are not where the path says, they stay",
       [&] {
         write_full_kit();
         fs::rename(dir_ / kel("Pkg"), dir_ / "realpkg");
         fs::create_directory_symlink(dir_ / "realpkg", dir_ / kel("Pkg"));
       },
       {},
       {"realpkg/a.tar.gz", "realpkg/b.tar.gz", kel("Pkg")},
       false,
       0},
      {"a truncated kit: no archive deleted",
       [&] {
         // Level 0 leaves the tar uncompressed, so the kit is several kilobytes long. A well
         // compressed one could be under 600 bytes, and the unsigned subtraction below would wrap
         // around.
         write_full_kit(0);
         fs::resize_file(kit(), fs::file_size(kit()) - 600);
       },
       {},
       {kel("Pkg/a.tar.gz"), kel("Pkg/b.tar.gz"), kel("Pkg/c.tar.gz")},
       true,
       0},
      {"a kit whose first member is not the manifest",
       [&] { test::write_tar(kit().string(), {test::tar_file(pkg_member("a"), body("a"))}, true); },
       {},
       {kel("Pkg/a.tar.gz")},
       true,
       0},
      {"a deep .part goes, emptied folders up to Kelmora with it; a folder with another file stays",
       [&] {
         dir_.write(kel("d1/d2/d3/f.ftp.part"), "xx");
         dir_.write(kel("d1/keep.txt"), "k");
         dir_.write(kel("e1/e2/g.kit.part"), "yyy");
       },
       {kel("d1/d2"), kel("e1")},
       {kel("d1/keep.txt"), "start/Kelmora"},
       true,
       0,
       [](const CleanupResult& r) {
         EXPECT_EQ(r.deleted_files, 2);
         EXPECT_EQ(r.deleted_dirs, 4);  // d3, d2, e2, e1
         EXPECT_EQ(r.deleted_empty_dirs, 4);
         // 2 bytes of "xx" plus 3 of "yyy".
         EXPECT_EQ(r.bytes_freed, 5u);
       }},
      {"a .part link to a system file: the link goes, the target stays",
       [&] {
         fs::create_directories(dir_ / kel("links"));
         fs::create_symlink(dir_ / "system/passwd", dir_ / kel("links/passwd.part"));
         // The folder link lacks the .part ending, so it must stay, and the search must not pass
         // through it to inner.part. It also keeps links from being emptied and pruned.
         fs::create_directory_symlink(dir_ / "system", dir_ / kel("links/sys"));
         dir_.write("system/inner.part", "never reached through the link");
       },
       {kel("links/passwd.part")},
       {"system/passwd", "system/inner.part", kel("links/sys")},
       true,
       0,
       [&](const CleanupResult&) {
         EXPECT_EQ(TempDir::read(dir_ / "system/passwd"), "root:x:0:0");
         struct stat st{};
         ASSERT_EQ(::stat((dir_ / "system/passwd").c_str(), &st), 0);
         // The mask drops the file type bits. The mode must still be the one from SetUp, so
         // deleting the link may not change permissions through it.
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"a temporary folder that is a link to a system folder is a failed delete",
       [&] {
         // The name matches a temporary folder, but removing it must be refused and counted. The
         // ordinary folder beside it still goes, so one failure does not end the pass.
         fs::create_directory_symlink(dir_ / "system", dir_ / "tmpbase/qvt_offline_x");
         fs::create_directories(dir_ / "tmpbase/apt-check-lists-1");
       },
       {"tmpbase/apt-check-lists-1"},
       {"tmpbase/qvt_offline_x", "system/passwd"},
       true,
       1},
      {"without the temporary folders",
       [&] {
         options_.include_tmp_dirs = false;
         fs::create_directories(dir_ / "tmpbase/qvt_wine_prepare_1");
       },
       {},
       {"tmpbase/qvt_wine_prepare_1"},
       true,
       0},
      {"an apt cache outside /var/cache/apt is not touched",
       [&] {
         dir_.write("cache/archives/p.deb", "deb");
         // Blanks around the path must not get the folder past the location check.
         options_.apt_cache_dir = " " + (dir_ / "cache").string() + " ";
       },
       {},
       {"cache/archives/p.deb"},
       true,
       0},
      {"a stop after the first step: the unfinished download goes, the rest stays",
       [&] {
         dir_.write(kel("Wine/x.tar.gz.http.part"), "part");
         fs::create_directories(dir_ / "tmpbase/qvt_offline_build");
         dir_.write("tmpbase/qvt_offline_build/p.deb", "12345");
         write_full_kit();
         // The first question gets false and every later one true, so the cleanup gets through one
         // step. The full kit is there so that a.tar.gz survives because of the stop and not for
         // want of a copy.
         options_.stop_requested = [asked = 0]() mutable { return ++asked > 1; };
       },
       {kel("Wine")},
       {kel("Pkg/a.tar.gz"), "tmpbase/qvt_offline_build/p.deb"},
       false,
       0},
      {"nothing to delete",
       [] {},
       {},
       {},
       true,
       0,
       [](const CleanupResult& r) {
         // Even an empty run reports one summary line, with all counters at zero.
         EXPECT_EQ(r.details, (std::vector<std::string>{"Удалено файлов: 0, каталогов: 0 (пустых: 0), освобождено: 0 B"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // Earlier cases change the options, so they go back to defaults. This has to come before
    // SetUp, which fills in the temporary bases, and SetUp before arrange, which may override
    // them.
    options_ = {};
    SetUp();
    c.arrange();
    const CleanupResult r = deep_cleanup_space(options_);
    for (const auto& rel : c.gone) EXPECT_FALSE(has(rel)) << rel;
    for (const auto& rel : c.kept) EXPECT_TRUE(has(rel)) << rel;
    EXPECT_EQ(r.skipped_local_archives, c.skipped);
    EXPECT_EQ(r.failed_deletes, c.failed);
    // Holds for every case, including the failed delete and the early stop.
    ASSERT_EQ(r.details.size(), 1u);
    if (c.check) c.check(r);
  }
}

TEST(SpaceCleanupParts, RemoveHelpers) {
  TempDir dir;
  dir.write("f", "12345");
  EXPECT_EQ(_remove_file((dir / "f").string()), (std::tuple<bool, std::uint64_t, std::string>{true, 5, ""}));
  // Deleting a file that is already gone is a success that frees 0 bytes, not an error.
  EXPECT_EQ(_remove_file((dir / "f").string()), (std::tuple<bool, std::uint64_t, std::string>{true, 0, ""}));
  EXPECT_EQ(_safe_stat_size((dir / "f").string()), 0u);
  dir.write("tree/a/b", "123");
  dir.write("tree/c", "4");
  auto [ok, bytes, files, error] = _remove_dir((dir / "tree").string());
  EXPECT_TRUE(ok) << error;
  // 3 bytes in a/b plus 1 in c; the file count below leaves out the folders.
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(files, 2);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  dir.write("stop/x/y/z/file", "");
  fs::remove(dir / "stop/x/y/z/file");
  // The path need not exist: pruning starts at its parent and removes z, y and x, hence 3. The
  // second argument is the limit and stays even though it is now empty.
  EXPECT_EQ(_prune_empty_parents((dir / "stop/x/y/z/file").string(), (dir / "stop").string()), 3);
  EXPECT_TRUE(fs::is_directory(dir / "stop"));
  // A path outside the limit folder prunes nothing.
  EXPECT_EQ(_prune_empty_parents((dir / "elsewhere/file").string(), (dir / "stop").string()), 0);
  // Units are steps of 1024: 5000 / 1024 = 4.8828, shown with two decimals.
  EXPECT_EQ(_fmt_bytes(5000), "4.88 KB");
}

}  // namespace
}  // namespace qvt
