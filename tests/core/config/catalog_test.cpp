/*
 * Runs catalog files through the loader and checks the tables and the typed records read from
 * them. The input is the edge fixture folder, damaged files, or small catalogs written to a
 * temporary folder. Each test loads first and reads afterwards, because the accessors return
 * process-wide tables that the last load filled; TearDown empties them again.
 */
#include "core/config/catalog.h"
#include "support/files/test_paths.h"

#include <gtest/gtest.h>

#include "core/config/config.h"
#include "core/config/sources.h"
#include "core/text/strings.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

const std::filesystem::path DATA = qvt::test::test_data_dir() / "catalog";

// Loads a catalog folder with release fixtures; restores empty tables afterwards.
class CatalogTest : public ::testing::Test {
 protected:
  void load(const std::filesystem::path& dir, const std::string& astra = "", const std::string& os = "") {
    ConfigPaths paths;
    paths.catalog_dir = dir;
    // An empty name points at a file absent from the test's own temporary folder, so no build is
    // detected and the host's release files are not consulted.
    paths.release.astra_release = astra.empty() ? tmp_ / "none" : DATA / "release" / astra;
    paths.release.os_release = os.empty() ? tmp_ / "none" : DATA / "release" / os;
    load_configuration(paths);
  }
  void TearDown() override {
    build_catalog_tables(Json::object(), std::nullopt);
    set_sources_tables(Json::object());
    set_release_paths({});
  }
  test::TempDir tmp_;
};

// Keeps the stored order, so comparisons with this list check order too: gamma stands before
// delta, as no sorted table would have it.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST_F(CatalogTest, EdgeCasesOfTheCatalogFile) {
  load(DATA / "edge");  // no release files: tokens stay

  // Entries without id, with a null id and non-objects are skipped; a repeated
  // id keeps the first place and takes the later fields.
  EXPECT_EQ(keys(components_config()),
            (std::vector<std::string>{"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}));
  // The later record replaces the earlier one whole instead of merging with it: only_first is
  // gone. The id remains only as the table's key.
  const Json& beta = components_config().at("beta");
  EXPECT_EQ(beta.at("name"), "Бета вторая");
  EXPECT_FALSE(beta.contains("only_first"));
  EXPECT_FALSE(beta.contains("id"));

  // Every object archive is listed; the one without id is not indexed; the later repeat wins.
  EXPECT_EQ(catalog_archives().size(), 5u);
  // Five archives give three keys: one has no id, and dup_archive is written twice.
  EXPECT_EQ(keys(archives_by_id()), (std::vector<std::string>{"wine_pkgs", "minimal", "dup_archive"}));
  EXPECT_EQ(archives_by_id().at("dup_archive").at("file_name"), "second.tar.gz");
  // The list keeps the place of an archive without an id, which can be reached only by position.
  EXPECT_EQ(catalog_archives()[1].at("file_name"), "orphan.tar.gz");

  // archive_id of an indexed archive replaces the inline remote_source.
  RemoteSourceRecord gamma = ComponentRecord(components_config().at("gamma")).remote_source();
  // The fields come from the archive wine_pkgs. Its tokens stay because no build is known here.
  EXPECT_EQ(gamma.folder_path(), "Astra/{ASTRA_BUILD}/Wine");
  EXPECT_EQ(gamma.file_name(), "wine_{ASTRA_BUILD}.tar.gz");
  EXPECT_EQ(gamma.local_path(), "Wine/wine_{ASTRA_BUILD}.tar.gz");
  EXPECT_EQ(gamma.sha256(), "abc");
  EXPECT_EQ(gamma.custom_sources().size(), 1u);
  EXPECT_TRUE(gamma.json().at("download_to_local").get<bool>());
  EXPECT_FALSE(gamma.sources().has_value()) << "inline-only keys must not survive";

  // An unknown archive_id keeps the written remote_source.
  EXPECT_EQ(ComponentRecord(components_config().at("delta")).remote_source().file_name(),
            "kept_{ASTRA_BUILD}.tar.gz");

  // An archive with no fields gives the defaults of the record.
  const Json& eps = components_config().at("epsilon").at("remote_source");
  // The whole object is compared, so a missing default and an unexpected extra key both fail.
  EXPECT_EQ(eps, Json::parse(R"({"folder_path":"","file_name":"","local_path":"","use_global_sources":true,
                                 "custom_sources":[],"sha256":"","download_to_local":true})"));

  // Global keys: everything but components and archives.
  EXPECT_EQ(keys(catalog_global_config()),
            (std::vector<std::string>{"astra_build_catalog", "offline_update_archive_name_template", "roles",
                                      "nested"}));
}

// A bad file must not stop the program: the load returns, every table is empty and the log names
// the file.
TEST_F(CatalogTest, BadFilesGiveEmptyTablesAndALogLine) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
  };
  // Four different failures: no file, JSON cut off before its end, bytes that can never occur in
  // UTF-8, and valid JSON whose top level is a list instead of an object.
  const Case cases[] = {
      {"missing", ""},
      {"invalid json", "{\"components\": [ {\"id\": \"a\"} "},
      {"invalid utf-8", "{\"components\": [{\"id\": \"a\", \"name\": \"\xff\xfe\"}]}"},
      {"top-level list", "[{\"id\": \"a\"}]"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (!c.content.empty()) {
      // Both files get the same fault, so the catalog tables and the source tables are tested in
      // one load.
      dir.write("bundle.dat", c.content);
      dir.write("extern.dat", c.content);
    }
    // Both streams are captured, so the test does not depend on which one the log uses. Each
    // capture must be ended before the next round starts another.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load(dir.path());
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_TRUE(components_config().empty()) << c.name;
    EXPECT_TRUE(catalog_archives().empty()) << c.name;
    EXPECT_TRUE(archives_by_id().empty()) << c.name;
    EXPECT_TRUE(catalog_global_config().empty()) << c.name;
    EXPECT_TRUE(update_sources_config().empty() && component_sources_config().empty() &&
                repository_sources_config().empty() && repository_presets_config().empty())
        << c.name;
    // Each path has to appear: a failure in the first file must not keep the second from being
    // read and reported.
    EXPECT_NE(out.find((dir.path() / "bundle.dat").string()), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find((dir.path() / "extern.dat").string()), std::string::npos) << c.name << ": " << out;
    // The reader quotes the bytes at the fault: a damaged byte is shown escaped, never raw.
    EXPECT_TRUE(is_valid_utf8(out)) << c.name << ": " << out;
    // The text \xFF is four plain characters, which is why the output can quote the byte and still
    // pass the UTF-8 check above.
    if (c.content.find('\xff') != std::string::npos) {
      EXPECT_NE(out.find("\\xFF"), std::string::npos) << out;
    }

    // Called directly, the loader gives both lists empty instead of throwing, so callers can read
    // the two keys without a check.
    Json catalog = load_catalog(dir.path() / "bundle.dat");
    EXPECT_EQ(catalog, Json::parse(R"({"components": [], "archives": []})")) << c.name;
  }
}

// A wrong type costs only its own key: the object and the string become empty lists, while theme
// is kept.
TEST_F(CatalogTest, NonListComponentsAndArchivesCountAsEmpty) {
  test::TempDir dir;
  dir.write("bundle.dat", R"({"components": {"id": "a"}, "archives": "x", "theme": "dark"})");
  Json catalog = load_catalog(dir.path() / "bundle.dat");
  EXPECT_EQ(catalog, Json::parse(R"({"components": [], "archives": [], "theme": "dark"})"));
  load(dir.path());
  EXPECT_TRUE(components_config().empty());
  // The two list keys are left out of the global table even when they were replaced by empty
  // lists.
  EXPECT_EQ(catalog_global_config(), Json::parse(R"({"theme": "dark"})"));
}

TEST_F(CatalogTest, RecordDefaults) {
  test::TempDir dir;
  // One component has nothing but an id and shows the defaults; the other sets fields, some to
  // values of the wrong type. The intervals mix usable and unusable numbers.
  dir.write("bundle.dat", R"({
    "components": [{"id": "bare"},
                   {"id": "set", "name": "N", "enabled": false, "sort_order": 5, "install_args": [],
                    "check_method": "wineprefix", "requires_repos": "yes"}],
    "archives": [{"id": "a", "implicit_dependency_archive_ids": ["b", "c", "b"], "include_in_monolith": 0}],
    "availability_intervals": {"local_refresh_sec": -1, "sources_refresh_sec": "x", "remote_wave_sec": 60,
                               "ttl_sec": {"smb": 10, "http": 0}}})");
  load(dir.path());
  ComponentRecord bare(components_config().at("bare"));
  // The argument is the fallback used when the record has no name.
  EXPECT_EQ(bare.name("bare"), "bare");
  EXPECT_TRUE(bare.enabled());
  EXPECT_TRUE(bare.visible_in_gui());
  EXPECT_FALSE(bare.gui_selectable());
  EXPECT_EQ(bare.sort_order(), 999);
  EXPECT_EQ(bare.check_method(), "simple");
  // A missing list gives /S, while the empty list written for the other component stays empty, so
  // a catalog can ask for no arguments.
  EXPECT_EQ(bare.install_args(), std::vector<std::string>{"/S"});
  EXPECT_EQ(bare.wine_source(), "kelmora");
  EXPECT_FALSE(bare.has_remote_source());
  // Reading the source of a component that has none is allowed and gives a record of defaults;
  // has_remote_source tells the two cases apart.
  EXPECT_EQ(bare.remote_source().retry_max_attempts(), 1);
  EXPECT_EQ(bare.remote_source().retry_delay_seconds(), 5);

  ComponentRecord set(components_config().at("set"));
  EXPECT_FALSE(set.enabled());
  EXPECT_EQ(set.sort_order(), 5);
  EXPECT_TRUE(set.install_args().empty());
  EXPECT_EQ(set.check_method(), "wineprefix");
  EXPECT_TRUE(set.requires_repos()) << "a non-boolean takes the default";

  // find_archive returns a pointer that is null for an unknown id, as checked below, so it may be
  // dereferenced only for an id known to exist.
  ArchiveRecord a(*find_archive("a"));
  EXPECT_EQ(a.display_name(), "a");
  EXPECT_EQ(a.local_base(), "kelmora");
  EXPECT_EQ(a.ui_section(), "Автономные пакеты");
  EXPECT_EQ(a.sort_priority(), 1000);
  // The catalog holds the number 0 here, which is not the boolean false, so the archive stays
  // included.
  EXPECT_TRUE(a.include_in_monolith()) << "only an exact false excludes";
  // The second b is dropped and the first keeps its place.
  EXPECT_EQ(a.implicit_dependency_archive_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(find_archive("none"), nullptr);

  // Values that cannot be used are replaced one by one: -1 ends as 5 and "x" as 30, while 60 is
  // kept.
  AvailabilityIntervals ai = availability_intervals();
  EXPECT_EQ(ai.local_refresh_sec, 5);
  EXPECT_EQ(ai.sources_refresh_sec, 30);
  EXPECT_EQ(ai.remote_wave_sec, 60);
  // A lifetime is looked up by source type. The 10 for smb is kept, the 0 for http gives 300, and
  // types absent from the catalog, even an unknown one, give 900.
  EXPECT_EQ(ai.ttl_sec("smb"), 10);
  EXPECT_EQ(ai.ttl_sec("http"), 300);
  EXPECT_EQ(ai.ttl_sec("gdrive"), 900);
  EXPECT_EQ(ai.ttl_sec("other"), 900);
}

}  // namespace
}  // namespace qvt
