/*
 * Follows the Astra build from the release files to the catalog: first detection alone, then the
 * filling of {ASTRA_BUILD} tokens and the choices that depend on the build. The rendering tests
 * load a catalog together with chosen release fixtures and read the resulting process-wide tables,
 * which the fixture class empties after each test.
 */
#include "core/config/astra_build.h"
#include "support/files/test_paths.h"

#include <gtest/gtest.h>

#include "core/base/slots.h"
#include "core/config/catalog.h"
#include "core/config/config.h"
#include "core/config/sources.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

const std::filesystem::path RELEASE = qvt::test::test_data_dir() / "catalog" / "release";

// A null name becomes a path that should not exist, so the detector meets a missing file and the
// host's own release files play no part.
ReleasePaths release(const char* astra, const char* os) {
  const std::filesystem::path none = "/nonexistent/qvt-release";
  return {astra ? RELEASE / astra : none, os ? RELEASE / os : none};
}

TEST(AstraBuild, DetectFromReleaseFiles) {
  struct Case {
    const char* astra;
    const char* os;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"astra-release-1.7", "os-release-astra-1.8", "1-7"},  // astra-release decides first
      {"astra-release-2.12", "os-release-astra-1.8", "1-8"},  // 2.x is passed over
      {nullptr, "os-release-astra-1.8", "1-8"},
      {nullptr, "os-release-astra-1.7", "1-7"},  // quoted VERSION line comes first
      {nullptr, "os-release-debian-12", std::nullopt},
      {"astra-release-2.12", "os-release-debian-12", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_astra_version(release(c.astra, c.os)), c.expected)
        << (c.astra ? c.astra : "-") << " / " << (c.os ? c.os : "-");
}

// Only os-release is written; the other path names a file absent from the temporary folder, so
// these lines alone decide.
TEST(AstraBuild, DetectFromWrittenLines) {
  struct Case {
    const char* os_release;
    std::optional<std::string> expected;
  };
  // Double, single or no quotes are accepted and anything after the minor number is dropped:
  // '1.7.5 (smolensk)' gives 1-7. A version without a minor number gives nothing.
  const Case cases[] = {
      {"NAME=x\nVERSION_ID=\"1.8\"\n", "1-8"},
      {"VERSION='1.7.5 (smolensk)'\n", "1-7"},
      {"VERSION_ID=2.12\nVERSION=1.8\n", "1-8"},  // a 2.x line is passed over
      {"PRETTY_NAME=\"Astra 1.7\"\n", std::nullopt},  // only VERSION lines count
      {"VERSION_ID=1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto os = dir.write("os-release", c.os_release);
    EXPECT_EQ(detect_astra_version({dir / "none", os}), c.expected) << c.os_release;
  }
}

// Loads the edge catalog under the given release files. The tables outlive a test, so TearDown
// puts empty ones back and clears the release paths.
class AstraBuildRender : public ::testing::Test {
 protected:
  void load(const char* astra, const char* os) {
    ConfigPaths paths;
    paths.catalog_dir = qvt::test::test_data_dir() / "catalog" / "edge";
    paths.release = release(astra, os);
    load_configuration(paths);
  }
  void TearDown() override {
    build_catalog_tables(Json::object(), std::nullopt);
    set_sources_tables(Json::object());
    set_release_paths({});
  }
};

// Searches the serialized table, so a token left at any depth is found, in a key as well as in a
// value.
bool contains_token(const Json& j) { return j.dump().find("{ASTRA_BUILD}") != std::string::npos; }

TEST_F(AstraBuildRender, SupportedBuildFillsEveryTokenAtAnyDepth) {
  // The two files disagree on purpose: 1.7 from astra-release must win over 1.8.
  load("astra-release-1.7", "os-release-astra-1.8");
  EXPECT_EQ(get_astra_build(), "1-7");
  EXPECT_FALSE(contains_token(components_config()));
  EXPECT_FALSE(contains_token(catalog_archives()));
  EXPECT_FALSE(contains_token(archives_by_id()));
  EXPECT_FALSE(contains_token(catalog_global_config()));
  EXPECT_EQ(catalog_global_config().at("offline_update_archive_name_template"), "Update_Astra_1-7.tar.gz");
  EXPECT_EQ(catalog_role(ROLE_OFFLINE_SYSTEM_UPDATE_ARCHIVE), "os_update_1-7");
  // Only strings are rendered; the number, the boolean and the null inside the nested list come
  // through unchanged.
  EXPECT_EQ(catalog_global_config().at("nested"), Json::parse(R"({"deep": [{"deeper": ["a/1-7/b", 7, true, null]}]})"));
  EXPECT_EQ(archives_by_id().at("wine_pkgs").at("custom_sources")[0].at("params").at("base_url"), "https://h/1-7");
  // The component's source is filled in as well as the archive tables, so a component never has to
  // be rendered by its reader.
  const Json& gamma = components_config().at("gamma").at("remote_source");
  EXPECT_EQ(gamma.at("folder_path"), "Astra/1-7/Wine");
  EXPECT_EQ(components_config().at("delta").at("remote_source").at("file_name"), "kept_1-7.tar.gz");
  EXPECT_EQ(components_config().at("zeta").at("check_paths")[0], "drive_c/1-7/x.exe");

  // Each occurrence in a string is replaced, not just the first.
  EXPECT_EQ(render_catalog_template(std::string("x{ASTRA_BUILD}y{ASTRA_BUILD}")), "x1-7y1-7");
  EXPECT_EQ(render_catalog_template(Json(5)), Json(5));
  Json obj = Json::parse(R"({"a": ["{ASTRA_BUILD}", {"b": "{ASTRA_BUILD}/c"}], "n": null})");
  // Works in place on the value passed in, through objects and lists alike.
  deep_apply_astra_build_templates(obj);
  EXPECT_EQ(obj, Json::parse(R"({"a": ["1-7", {"b": "1-7/c"}], "n": null})"));
}

// A build that is detected but not listed by the catalog acts like no build at all:
// get_astra_build is empty and the tokens stay readable in the tables.
TEST_F(AstraBuildRender, UnsupportedOrUnknownBuildLeavesTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "os-release-astra-1.8"},  // 1-8 is not in this catalog's astra_build_catalog
      {nullptr, "os-release-debian-12"},
      {nullptr, nullptr},
  };
  for (const auto& [astra, os] : cases) {
    load(astra, os);
    EXPECT_FALSE(get_astra_build().has_value()) << os;
    EXPECT_EQ(catalog_global_config().at("offline_update_archive_name_template"), "Update_Astra_{ASTRA_BUILD}.tar.gz");
    EXPECT_EQ(archives_by_id().at("wine_pkgs").at("file_name"), "wine_{ASTRA_BUILD}.tar.gz");
    EXPECT_EQ(components_config().at("zeta").at("check_paths")[0], "drive_c/{ASTRA_BUILD}/x.exe");
    // A direct call obeys the same state as the load and returns its input unchanged.
    EXPECT_EQ(render_catalog_template(std::string("{ASTRA_BUILD}")), "{ASTRA_BUILD}");
  }
}

TEST_F(AstraBuildRender, MarkdownEmojiFollowsTheCatalogList) {
  test::TempDir dir;
  // Both builds are listed as supported, so the emoji list alone makes the difference between
  // them. Its number and empty string match nothing, and " 1-7 " matches after trimming.
  dir.write("bundle.dat", R"({"astra_build_catalog": {"1-7": {}, "1-8": {}},
                              "gui_markdown_remove_emoji_builds": [5, "", " 1-7 "]})");
  ConfigPaths paths{dir.path(), release("astra-release-1.7", nullptr)};
  load_configuration(paths);
  EXPECT_TRUE(should_remove_markdown_emoji());
  paths.release = release(nullptr, "os-release-astra-1.8");
  load_configuration(paths);
  EXPECT_FALSE(should_remove_markdown_emoji());
  // With no build known the list cannot match, and the emoji stay.
  paths.release = release(nullptr, nullptr);
  load_configuration(paths);
  EXPECT_FALSE(should_remove_markdown_emoji());
}

// The platform comes from detection alone: 1-8 is returned although the edge catalog does not
// support that build.
TEST_F(AstraBuildRender, CurrentPlatformIsSetOnce) {
  load(nullptr, "os-release-astra-1.8");
  // Loading a configuration does not set the platform; _init_current_platform does.
  EXPECT_EQ(get_current_platform(), "");
  EXPECT_EQ(_init_current_platform(), "1-8");
  // The release files now say 1.7, yet the stored value is returned without a new detection.
  set_release_paths(release("astra-release-1.7", nullptr));
  EXPECT_EQ(_init_current_platform(), "1-8") << "kept once set";
  EXPECT_EQ(get_current_platform(), "1-8");
  // TearDown does not reset the platform, so it is cleared here for tests that run later in the
  // same process.
  set_current_platform("");
}

}  // namespace
}  // namespace qvt
