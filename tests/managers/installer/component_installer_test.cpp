/*
 * Checks the lookups an installer does before it acts: which handler serves an id, whether a
 * component is a leaf child, which record belongs to an id and whether it is installed. Instances
 * are created from a template through wine_app_manager, and the id it returns is then looked up
 * like an id from the catalog. A test that changes the catalog rebuilds the tables before it makes
 * its installer, because the constructor builds the dependency graph from them.
 */
#include "managers/installer/component_installer.h"

#include <gtest/gtest.h>

#include "support/fakes/installer_fakes.h"

namespace qvt {
namespace {

using test::InstallerFixture;

class ComponentInstallerLookups : public InstallerFixture {};

TEST_F(ComponentInstallerLookups, ConstructorBuildsTheGraphOverTheCatalog) {
  auto installer = make_installer();
  ASSERT_NE(installer->dependency_graph, nullptr);
  EXPECT_TRUE(installer->dependency_graph->has_node("sc"));
  // The root is found by following the dependencies of sc upwards until a component is reached
  // that has none.
  EXPECT_EQ(installer->dependency_graph->get_root_parent("sc"), "w9");
  EXPECT_FALSE(installer->skip_pkg_process_warning_this_session());

  // Every argument is optional: console mode's bare installer.
  ComponentInstaller bare;
  // Without handlers both lookups return null, so callers have to check the result.
  EXPECT_EQ(bare._get_any_handler(), nullptr);
  EXPECT_EQ(bare._get_handler_for_component("w9"), nullptr);
}

TEST_F(ComponentInstallerLookups, HandlerChoice) {
  auto installer = make_installer();
  auto instance_id = installer->wine_app_manager.get_or_create_instance("pfx", "wine_app_tpl").first;
  // Handlers are compared by address, so each lookup has to return the very object registered in
  // the table.
  ComponentHandler* apps = installer->component_handlers.find("wine_application");
  struct Case {
    std::string id;
    ComponentHandler* expected;
  } cases[] = {
      {"w9", installer->component_handlers.find("wine_packages")},
      {"sc", installer->component_handlers.find("desktop_shortcut")},
      {instance_id, apps},
      {"wine_app_tpl", apps},  // a template with a category takes its category's handler
      {"unknown", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(installer->_get_handler_for_component(c.id), c.expected) << c.id;
  // The first registered handler controls the Wine processes.
  EXPECT_EQ(installer->_get_any_handler(), installer->component_handlers.find("wine_packages"));

  // A category missing from the table has no handler.
  ComponentHandlerTable partial;
  // The first entry is the wine_packages handler, as the check above has just shown.
  partial.add("wine_packages", installer->component_handlers.entries().front().second);
  ComponentInstaller small(partial, nullptr, nullptr, nullptr, nullptr, seams());
  // sc is in the catalog and has a category, but this table holds no handler for it.
  EXPECT_EQ(small._get_handler_for_component("sc"), nullptr);
}

TEST_F(ComponentInstallerLookups, TemplateWithoutCategoryIsRefused) {
  Json catalog = test::installer_test_catalog();
  // The record is marked as a template and has no category from which a handler could be chosen.
  catalog["components"].push_back({{"id", "bare_tpl"}, {"template", true}});
  build_catalog_tables(catalog, std::nullopt);
  test::LogWindow window;
  // The refusal is reported through the global window, so it is set before the lookup.
  set_gui_instance(&window);
  auto installer = make_installer();
  EXPECT_EQ(installer->_get_handler_for_component("bare_tpl"), nullptr);
  EXPECT_TRUE(window.logged("попытка установить шаблон bare_tpl напрямую"));
}

TEST_F(ComponentInstallerLookups, LeafChildren) {
  auto installer = make_installer();
  auto instance_id = installer->wine_app_manager.get_or_create_instance("pfx", "wine_app_tpl").first;
  // A leaf child needs both conditions: it depends on something, and nothing depends on it. app
  // fails the second and sys the first.
  EXPECT_TRUE(installer->_is_leaf_child_component("sc"));
  EXPECT_TRUE(installer->_is_leaf_child_component("verb"));
  EXPECT_FALSE(installer->_is_leaf_child_component("app")) << "sc depends on it";
  EXPECT_FALSE(installer->_is_leaf_child_component("sys")) << "a leaf without dependencies";
  EXPECT_FALSE(installer->_is_leaf_child_component(instance_id));
}

TEST_F(ComponentInstallerLookups, InstanceIsTestedAgainstItsOwnRecordAndPrefix) {
  Json catalog = test::installer_test_catalog();
  auto prefix_dir = dir / "prefix";
  // The loop takes a reference, so the path goes into the catalog itself. It points the prefix at
  // the temporary folder, where a plain file can stand for an installed program.
  for (auto& c : catalog["components"])
    if (c["id"] == "pfx") c["wineprefix_path"] = prefix_dir.string();
  build_catalog_tables(catalog, std::nullopt);
  auto installer = make_installer();
  auto id = installer->wine_app_manager.get_or_create_instance("pfx", "wine_app_tpl").first;
  EXPECT_FALSE(installer->check_component_status(id));
  dir.write("prefix/drive_c/Tpl/tpl.exe", "MZ");
  // The same installer said no a moment ago, so the answer follows the files in the prefix and is
  // not kept from the first call.
  EXPECT_TRUE(installer->check_component_status(id));
  ASSERT_TRUE(installer->_get_component_config(id));
  // The instance has a record of its own that names the template it was made from.
  EXPECT_EQ(json_text(*installer->_get_component_config(id), "template_id"), "wine_app_tpl");
  EXPECT_FALSE(installer->_get_component_config("unknown"));
}

}  // namespace
}  // namespace qvt
