/*
 * Checks the two halves of the availability column, local and remote, and the offline readiness
 * report. The source tests compare the list the column probes with the list a download uses, since
 * the column would mislead if they differed. The fixture tests build a catalog, a fake Astra
 * release file and optionally a Dunvale kit in a temporary folder, then ask for marks or for the
 * list of problems. Release paths, catalog tables and the manifest cache are process-wide, so they
 * are set before each query and reset afterwards.
 */
#include "utils/kits/component_availability.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/base/component_tag.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "support/files/log_capture.h"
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

// Extra keys are written last, so they can add to or replace the three defaults. The name equals
// the id.
Json source(const std::string& id, const std::string& type, Json extra = Json::object()) {
  Json s = {{"id", id}, {"name", id}, {"type", type}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

std::vector<std::string> ids(const std::vector<Json>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.value("id", ""));
  return out;
}

// The column probes in exactly the order a download tries, and says nothing while listing.
TEST(ComponentAvailabilitySources, SameOrderAsDownload) {
  // "smb_main" and "drive" share priority 5 to test ties, and "web" has none. The three
  // switched-off sources have priority 0, so they would come first if one slipped through.
  const Json globals = Json::array({
      source("smb_main", "smb", {{"priority", 5}}),
      source("ftp_main", "ftp", {{"priority", 1}}),
      source("web", "http"),
      source("drive", "gdrive", {{"priority", 5}}),
      source("off", "ftp", {{"enabled", false}, {"priority", 0}}),
      source("zero", "ftp", {{"enabled", 0}, {"priority", 0}}),
      source("null", "ftp", {{"enabled", nullptr}, {"priority", 0}}),
  });
  struct Case {
    const char* what;
    Json record;
    // No value means that no boxes are given at all, which differs from a map that lacks an id;
    // both leave the source on.
    std::optional<EnabledSources> boxes;
    // Worked example for the mixed row: the global priorities are ftp_main 1, smb_main 5, drive 5,
    // web none; the custom ones are own_a 2, own_b 5. Sorting gives 1, 2, then the three fives
    // with the custom one ahead and the rest in list order, and the source without priority last.
    std::vector<std::string> expected;
  } cases[] = {
      {"every global source by priority; enabled false, 0 and null are off",
       {{"file_name", "f"}},
       std::nullopt,
       {"ftp_main", "smb_main", "drive", "web"}},
      {"an unticked box beats enabled: true; an id without a box counts as ticked",
       {{"file_name", "f"}},
       EnabledSources{{"smb_main", false}, {"ftp_main", true}},
       {"ftp_main", "drive", "web"}},
      {"custom sources sort by priority with the global ones, ahead at equal priority",
       {{"file_name", "f"},
        {"custom_sources", {source("own_b", "http", {{"priority", 5}}), source("own_a", "smb", {{"priority", 2}})}}},
       std::nullopt,
       {"ftp_main", "own_a", "own_b", "smb_main", "drive", "web"}},
      {"custom sources without priority keep list order",
       {{"file_name", "f"}, {"use_global_sources", false}, {"custom_sources", {source("b", "ftp"), source("a", "smb")}}},
       std::nullopt,
       {"b", "a"}},
      {"a custom source hides the global one of its id",
       {{"file_name", "f"}, {"custom_sources", {source("web", "smb", {{"priority", 3}})}}, {"sources", {"web", "ftp_main"}}},
       std::nullopt,
       {"web", "ftp_main"}},
      {"a disabled custom source still hides the global one",
       {{"file_name", "f"}, {"custom_sources", {source("web", "smb", {{"enabled", false}})}}, {"sources", {"web", "drive"}}},
       std::nullopt,
       {"drive"}},
      {"an unticked custom source hides the global one too",
       {{"file_name", "f"}, {"custom_sources", {source("web", "smb")}}, {"sources", {"web", "drive"}}},
       EnabledSources{{"web", false}},
       {"drive"}},
      {"sources: listed order, no priority sort, unknown ids left out",
       {{"file_name", "f"}, {"sources", {"web", "ghost", "", "smb_main", "ftp_main"}}},
       std::nullopt,
       {"web", "smb_main", "ftp_main"}},
      {"sources: [] and no custom source: nothing", {{"file_name", "f"}, {"sources", Json::array()}}, std::nullopt, {}},
      {"no global sources", {{"file_name", "f"}, {"use_global_sources", false}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Captures only the column's call, so that any line it logs fails the test. The download's
    // collector may log, and its text is dropped.
    test::LogCapture quiet;
    const auto column = ids(get_sources_for_component(c.record, c.boxes, &globals));
    EXPECT_EQ(quiet.finish(), "") << "the column lists sources silently";
    test::LogCapture download_log;
    const auto download = ids(collect_component_sources(c.record, c.boxes, globals));
    download_log.finish();
    EXPECT_EQ(column, c.expected);
    // Checked against each other as well as the table, so a change made to only one of the two
    // functions shows up here.
    EXPECT_EQ(column, download);
  }
}

// The local half can be given as a bool or as a ready mark. The remote half has a third state,
// "?", for a result that is not known yet.
TEST(ComponentAvailabilityText, Halves) {
  EXPECT_EQ(availability_text(true, RemoteAvailability::yes), "✓ / ✓");
  EXPECT_EQ(availability_text(false, RemoteAvailability::no), "✗ / ✗");
  EXPECT_EQ(availability_text(true, RemoteAvailability::unsettled), "✓ / ?");
  EXPECT_EQ(availability_text(std::string("✗"), RemoteAvailability::unsettled), "✗ / ?");
}

class ComponentAvailability : public ::testing::Test {
 protected:
  // OfflineReadiness also calls this by hand between its rows, so it has to rebuild all shared
  // state from scratch.
  void SetUp() override {
    archive_seams::set_script_dir_for_tests(tmp.path().string());
    clear_monolith_manifest_cache();
    use_build("1.7.5");
    load_catalog(Json::object());
  }
  void TearDown() override {
    archive_seams::set_script_dir_for_tests("");
    set_release_paths({});
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
  }
  // The catalog below, with `change` applied first.
  void load_catalog(const Json& change) {
    // Three components share one archive, two share another, and "duo_b" has no name, which
    // exercises the grouped messages. "only18" is bound to the 1-8 build, and "plain" has no
    // archive at all.
    Json catalog = Json::parse(R"({
      "astra_build_catalog": {"1-7": {}, "1-8": {}},
      "roles": {"offline_system_update_archive_id": "os_kit"},
      "archives": [
        {"id": "dunvale", "local_path": "Kit/Dunvale.tar.gz", "local_base": "root"},
        {"id": "os_kit", "local_path": "Update/offline_update.tar.gz"},
        {"id": "wine", "local_path": "Wine/wine.tar.gz"},
        {"id": "kit_only", "local_path": "Apps/kit_only.tar.gz"}
      ],
      "components": [
        {"id": "tri_a", "name": "Альфа", "remote_source": {"local_path": "Shared/three.tar.gz"}},
        {"id": "duo_a", "name": "Дельта", "remote_source": {"local_path": "Shared/two.tar.gz"}},
        {"id": "tri_b", "name": "Бета", "remote_source": {"local_path": "Shared/three.tar.gz"}},
        {"id": "duo_b", "remote_source": {"local_path": "Shared/two.tar.gz"}},
        {"id": "tri_c", "name": "Гамма", "remote_source": {"local_path": "Shared/three.tar.gz"}},
        {"id": "only18", "name": "Только 1.8", "platform": "1-8", "remote_source": {"local_path": "Shared/eight.tar.gz"}},
        {"id": "via_wine", "name": "Через Wine", "archive_id": "wine"},
        {"id": "plain"}
      ]})");
    // A merge patch combines objects key by key but replaces arrays whole, so a test can change
    // one role and keep the archives and components.
    catalog.merge_patch(change);
    build_catalog_tables(catalog, std::nullopt);
  }
  // An astra-release of this version; empty: no release file at all.
  void use_build(const std::string& version) {
    // Both paths start out naming files that do not exist, so the release files of the machine
    // running the tests are never read.
    ReleasePaths paths{tmp / "none-astra-release", tmp / "none-os-release"};
    if (!version.empty()) {
      tmp.write("etc/astra-release", "Astra Linux SE " + version + " (orel)\n");
      paths.astra_release = tmp / "etc/astra-release";
    }
    set_release_paths(paths);
  }
  // Takes pairs of archive id and member path and uses them for both the manifest and the tar, so
  // the two always agree.
  void make_kit(const std::vector<std::pair<std::string, std::string>>& listed) {
    fs::create_directories(tmp / "Kit");
    std::vector<test::TarEntry> members;
    for (const auto& [id, member] : listed) members.push_back(tar_file(member, "from kit"));
    write_kit((tmp / "Kit/Dunvale.tar.gz").string(), kit_manifest(listed), members);
    // The kit on disk has just changed, so a manifest read earlier would be out of date.
    clear_monolith_manifest_cache();
  }
  // Without an argument this is the Kelmora folder itself.
  std::string kelmora(const std::string& rel = "") const { return (tmp / "Kelmora" / rel).string(); }

  test::TempDir tmp;
};

TEST_F(ComponentAvailability, LocalHalfAndArchiveRowStatus) {
  tmp.write("Kelmora/Wine/wine.tar.gz", "wine");
  tmp.write("Kelmora/Shared/two.tar.gz", "two");
  tmp.write("Kelmora/Shared/three.tar.gz", "");  // empty: not usable
  make_kit({{"kit_only", "Astra/Kelmora/Apps/kit_only.tar.gz"}});
  // A cell with the prefix "archive:" is looked up as an archive, any other as a component.
  // "kit_only" has no file and gets its mark from the kit alone; "os_kit" is in neither place.
  struct Case {
    std::string cell;
    std::string local;
  } cases[] = {
      {"archive:wine", "✓"},      {"archive:kit_only", "✓"}, {"archive:os_kit", "✗"}, {"archive:ghost", "✗"},
      {"via_wine", "✓"},          {"duo_b", "✓"},            {"tri_a", "✗"},          {"plain", "✗"},
  };
  for (const auto& c : cases) EXPECT_EQ(availability_local_half(c.cell), c.local) << c.cell;

  // A kit member alone: usable offline, yet the row has no file of its own.
  EXPECT_EQ(availability_text(availability_local_half("archive:kit_only"), RemoteAvailability::unsettled), "✓ / ?");
  // The row status looks only at the archive's own file, so it can say absent while the local half
  // says available.
  const auto kit_row = get_archive_status_display("kit_only");
  EXPECT_EQ(kit_row.text, "[---]");
  EXPECT_EQ(kit_row.tag, ComponentTag::missing);
  EXPECT_FALSE(get_archive_has_local_file("kit_only"));

  // Blanks around the id are trimmed.
  const auto wine_row = get_archive_status_display(" wine ");
  EXPECT_EQ(wine_row.text, "[OK]");
  EXPECT_EQ(wine_row.tag, ComponentTag::ok);
  EXPECT_TRUE(get_archive_has_local_file("wine"));
  for (const std::string blank : {"", "   ", "ghost"}) EXPECT_EQ(get_archive_status_display(blank).text, "[---]");
}

// Each row prepares a folder and compares the full list of problems, including its order: Update
// folder, system update kit, then one line per component archive.
TEST_F(ComponentAvailability, OfflineReadiness) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> missing;
  };
  // Components sharing an archive get one line. With three users only the first is named, followed
  // by "и др."; with two, both are named, and "duo_b" appears by its id because it has no name.
  const std::string three = "Альфа и др.: архив не найден";
  const std::string two = "Дельта, duo_b: архив не найден";
  const std::string wine = "Через Wine: архив не найден";
  const std::string no_update = "Папка Update не найдена";
  const std::string no_kit = "Обновление системы: архив не найден (offline_update.tar.gz)";
  // Writes the three archives that the components need on build 1-7, leaving only the update kit
  // to the row itself.
  auto all_component_files = [this] {
    tmp.write("Kelmora/Shared/three.tar.gz", "3");
    tmp.write("Kelmora/Shared/two.tar.gz", "2");
    tmp.write("Kelmora/Wine/wine.tar.gz", "w");
  };
  // Archive lines follow the first component that uses each one: three, two, eight, then wine.
  // "plain" never appears, as it needs no archive.
  const std::vector<Case> cases = {
      {"no Kelmora folder stops at once", [] {}, {"Каталог Kelmora не найден"}},
      {"empty Kelmora folder; the 1-8 component is left out on 1-7",
       [this] { fs::create_directories(kelmora()); },
       {no_update, no_kit, three, two, wine}},
      {"no detected build: every component counts",
       [this] {
         fs::create_directories(kelmora());
         // With no release file there is no build to filter by, so the 1-8 component is reported
         // as well.
         use_build("");
       },
       {no_update, no_kit, three, two, "Только 1.8: архив не найден", wine}},
      {"a detected build not in the catalog counts as none",
       [this] {
         fs::create_directories(kelmora());
         // The catalog knows 1-7 and 1-8 only, so 1.6.0 cannot select a platform and nothing is
         // filtered out.
         use_build("1.6.0");
       },
       {no_update, no_kit, three, two, "Только 1.8: архив не найден", wine}},
      {"Update folder without the kit file",
       [this, all_component_files] {
         fs::create_directories(kelmora("Update"));
         all_component_files();
       },
       {no_kit}},
      {"zero-byte files count as missing",
       [this] {
         // Writing the file also creates the Update folder, so the folder message goes away while
         // the empty kit file is still reported.
         tmp.write("Kelmora/Update/offline_update.tar.gz", "");
         tmp.write("Kelmora/Shared/three.tar.gz", "");
         tmp.write("Kelmora/Shared/two.tar.gz", "2");
         tmp.write("Kelmora/Wine/wine.tar.gz", "w");
       },
       {no_kit, three}},
      {"the kit role's archive has no path",
       [this, all_component_files] {
         // Only the role changes, and it now names an id without a record. The message therefore
         // gives the reason the path failed and not a file name.
         load_catalog(Json::parse(R"({"roles": {"offline_system_update_archive_id": "ghost_kit"}})"));
         fs::create_directories(kelmora("Update"));
         all_component_files();
       },
       {"Обновление системы: не удалось определить путь архива (Архив не найден в каталоге)"}},
      {"everything on disk or in the Dunvale kit",
       [this] {
         fs::create_directories(kelmora());
         tmp.write("Kelmora/Shared/three.tar.gz", "3");
         tmp.write("Kelmora/Shared/two.tar.gz", "2");
         // The update kit is found inside Dunvale, so the absent Update folder is no longer a
         // problem either.
         make_kit({{"os_kit", "Astra/Kelmora/Update/offline_update.tar.gz"}, {"wine", "Astra/Kelmora/Wine/wine.tar.gz"}});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework runs SetUp once per test, not per row, so each row repeats the cycle itself.
    // State is reset first, then the folder is emptied, then SetUp runs again before the row adds
    // its files.
    TearDown();
    fs::remove_all(tmp.path());
    // remove_all deletes the temporary folder itself too, so it has to be made again before
    // anything is written.
    fs::create_directories(tmp.path());
    SetUp();
    c.prepare();
    const auto result = check_offline_readiness();
    EXPECT_EQ(result.missing, c.missing);
    // Ready means exactly that the list is empty; the two must never disagree.
    EXPECT_EQ(result.ready, c.missing.empty());
  }
}

}  // namespace
}  // namespace qvt
