/*
 * Checks how application instances are created, looked up and removed per wine prefix, against a
 * small catalog parsed from inline JSON. SetUp rebuilds the catalog tables before each test, and
 * the manager under test then combines a prefix row with a template row into one stored record.
 * Success, repeated requests, failures and concurrent use are covered in turn, all through the
 * same manager interface.
 */
#include "managers/wine_application_instances.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/config/catalog.h"

namespace qvt {
namespace {

class WineInstancesTest : public ::testing::Test {
 protected:
  // The incomplete rows each serve a failure case: p_nopath has no wineprefix_path,
  // wine_app_broken has no default_path, plain is not marked as a template, and notepad is a
  // template whose id lacks the wine_app_ start. Completing one of them would make its failure
  // case pass creation.
  void SetUp() override {
    build_catalog_tables(Json::parse(R"({"components": [
      {"id": "p1", "category": "wine_environment", "wineprefix_path": "~/.wine-p1", "wine_source": "system"},
      {"id": "p_nopath", "category": "wine_environment"},
      {"id": "wine_app_notepad", "template": true, "name": "Блокнот", "default_path": "drive_c/np/np.exe",
       "install_method": "installer", "uninstall_method": "remove_paths",
       "default_uninstall_paths": ["drive_c/np"], "download_url": "https://example.org/np.exe"},
      {"id": "wine_app_broken", "template": true, "name": "Без пути", "install_method": "installer",
       "uninstall_method": "remove_paths", "default_uninstall_paths": []},
      {"id": "plain", "name": "Не шаблон"},
      {"id": "notepad", "template": true, "name": "Без метки", "default_path": "drive_c/np/np.exe",
       "install_method": "installer", "uninstall_method": "remove_paths", "default_uninstall_paths": []}
    ], "archives": []})"), std::nullopt);
  }
  // Constructed with the fixture, before SetUp runs, so the catalog rows above are not yet in
  // place for this test when its constructor executes.
  WineApplicationInstanceManager manager;
};

TEST_F(WineInstancesTest, BuildsTheInstanceRecord) {
  auto [id, instance] = manager.get_or_create_instance("p1", "wine_app_notepad");
  EXPECT_EQ(id, "p1__wine_app_notepad");
  const Json& r = instance.config;
  EXPECT_EQ(r["name"], "Блокнот");
  EXPECT_EQ(r["wineprefix_path"], "~/.wine-p1");  // unexpanded
  EXPECT_EQ(r["wine_source"], "system");
  // The template's single default_path becomes a one-element list, still relative to the prefix.
  EXPECT_EQ(r["check_paths"], Json::array({"drive_c/np/np.exe"}));
  EXPECT_EQ(r["dependencies"], Json::array({"p1"}));
  EXPECT_EQ(r["category"], "wine_application");
  // The template row sets no install_args, checksum, sort order or selectable flag, so these
  // values are defaults filled in during creation.
  EXPECT_EQ(r["install_args"], Json::array({"/S"}));
  EXPECT_TRUE(r["download_sha256"].is_null());
  EXPECT_EQ(r["sort_order"], 999);
  EXPECT_EQ(r["gui_selectable"], true);
}

TEST_F(WineInstancesTest, SecondRequestReturnsTheStoredInstance) {
  manager.get_or_create_instance("p1", "wine_app_notepad");
  manager.get_or_create_instance("p1", "wine_app_notepad");
  EXPECT_EQ(manager.get_instances_for_wineprefix("p1").size(), 1u);
  ASSERT_TRUE(manager.get_instance_config("p1__wine_app_notepad"));
  // Removal reports the ids it dropped, so a second removal of the same prefix returns an empty
  // list rather than failing.
  EXPECT_EQ(manager.remove_instances_for_wineprefix("p1"), std::vector<std::string>{"p1__wine_app_notepad"});
  EXPECT_FALSE(manager.get_instance_config("p1__wine_app_notepad"));
  EXPECT_TRUE(manager.remove_instances_for_wineprefix("p1").empty());
}

TEST_F(WineInstancesTest, FailuresCarryTheirMessagesAndStoreNothing) {
  struct Case { const char* prefix; const char* tmpl; const char* message; };
  const Case cases[] = {
      {"missing", "wine_app_notepad", "Wineprefix missing не найден в COMPONENTS_CONFIG"},
      {"p1", "plain", "Шаблон plain не найден в COMPONENTS_CONFIG или не является шаблоном"},
      {"p1", "absent", "Шаблон absent не найден в COMPONENTS_CONFIG или не является шаблоном"},
      // Without the template mark its instances could not be told from other rows.
      {"p1", "notepad", "Шаблон notepad не найден в COMPONENTS_CONFIG или не является шаблоном"},
      {"p_nopath", "wine_app_notepad", "В конфигурации компонента p_nopath не задан wineprefix_path."},
  };
  for (const auto& c : cases) {
    try {
      manager.get_or_create_instance(c.prefix, c.tmpl);
      // ADD_FAILURE does not leave the loop, so the remaining cases still run.
      ADD_FAILURE() << c.prefix << "/" << c.tmpl << " did not fail";
    } catch (const WineInstanceError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(manager.get_or_create_instance("p1", "wine_app_broken"), WineInstanceError);
  // Five of the failed calls used p1 or p_nopath as the prefix, so a record stored before
  // validation finished would show up here.
  EXPECT_TRUE(manager.get_instances_for_wineprefix("p1").empty());
  EXPECT_TRUE(manager.get_instances_for_wineprefix("p_nopath").empty());
}

class WineInstancesThreads : public WineInstancesTest {};

TEST_F(WineInstancesThreads, ReadsWhileAnotherThreadCreatesAndRemoves) {
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      manager.get_or_create_instance("p1", "wine_app_notepad");
      manager.remove_instances_for_wineprefix("p1");
    }
  });
  // The lookup may hit or miss depending on timing, so its result is not checked; the test
  // exercises overlapping access only.
  for (int i = 0; i < 100; ++i) manager.get_instance_config("p1__wine_app_notepad");
  writer.join();
}

}  // namespace
}  // namespace qvt
