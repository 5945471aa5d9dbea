// Repository sources and presets: base folders, file URIs, the presets a
// source offers, and matching list entries back to the catalog.
#include "repos/repo_sources.h"

#include <gtest/gtest.h>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Besides plain smb and local sources the list holds a disabled one, one with blanks and a
// trailing slash around its mount point, and one of a type that yields no base folder. Tests
// address them by index, so the order must stay.
const Json SOURCES = Json::parse(R"([
  {"id": "smb_astra", "type": "smb", "params": {"server": "s", "share": "repo", "mount_point": "/mnt/Install", "path": "repo"}},
  {"id": "off", "type": "smb", "enabled": false, "params": {"mount_point": "/mnt/Off"}},
  {"id": "disk", "type": "local", "params": {"path": " /srv/mirror "}},
  {"id": "bare", "type": "smb", "params": {"mount_point": " /mnt/Bare/ ", "path": ""}},
  {"id": "odd", "type": "nfs", "params": {"path": "/x"}}
])");

// The relative paths are deliberately uneven: empty, with a trailing slash, with dot segments and
// absolute. The "off" preset would fit its source, so only the disabled flag keeps it from
// matching.
const Json PRESETS = Json::parse(R"([
  {"name": "base 1.7", "source_id": "smb_astra", "platform": "1-7", "relative_path": "", "distribution": "1.7_x86-64", "components": "main contrib"},
  {"name": "ext 1.7", "source_id": "smb_astra", "platform": "1-7", "relative_path": "ext/", "distribution": "1.7_x86-64", "components": "main"},
  {"name": "base 1.8", "source_id": "smb_astra", "platform": "1-8", "relative_path": "./1.8/../1.8", "distribution": "1.8_x86-64", "components": "main"},
  {"name": "off", "source_id": "off", "platform": "1-7", "relative_path": "", "distribution": "1.7_x86-64", "components": "main contrib"},
  {"name": "disk", "source_id": "disk", "platform": "1-8", "relative_path": "/abs/elsewhere", "distribution": "d", "components": "main"}
])");

// A preset without a name shows up as an empty string, so the length of the list still tells how
// many were returned.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.value("name", ""));
  return out;
}

TEST(RepoSources, BaseFoldersLiveAndConfigured) {
  test::TempDir tmp;
  fs::create_directories(tmp / "Install");
  const std::string mounts = tmp.write("mounts", "//s/repo " + (tmp / "Install").string() + " cifs rw 0 0\n").string();
  Json smb = SOURCES[0];
  smb["params"]["mount_point"] = (tmp / "Install").string();
  // Only the mount table counts for the live base: the "repo" folder below the mount point is
  // never created, yet its path is returned.
  EXPECT_EQ(get_source_base_path(smb, mounts), (tmp / "Install" / "repo").string());
  EXPECT_EQ(get_source_base_path(SOURCES[0], mounts), std::nullopt);  // /mnt/Install is not mounted
  // The configured base needs no mount, so the source that just gave nullopt has a path here.
  EXPECT_EQ(configured_source_base_path(SOURCES[0]), "/mnt/Install/repo");
  // Blanks and the trailing slash are removed from the mount point, and an empty path adds nothing
  // to it.
  EXPECT_EQ(configured_source_base_path(SOURCES[3]), "/mnt/Bare");
  // For a local source the live base comes back exactly as written, blanks included, while the
  // configured one is trimmed.
  EXPECT_EQ(get_source_base_path(SOURCES[2], mounts), " /srv/mirror ");
  EXPECT_EQ(configured_source_base_path(SOURCES[2]), "/srv/mirror");
  // Index 1 is the disabled source and index 4 the one of type nfs; neither has a base of either
  // kind.
  for (int i : {1, 4}) {
    EXPECT_EQ(get_source_base_path(SOURCES[i], mounts), std::nullopt) << i;
    EXPECT_EQ(configured_source_base_path(SOURCES[i]), std::nullopt) << i;
  }
  // A path of blanks only is empty after trimming and counts as absent.
  EXPECT_EQ(configured_source_base_path(Json::parse(R"({"type": "local", "params": {"path": "  "}})")), std::nullopt);
}

TEST(RepoSources, FileUris) {
  EXPECT_EQ(build_file_uri("/mnt/Install/repo", ""), "file:///mnt/Install/repo");
  // The joined path is normalised: "a//b/./c/../" shrinks to "a/b", and neither a double nor a
  // trailing slash remains.
  EXPECT_EQ(build_file_uri("/mnt/Install/repo/", "a//b/./c/../"), "file:///mnt/Install/repo/a/b");
  // An absolute relative path replaces the base instead of being appended to it.
  EXPECT_EQ(build_file_uri("/mnt/Install", "/abs"), "file:///abs");
  EXPECT_EQ(build_file_uri("", "x"), std::nullopt);
}

TEST(RepoSources, PresetsOfASource) {
  EXPECT_EQ(names(get_presets_for_source("smb_astra", PRESETS)), (std::vector<std::string>{"base 1.7", "ext 1.7", "base 1.8"}));
  EXPECT_EQ(names(get_presets_for_source("smb_astra", PRESETS, "1-8")), std::vector<std::string>{"base 1.8"});
  // No preset has platform 1-9, so the filter is dropped and all presets of the source are
  // returned rather than none.
  EXPECT_EQ(names(get_presets_for_source("smb_astra", PRESETS, "1-9")), (std::vector<std::string>{"base 1.7", "ext 1.7", "base 1.8"}));
  // A local source without presets of its own falls back to smb_astra's, narrowed to the platform.
  EXPECT_EQ(names(get_presets_for_source("other_local", PRESETS, "1-7")), (std::vector<std::string>{"base 1.7", "ext 1.7"}));
  // The source's only preset is for 1-8, but having one of its own is enough to rule out the
  // fallback to another source.
  EXPECT_EQ(names(get_presets_for_source("disk", PRESETS, "1-7")), std::vector<std::string>{"disk"});
  // Passing nullopt as the last argument switches the fallback off, so a source without presets
  // gets an empty list.
  EXPECT_TRUE(get_presets_for_source("other_local", PRESETS, "1-7", std::nullopt).empty());
  EXPECT_TRUE(get_presets_for_source("smb_astra", Json::array(), "1-7").empty());
}

TEST(RepoSources, EntriesMatchedToTheCatalog) {
  // An entry matches when its URI, distribution and components all agree with a preset. Blanks
  // around the distribution and doubled blanks between components do not count, but a missing
  // component does: "main" is not "main contrib".
  struct Case {
    const char* what;
    std::string uri, dist, comps;
    // Without a platform the presets are not narrowed.
    std::optional<std::string> platform;
    const char* source;  // nullptr: no match
    const char* preset;
  } cases[] = {
      {"two blanks between components", "file:///mnt/Install/repo/", "1.7_x86-64", "main  contrib", "1-7", "smb_astra", "base 1.7"},
      {"relative path", "file:///mnt/Install/repo/ext", " 1.7_x86-64 ", "main", std::nullopt, "smb_astra", "ext 1.7"},
      {"normalised relative path", "file:///mnt/Install/repo/1.8", "1.8_x86-64", "main", "1-8", "smb_astra", "base 1.8"},
      {"other platform's presets are left out when this one has any", "file:///mnt/Install/repo/1.8", "1.8_x86-64", "main", "1-7", nullptr, nullptr},
      {"disabled source never matches", "file:///mnt/Off", "1.7_x86-64", "main contrib", "1-7", nullptr, nullptr},
      {"local source", "file:///abs/elsewhere", "d", "main", "1-8", "disk", "disk"},
      {"components differ", "file:///mnt/Install/repo", "1.7_x86-64", "main", "1-7", nullptr, nullptr},
      {"not a file:// URI", "file:/mnt/Install/repo", "1.7_x86-64", "main contrib", "1-7", nullptr, nullptr},
      {"http", "http://mnt/Install/repo", "1.7_x86-64", "main contrib", "1-7", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RepoEntry e{.repo_type = "deb", .uri = c.uri, .distribution = c.dist, .components = c.comps};
    auto match = resolve_catalog_source_and_preset_for_entry(e, PRESETS, SOURCES, c.platform);
    // This must be an ASSERT: it leaves the test on a mismatch, before the pointers of an empty
    // match are dereferenced below.
    ASSERT_EQ(match.found(), c.source != nullptr);
    if (c.source) {
      EXPECT_EQ(match.source->value("id", ""), c.source);
      EXPECT_EQ(match.preset->value("name", ""), c.preset);
    }
  }
}

}  // namespace
}  // namespace qvt
