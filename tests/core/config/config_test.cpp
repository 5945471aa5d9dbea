/*
 * Checks the catalog folder lookup against a scratch directory tree, then stores and reads back
 * values held for the whole process. The lookup depends on which folders exist, so the tree is
 * laid out before the first call. The slots outlive a test, so the second test empties the ones it
 * filled.
 */
#include "core/base/slots.h"
#include "core/config/config.h"

#include <gtest/gtest.h>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

TEST(Config, CatalogFolderOfADevelopmentTree) {
  test::TempDir t;
  fs::create_directories(t / "pkg/Code/catalog");
  fs::create_directories(t / "pkg/Code/runtime");
  fs::create_directories(t / "pkg/bin/deep");
  fs::create_directories(t / "src/resources/Code/catalog");
  fs::create_directories(t / "src/build/bin");
  fs::create_directories(t / "lone/dir");

  EXPECT_EQ(find_catalog_dir_from(t / "pkg/Code/runtime"), t / "pkg/Code/catalog");  // parent is Code
  EXPECT_EQ(find_catalog_dir_from(t / "pkg/bin/deep"), t / "pkg/Code/catalog");      // upward search
  // The match sits beside the build folder: two levels up from src/build/bin is src, which holds
  // resources/Code/catalog.
  EXPECT_EQ(find_catalog_dir_from(t / "src/build/bin"), t / "src/resources/Code/catalog");
  EXPECT_EQ(find_catalog_dir_from(t / "lone/dir"), t / "lone/dir/Code/catalog");     // nothing found
  EXPECT_EQ(find_catalog_dir_from(""), fs::current_path() / "Code/catalog");
}

TEST(Config, ProcessWideSlots) {
  set_global_log_file("/var/log/x.log");
  EXPECT_EQ(get_global_log_file(), "/var/log/x.log");
  set_global_log_file("");

  struct Window : GuiInstance {};
  struct Missing {
    virtual ~Missing() = default;
  };
  Window w;
  EXPECT_EQ(get_gui_instance(), nullptr);
  set_gui_instance(&w);
  EXPECT_NE(dynamic_cast<Window*>(get_gui_instance()), nullptr);
  EXPECT_EQ(dynamic_cast<Missing*>(get_gui_instance()), nullptr) << "a capability the window lacks reads as null";
  // The window is a local object, so the slot is cleared before it goes out of scope and leaves a
  // dangling pointer.
  set_gui_instance(nullptr);

  EXPECT_TRUE(is_linux());
  EXPECT_TRUE(facility_flags().process_info);
}

}  // namespace
}  // namespace qvt
