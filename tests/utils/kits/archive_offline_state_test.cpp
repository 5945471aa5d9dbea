/*
 * Checks when an archive counts as available offline and how it is brought to its place on disk. A
 * non-empty file at the catalog path comes first; failing that, the archive may be extracted from
 * the Dunvale kit, one large tar with a manifest that maps archive ids to members. The fixture
 * loads one catalog for all tests, and each test then creates the kit or single files as needed.
 * Catalog tables, script directory and manifest cache are process-wide, so both SetUp and TearDown
 * reset them.
 */
#include "utils/kits/archive_offline_state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/catalog.h"
#include "support/fakes/progress_fakes.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_manifest.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::kit_manifest;
using test::tar_file;
using test::write_kit;

class ArchiveOfflineState : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_seams::set_script_dir_for_tests(tmp_.path().string());
    // A manifest cached by an earlier test would describe a kit in another temporary folder.
    clear_monolith_manifest_cache();
    // The records cover the special cases: "dunvale" is the kit itself, "solo" is barred from the
    // kit, "blank" has a path of spaces, and "uses_ghost" names an archive without a record.
    build_catalog_tables(Json::parse(R"({
      "archives": [
        {"id": "dunvale", "local_path": "Kit/Dunvale.tar.gz", "local_base": "root"},
        {"id": "wine", "local_path": "Wine/wine.tar.gz"},
        {"id": "solo", "local_path": "solo.tar.gz", "include_in_monolith": false},
        {"id": "blank", "local_path": "   "}
      ],
      "components": [
        {"id": "uses_wine", "archive_id": "wine"},
        {"id": "uses_ghost", "archive_id": "ghost", "remote_source": {"local_path": "ghost.tar.gz"}},
        {"id": "own_file", "remote_source": {"local_path": " Apps/app.tar.gz "}},
        {"id": "no_source"}
      ]})"),
                         std::nullopt);
  }
  void TearDown() override {
    archive_seams::set_script_dir_for_tests("");
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
  }
  // Directly under the script directory, not under Kelmora, since the record's local_base is
  // "root".
  std::string kit() const { return (tmp_ / "Kit/Dunvale.tar.gz").string(); }
  // Lists "solo" and the kit itself on purpose, so the tests show that a manifest entry alone is
  // not enough. The member texts differ from those of files written to disk, which reveals where a
  // file came from.
  void make_kit() {
    fs::create_directories(tmp_ / "Kit");
    write_kit(kit(),
              kit_manifest({{"wine", "Astra/Kelmora/Wine/wine.tar.gz"},
                            {"solo", "Astra/Kelmora/solo.tar.gz"},
                            {"dunvale", "Astra/Kelmora/Dunvale.tar.gz"}}),
              {tar_file("Astra/Kelmora/Wine/wine.tar.gz", "wine from kit"),
               tar_file("Astra/Kelmora/solo.tar.gz", "solo from kit"),
               tar_file("Astra/Kelmora/Dunvale.tar.gz", "kit in kit")});
  }
  test::TempDir tmp_;
};

TEST_F(ArchiveOfflineState, KitItselfIsOnlyItsOwnFile) {
  // An absent file is no blocking error: the caller gets the target path and can still download to
  // it.
  auto missing = ensure_catalog_archive_local_or_monolith("dunvale");
  EXPECT_FALSE(missing.file_ready);
  EXPECT_EQ(missing.full_path, kit());
  EXPECT_FALSE(missing.blocking_error);
  EXPECT_TRUE(fs::is_directory(tmp_ / "Kit")) << "the folder is made for a download";
  EXPECT_FALSE(archive_offline_available("dunvale"));

  make_kit();  // lists "dunvale" too, which must never count
  EXPECT_FALSE(archive_in_monolith("dunvale"));
  EXPECT_TRUE(archive_offline_available("dunvale")) << "its own non-empty file";
}

TEST_F(ArchiveOfflineState, ZeroByteFileIsTakenFromTheKit) {
  make_kit();
  // An empty file at the target must neither count as ready nor stop the extraction over it.
  tmp_.write("Kelmora/Wine/wine.tar.gz", "");
  EXPECT_TRUE(archive_offline_available("wine")) << "through the kit";
  std::vector<std::string> reports;
  // The two integers of the progress call are ignored; type, stage and details are joined into one
  // string for comparison.
  auto ready = ensure_catalog_archive_local_or_monolith(
      "wine", [&](const std::string& type, const std::string& stage, int, int, const std::string& details) {
        reports.push_back(type + "|" + stage + "|" + details);
      });
  EXPECT_TRUE(ready.file_ready);
  // The member Astra/Kelmora/Wine/wine.tar.gz lands at the catalog path under the script
  // directory, without the leading "Astra".
  EXPECT_EQ(ready.full_path, (tmp_ / "Kelmora/Wine/wine.tar.gz").string());
  EXPECT_EQ(test::TempDir::read(*ready.full_path), "wine from kit");
  EXPECT_EQ(reports, std::vector<std::string>{"wine_install|Загрузка архива: wine|Извлечение из монолита (Dunvale)…"});
  EXPECT_TRUE(component_archive_offline_available("uses_wine"));
}

// Without a manager of its own, the kit step shows on the process-wide panel.
TEST_F(ArchiveOfflineState, KitStepReportsToGlobalPanel) {
  make_kit();
  // Has to exist before the call, which is given no progress callback and so reports to the global
  // panel.
  test::GlobalRecordingPanel panel;
  auto ready = ensure_catalog_archive_local_or_monolith("wine");
  // Delivers the pending updates; the stages are read only after this.
  panel.flush();
  EXPECT_TRUE(ready.file_ready);
  auto stages = panel.stages();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "Загрузка архива: wine"), stages.end()) << testing::PrintToString(stages);
  // The process name is the archive id plus "_install".
  EXPECT_EQ(panel.manager->current_process(), "wine_install");
}

TEST_F(ArchiveOfflineState, KeptOutOfTheKitCountsOnlyItsOwnFile) {
  make_kit();
  EXPECT_FALSE(archive_in_monolith("solo"));
  EXPECT_FALSE(archive_offline_available("solo"));
  // The kit holds a member for "solo", yet nothing is extracted, because include_in_monolith is
  // false.
  auto ready = ensure_catalog_archive_local_or_monolith("solo");
  EXPECT_FALSE(ready.file_ready);
  EXPECT_FALSE(fs::exists(tmp_ / "Kelmora/solo.tar.gz"));
  tmp_.write("Kelmora/solo.tar.gz", "own");
  EXPECT_TRUE(archive_offline_available("solo"));
}

TEST_F(ArchiveOfflineState, AvailabilityTable) {
  // This file is where the component's own local_path points. It does not help: once an archive_id
  // is given, its record decides, and "ghost" has none.
  tmp_.write("Kelmora/ghost.tar.gz", "a file where the ghost archive would be");
  tmp_.write("Kelmora/Apps/app.tar.gz", "app");
  struct Case {
    const char* label;
    // Computed while the table is being built, so the files above must be written before it.
    bool value;
    bool expected;
  };
  // No kit is made in this test, so only files on disk can give true. "own_file" also shows that "
  // Apps/app.tar.gz " is trimmed.
  const Case cases[] = {
      {"blank local_path", archive_offline_available("blank"), false},
      {"unknown archive", archive_offline_available("nothing"), false},
      {"blank id", archive_offline_available("  "), false},
      {"no kit, no file", archive_offline_available("wine"), false},
      {"archive_id without a record", component_archive_offline_available("uses_ghost"), false},
      {"own local_path under Kelmora", component_archive_offline_available("own_file"), true},
      {"no remote_source", component_archive_offline_available("no_source"), false},
      {"unknown component", component_archive_offline_available("nope"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.label;

  // Unlike an absent file, an unknown id is blocking, since there is no path to download to.
  auto unknown = ensure_catalog_archive_local_or_monolith("nothing");
  EXPECT_EQ(unknown.blocking_error, "Архив не найден в каталоге");
  // A value that is not a string, or a string without a template, comes back unchanged.
  EXPECT_EQ(render_archive_template_field(Json(5)), Json(5));
  EXPECT_EQ(render_archive_template_field(Json("plain")), Json("plain"));
}

}  // namespace
}  // namespace qvt
