// Consistency of the catalog and sources files that ship with the program.
#include "support/files/test_paths.h"
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/config/config.h"
#include "core/config/sources.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Loads the shipped catalog into the process-wide tables before each test and empties them
// afterwards, so that later tests in the same process do not see it. The tests read the tables
// through the global accessors and lookups.
class ShippedCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigPaths paths;
    paths.catalog_dir = qvt::test::test_source_dir() / "resources" / "Code" / "catalog";
    // The release files come from the test data and not from the machine, so the build is 1-8
    // wherever the tests run.
    paths.release = {qvt::test::test_data_dir() / "catalog/release/none",
                     qvt::test::test_data_dir() / "catalog/release/os-release-astra-1.8"};
    load_configuration(paths);
  }
  void TearDown() override {
    build_catalog_tables(Json::object(), std::nullopt);
    set_sources_tables(Json::object());
    set_release_paths({});
  }
};

TEST_F(ShippedCatalog, ComponentsAreCompleteAndConsistent) {
  const Json& components = components_config();
  std::set<std::string> categories;
  // Gathers the categories in use, so that the list below can check that each one has at least one
  // component.
  for (const auto& [id, rec] : components.items()) categories.insert(ComponentRecord(rec).category());
  for (const char* c : {"wine_packages", "wine_environment", "winetricks", "system_config", "application",
                        "desktop_shortcut", "apt_packages", "wine_application", "wine_config"})
    EXPECT_TRUE(categories.count(c)) << c;

  for (const char* id : {"tovrix_wineprefix", "astra_wine_9", "wine_system", "application_shortcut",
                         "system_settings", "ptrace_scope", "sudo_nopasswd_all", "winetricks"})
    EXPECT_NE(find_component(id), nullptr) << id;
  EXPECT_FALSE(ComponentRecord(*find_component("tovrix_wineprefix")).wineprefix_path().empty());
  EXPECT_TRUE(json_list(*find_component("application_shortcut"), "shortcut_variants").size() == 3);

  // The dependency checks would pass on a catalog without dependencies. These flags prove that the
  // loop met at least one dependency, and at least one on a section header.
  bool header_with_children = false, dependency_edge = false;
  for (const auto& [id, rec] : components.items()) {
    ComponentRecord r(rec);
    for (const auto& dep : r.dependencies()) {
      EXPECT_NE(find_component(dep), nullptr) << id << " -> " << dep;
      dependency_edge = true;
      // A child is tied to its header by listing it as a dependency, so the flag is set from the
      // child's side.
      if (find_component(dep) && ComponentRecord(*find_component(dep)).section_header()) {
        header_with_children = true;
      }
    }
    // A component that names an archive needs both ends: the archive must exist, and the
    // component's own remote source must give a local path.
    if (!r.archive_id().empty()) {
      EXPECT_NE(find_archive(r.archive_id()), nullptr) << id;
      EXPECT_FALSE(r.remote_source().local_path().empty()) << id;
    }
    if (r.has("full_prefix_archive_id")) {
      EXPECT_NE(find_archive(r.text("full_prefix_archive_id")), nullptr) << id;
    }
    if (r.is_template()) {
      // rfind with position 0 is a prefix test: an id that starts with wine_app_ gives 0, and one
      // that has it further on gives npos.
      EXPECT_EQ(id.rfind("wine_app_", 0), 0u) << id;
      for (const char* f : {"name", "default_path", "install_method", "uninstall_method", "default_uninstall_paths"})
        EXPECT_TRUE(r.has(f)) << id << ": " << f;
    }
    if (r.category() == "wine_environment") {
      EXPECT_FALSE(r.wineprefix_path().empty()) << id;
    }
  }
  EXPECT_TRUE(header_with_children);
  EXPECT_TRUE(dependency_edge);

  // No dependency cycle.
  std::map<std::string, int> state;
  // Depth-first search with three states: 0 not visited, 1 on the current path, 2 finished. With a
  // -> b -> a, both a and b are at 1 when a is met again, which is the cycle. The states are
  // shared by all starting ids, so a finished component is not searched twice.
  std::function<bool(const std::string&)> acyclic = [&](const std::string& id) {
    if (state[id] == 1) return false;
    if (state[id] == 2) return true;
    state[id] = 1;
    // Unknown ids are skipped, since at() would throw on them; the loop above already reports
    // them. On a cycle the function returns before setting 2, so other ids that lead into it fail
    // as well.
    for (const auto& dep : ComponentRecord(components.at(id)).dependencies())
      if (components.contains(dep) && !acyclic(dep)) return false;
    state[id] = 2;
    return true;
  };
  for (const auto& [id, rec] : components.items()) EXPECT_TRUE(acyclic(id)) << id;
}

TEST_F(ShippedCatalog, ArchivesRolesAndBuilds) {
  ASSERT_NE(find_archive("dunvale"), nullptr);
  EXPECT_EQ(ArchiveRecord(*find_archive("dunvale")).monolith_role(), "output");

  // The archive is found through its role and not by a fixed id, so its id can change in the
  // catalog without breaking this test.
  const std::string update_id = catalog_role(ROLE_OFFLINE_SYSTEM_UPDATE_ARCHIVE);
  ASSERT_NE(find_archive(update_id), nullptr);
  ArchiveRecord update(*find_archive(update_id));
  EXPECT_EQ(update.local_prepare_kind(), "offline_repo");
  // The builder writes Update/<name from the template>; the archive must point there.
  EXPECT_EQ(update.local_path(),
            "Update/" + catalog_global_config().at("offline_update_archive_name_template").get<std::string>());

  for (const char* b : {"1-7", "1-8"}) {
    auto entry = find_build_catalog_entry(b);
    ASSERT_TRUE(entry) << b;
    EXPECT_FALSE(entry->codename.empty()) << b;
  }
  EXPECT_EQ(get_astra_build(), "1-8");
  // The build is already filled in after loading. The path also equals the one made from the
  // template above, so the template must have been filled in the same way.
  EXPECT_EQ(update.local_path(), "Update/Update_Astra_1-8.tar.gz");
  // Searching the dumped text covers every field at any depth, so a placeholder left in a rarely
  // used field is found too.
  EXPECT_EQ(catalog_archives().dump().find("{ASTRA_BUILD}"), std::string::npos);
  EXPECT_EQ(components_config().dump().find("{ASTRA_BUILD}"), std::string::npos);

  std::set<std::string> ids;
  for (const auto& a : catalog_archives()) {
    ArchiveRecord r(a);
    // insert returns false in second when the id is already in the set, which shows a duplicate.
    EXPECT_TRUE(ids.insert(r.id()).second) << "repeated archive id " << r.id();
    EXPECT_FALSE(r.local_path().empty()) << r.id();
    EXPECT_TRUE(r.local_base() == "kelmora" || r.local_base() == "root") << r.id();
    for (const auto& dep : r.implicit_dependency_archive_ids()) {
      EXPECT_NE(find_archive(dep), nullptr) << r.id();
    }
  }
}

TEST_F(ShippedCatalog, SourcesCoverEveryTypeAndHoldNoPasswords) {
  std::set<std::string> component_types, update_types;
  for (const auto& s : component_sources_config()) component_types.insert(SourceRecord(s).type());
  for (const auto& s : update_sources_config()) update_types.insert(SourceRecord(s).type());
  // The whole set is compared, so a missing type and an unexpected new one both fail. Update
  // sources need only include git.
  EXPECT_EQ(component_types, (std::set<std::string>{"smb", "ftp", "http", "https", "gdrive"}));
  EXPECT_TRUE(update_types.count("git"));

  std::set<std::string> repo_ids;
  for (const auto& s : repository_sources_config()) repo_ids.insert(RepositorySourceRecord(s).id());
  EXPECT_TRUE(repo_ids.count("smb_astra"));
  std::set<std::string> platforms;
  for (const auto& p : repository_presets_config()) {
    RepositoryPresetRecord r(p);
    // A preset refers to its repository by id, so the ids are gathered before the presets are
    // walked.
    EXPECT_TRUE(repo_ids.count(r.source_id())) << r.name();
    platforms.insert(r.platform());
  }
  EXPECT_EQ(platforms, (std::set<std::string>{"1-7", "1-8"}));

  // Walks objects and arrays to any depth. A key that contains "password" may hold only an empty
  // string, so null or a number fails as well as text. It is a std::function because the lambda
  // calls itself.
  std::function<void(const Json&)> no_password = [&](const Json& j) {
    if (j.is_object())
      for (const auto& [k, v] : j.items()) {
        EXPECT_FALSE(k.find("password") != std::string::npos && !(v.is_string() && v.get<std::string>().empty()))
            << k;
        no_password(v);
      }
    else if (j.is_array())
      for (const auto& v : j) no_password(v);
  };
  // The tables are listed by address, so they are walked in place and not copied.
  for (const Json* t : {&update_sources_config(), &component_sources_config(), &repository_sources_config(),
                        &catalog_archives()})
    no_password(*t);
}

}  // namespace
}  // namespace qvt
