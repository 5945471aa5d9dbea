/*
 * Checks how a catalog record turns into a path on disk, what is said about the file there, how
 * archives are ordered for display and how a role names its archive. Each test loads a small
 * catalog into process-wide tables through the fixture, with a temporary folder as the script
 * directory, and then queries by archive id. The catalog has to be loaded before the first query,
 * and TearDown empties it again so that no records leak into other tests.
 */
#include "utils/kits/archive_catalog_paths.h"

#include <gtest/gtest.h>

#include "core/config/catalog.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_roles.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {

class ArchiveCatalogPaths : public ::testing::Test {
 protected:
  void SetUp() override { archive_seams::set_script_dir_for_tests(tmp_.path().string()); }
  void TearDown() override {
    build_catalog_tables(Json::object(), std::nullopt);
    archive_seams::set_script_dir_for_tests("");
  }
  // Builds the tables from the given archives and no components. Other top-level keys, such as
  // "roles", come in through extra; its "archives" and "components" would be overwritten.
  void catalog(Json archives, Json extra = Json::object()) {
    Json c = extra;
    c["archives"] = std::move(archives);
    c["components"] = Json::array();
    build_catalog_tables(c, std::nullopt);
  }
  test::TempDir tmp_;
};

TEST_F(ArchiveCatalogPaths, ResolvesByLocalBase) {
  // Without a local_base the path falls under Kelmora, just as with "kelmora". The base is trimmed
  // but case-sensitive: " root " works and "Root" is an error. An absolute local_path wins even
  // over an unknown base.
  catalog(Json::parse(R"([
    {"id": "k", "local_path": "Wine/a.tar.gz"},
    {"id": "k2", "local_path": "b.tar", "local_base": "kelmora"},
    {"id": "root", "local_path": "Dunvale.tar.gz", "local_base": " root "},
    {"id": "cap", "local_path": "x", "local_base": "Root"},
    {"id": "abs", "local_path": "/opt/kit/x.tar", "local_base": "bogus"},
    {"id": "nolp", "local_base": "root"},
    {"id": "blank", "local_path": "   "}
  ])"));
  const std::string start = tmp_.path().string(), kelmora = start + "/Kelmora";
  // Each row sets either a path or an error. Both are compared as optionals, so a result carrying
  // both would fail.
  struct Case {
    const char* id;
    std::optional<std::string> path;
    std::optional<std::string> error;
  };
  // Only an absent local_path is an error. The blank one is joined untrimmed, giving a path that
  // ends in three spaces.
  const Case cases[] = {
      {"k", kelmora + "/Wine/a.tar.gz", {}},
      {"k2", kelmora + "/b.tar", {}},
      {"root", start + "/Dunvale.tar.gz", {}},
      {"cap", {}, "Некорректный local_base в каталоге архива: Root"},
      {"abs", "/opt/kit/x.tar", {}},
      {"nolp", {}, "В каталоге не указан local_path"},
      {"blank", kelmora + "/   ", {}},
      {"unknown", {}, "Архив не найден в каталоге"},
  };
  for (const auto& c : cases) {
    auto r = resolve_catalog_archive_full_path(c.id);
    EXPECT_EQ(r.path, c.path) << c.id;
    EXPECT_EQ(r.error, c.error) << c.id;
  }
  EXPECT_EQ(resolve_archive_catalog_path("k").path, _resolve_archive_full_path("k").path);
}

// A zero-byte file is a file but not a usable archive, so is_file and archive_has_nonempty_file
// differ for "empty".
TEST_F(ArchiveCatalogPaths, FileState) {
  catalog(Json::parse(R"([{"id": "full", "local_path": "f.bin"}, {"id": "empty", "local_path": "e.bin"},
                          {"id": "cap", "local_path": "x", "local_base": "Root"}])"));
  tmp_.write("Kelmora/f.bin", "data");
  tmp_.write("Kelmora/e.bin", "");
  // Ids are trimmed first: blanks alone are rejected as an id, while " empty " further down finds
  // its record.
  auto bad = archive_catalog_path_and_isfile("  ");
  EXPECT_EQ(bad.resolve_error, "Некорректный archive_id");
  auto cap = archive_catalog_path_and_isfile("cap");
  EXPECT_FALSE(cap.full_path);
  EXPECT_TRUE(cap.resolve_error);
  auto empty = archive_catalog_path_and_isfile(" empty ");
  EXPECT_TRUE(empty.is_file);
  EXPECT_TRUE(archive_has_nonempty_file("full"));
  EXPECT_FALSE(archive_has_nonempty_file("empty"));
  // An id whose path cannot be resolved gives plain false, as does one without a record.
  EXPECT_FALSE(archive_has_nonempty_file("cap"));
  EXPECT_FALSE(archive_has_nonempty_file("missing"));
}

TEST_F(ArchiveCatalogPaths, DisplayOrder) {
  catalog(Json::parse(R"([
    {"id": "z", "local_path": "z", "sort_priority": 5, "display_name": "Same"},
    {"id": "a", "local_path": "a", "sort_priority": 5, "display_name": "Same"},
    {"id": "digits", "local_path": "d", "sort_priority": "3"},
    {"id": "junk", "local_path": "j", "sort_priority": "soon"},
    {"id": "late", "local_path": "l", "sort_priority": 20000},
    {"id": "named", "local_path": "n", "sort_priority": 5, "display_name": "Alpha"}
  ])"));
  // The key is priority, display name, id. A priority that is not a number, like "soon", counts as
  // 1000, the same as none at all.
  EXPECT_EQ(catalog_archive_entry_sort_key(*find_archive("junk")), (ArchiveSortKey{1000, "", "junk"}));
  EXPECT_EQ(catalog_archive_entry_sort_key(Json::object()), (ArchiveSortKey{1000, "", ""}));
  // "digits" leads because the string "3" is read as 3. At priority 5 "Alpha" precedes "Same", and
  // the two "Same" entries fall back to their ids, a before z. Ids without a record are kept,
  // after the default 1000 and before 20000.
  EXPECT_EQ(sort_archive_ids_for_ui_order({"late", "ghost", "junk", "z", "a", "digits", "named", ""}),
            (std::vector<std::string>{"digits", "named", "a", "z", "junk", "", "ghost", "late"}));
  EXPECT_TRUE(sort_archive_ids_for_ui_order({}).empty());
}

TEST_F(ArchiveCatalogPaths, Roles) {
  struct Case {
    const char* roles;
    std::string expected;
  };
  // A usable role value is a string with something in it, and it is trimmed. A number, blanks, no
  // key, or roles that are not an object all give the built-in id.
  const Case cases[] = {
      {R"({"offline_system_update_archive_id": " update_kit "})", "update_kit"},
      {R"({"offline_system_update_archive_id": 7})", "offline_system_update"},
      {R"({"offline_system_update_archive_id": "   "})", "offline_system_update"},
      {R"({})", "offline_system_update"},
      {R"(["not", "an", "object"])", "offline_system_update"},
  };
  for (const auto& c : cases) {
    catalog(Json::array(), Json{{"roles", Json::parse(c.roles)}});
    EXPECT_EQ(get_offline_system_update_archive_id(), c.expected) << c.roles;
  }
  // For a role the catalog does not name, the caller's default is returned, or nothing if none was
  // given.
  EXPECT_EQ(get_role_archive_id("other", std::string("dflt")), "dflt");
  EXPECT_EQ(get_role_archive_id("other"), std::nullopt);
}

}  // namespace
}  // namespace qvt
