// The Wine packages archive's questions to dpkg-deb and real apt (an apt root
// of the test kit pointed at the seed fixture's repository): candidates and
// their cache, alternatives picked, dependencies from apt-cache depends, the
// download into a given folder, the tool check and the .deb listing.
#include "utils/kits/offline/wine_prepare_apt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/apt/wine_seed_fixture.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Runs the apt helpers against real apt tools that read a small local repository instead of the
// system's lists. SetUp ties an apt configuration root to that repository and exports it in
// APT_CONFIG, so a test changes what apt knows by pointing the variable at another root. Answers
// collect in a CandidateCache that the test owns and passes in, and its contents show what was
// asked. The tool check and the .deb helpers need no apt root, so they are tested without the
// fixture.
class WinePrepareApt : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& fixture = test::wine_seed_repo();
    ASSERT_FALSE(fixture.repo.empty()) << fixture.error;
    std::string error;
    ASSERT_TRUE(test::point_apt_root_at(root, fixture.repo, &error)) << error;
    env.set("APT_CONFIG", root.config_file().string());
  }
  test::TempDir tmp;
  test::AptConfigRoot root{tmp / "apt"};
  test::AptConfigRoot empty_root{tmp / "apt-empty"};  // no lists: apt knows no package
  test::ScopedEnv env;
};

TEST_F(WinePrepareApt, CandidatesAlternativesAndDependencies) {
  CandidateCache cache;
  const std::pair<const char*, bool> candidates[] = {
      {"qvt-gl", true},           {"qvt-x11:amd64", true},  {"libc6-i386", true},
      {"qvt-virt-audio", false},  {"qvt-absent", false},    {"-oDir::Etc=/tmp", false},
  };
  for (const auto& [name, has] : candidates) EXPECT_EQ(_apt_package_has_candidate(name, cache), has) << name;
  // The name shaped like an apt option is answered no like an unknown package, and that no takes
  // an entry too: six names, six entries.
  EXPECT_EQ(cache.size(), std::size(candidates));

  const std::pair<Names, const char*> groups[] = {
      {{"qvt-gl", "qvt-gl-alt"}, "qvt-gl"},
      {{"qvt-virt-audio", "qvt-pulse"}, "qvt-pulse"},
      {{"qvt-absent", "qvt-fallback"}, "qvt-fallback"},
      {{"qvt-absent"}, ""},
      {{}, ""},
  };
  // The first name with a candidate wins: qvt-virt-audio got a no above, so its group falls to
  // qvt-pulse. A group without candidates and an empty group both give an empty string.
  for (const auto& [group, picked] : groups) EXPECT_EQ(_pick_installable_dep(group, cache), picked);

  // From apt-cache depends an or-group is its last alternative, though the
  // first has a candidate; a virtual package and its providers are dropped.
  EXPECT_EQ(_apt_cache_depends("qvt-sdl", cache), Names{"qvt-or-last"});
  EXPECT_EQ(_apt_cache_depends("qvt-gl-core", cache), Names{"qvt-gl-deep"});
  EXPECT_EQ(_apt_cache_depends("qvt-preinst", cache), Names{"qvt-preinst-dep"});
  EXPECT_TRUE(_apt_cache_depends("qvt-absent", cache).empty());
  EXPECT_TRUE(_apt_cache_depends("--help", cache).empty());
  // The dropped first alternative was not even looked up, or the cache would hold a key for it.
  EXPECT_EQ(cache.count("qvt-or-first"), 0u);
}

TEST_F(WinePrepareApt, AnswersAreCachedAlsoANo) {
  CandidateCache cache;
  EXPECT_TRUE(_apt_package_has_candidate("qvt-gl", cache));
  env.set("APT_CONFIG", empty_root.config_file().string());
  EXPECT_FALSE(_apt_package_has_candidate("qvt-late-dep", cache));
  // The empty root would answer no here, so this yes can only come from the cache.
  EXPECT_TRUE(_apt_package_has_candidate("qvt-gl", cache)) << "a yes asked again";
  env.set("APT_CONFIG", root.config_file().string());
  EXPECT_FALSE(_apt_package_has_candidate("qvt-late-dep", cache)) << "a no asked again";
  // A new cache shows that the restored lists do hold the package, so the no above was the
  // remembered one.
  CandidateCache fresh;
  EXPECT_TRUE(_apt_package_has_candidate("qvt-late-dep", fresh));
}

TEST_F(WinePrepareApt, DownloadsIntoTheGivenFolderOnly) {
  const fs::path cwd = fs::current_path();
  fs::create_directories(tmp / "downloads");
  ChildRun ok = wine_prepare_apt_download("qvt-x11:amd64", (tmp / "downloads").string());
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_TRUE(fs::is_regular_file(tmp / "downloads/qvt-x11_1.0_amd64.deb"));
  // apt-get download writes into its working directory, so the child must start in the given
  // folder while this process stays where it was.
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_FALSE(fs::exists(cwd / "qvt-x11_1.0_amd64.deb"));
  EXPECT_NE(wine_prepare_apt_download("qvt-broken", (tmp / "downloads").string()).exit_code, 0);
  ChildRun refused = wine_prepare_apt_download("-oAPT::Get::Simulate=1", (tmp / "downloads").string());
  // A name that starts with a dash is refused before any process is started, so apt never reads it
  // as an option.
  EXPECT_EQ(refused.end, ChildRun::End::not_started);
  EXPECT_EQ(_list_debs((tmp / "downloads").string()), Names{(tmp / "downloads/qvt-x11_1.0_amd64.deb").string()});
}

TEST(WinePrepareTools, ToolCheckFieldsAndListing) {
  test::TempDir tmp;
  tmp.write("bin/apt-get", "#!/bin/sh\n", 0755);
  tmp.write("bin/apt-cache", "#!/bin/sh\n", 0755);
  {
    test::ScopedEnv path("PATH", (tmp / "bin").string());
    // Tools are looked up in order and the first missing one is named: with both stubs present
    // that is dpkg-deb, with an empty PATH it is apt-get.
    EXPECT_EQ(check_wine_prepare_tools(),
              std::make_pair(false, std::string("Не найден инструмент 'dpkg-deb'. Запускайте в Astra Linux.")));
    path.set("PATH", (tmp / "none").string());
    EXPECT_EQ(check_wine_prepare_tools().second, "Не найден инструмент 'apt-get'. Запускайте в Astra Linux.");
  }
  EXPECT_EQ(check_wine_prepare_tools(), std::make_pair(true, std::string()));

  const auto& fixture = test::wine_seed_repo();
  ASSERT_FALSE(fixture.repo.empty()) << fixture.error;
  const std::string seed = (fixture.seeds / "qvt-wine-astra_9.0_amd64.deb").string();
  EXPECT_EQ(_deb_get_field(seed, "Package"), "qvt-wine-astra");
  EXPECT_EQ(_deb_get_field(seed, "Pre-Depends"), "qvt-preload");
  EXPECT_EQ(_deb_get_field(seed, "Recommends"), "");
  tmp.write("-x.deb", "not a package");
  EXPECT_EQ(_deb_get_field((tmp / "-x.deb").string(), "Package"), "");

  tmp.write("debs/b.deb", "b");
  tmp.write("debs/a.deb", "a");
  tmp.write("debs/notes.txt", "n");
  tmp.write("debs/sub/c.deb", "c");
  fs::create_symlink(tmp / "debs/a.deb", tmp / "debs/link.deb");
  // The result is sorted by path, and the text file, the file in the subfolder and the symlink to
  // a.deb are left out.
  EXPECT_EQ(_list_debs((tmp / "debs").string()), (Names{(tmp / "debs/a.deb").string(), (tmp / "debs/b.deb").string()}));
  EXPECT_TRUE(_list_debs((tmp / "missing").string()).empty());
}

}  // namespace
}  // namespace qvt
