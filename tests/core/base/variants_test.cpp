/*
 * Checks the tables that turn a variant name into executable names, build output names and
 * interface tabs, and that the named executables exist.
 */
#include "core/base/variants.h"
#include "support/files/test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qvt {
namespace {

// An unknown variant takes the name of full.
TEST(Variants, CanonicalNames) {
  EXPECT_EQ(get_canonical_binary_name("full"), "QVT-Morvane");
  EXPECT_EQ(get_canonical_binary_name("auto"), "QVT-Morvane-Auto");
  EXPECT_EQ(get_canonical_binary_name("light"), "QVT-Morvane-Min");
  EXPECT_EQ(get_canonical_binary_name("other"), "QVT-Morvane");
}

TEST(Variants, BuildOutputFilenames) {
  struct Case { const char* variant; const char* platform; const char* expected; };
  // The platform's version is appended with a dash for the dot: "astra-1.7" adds "-1-7".
  const Case cases[] = {
      {"auto", "astra-1.7", "QVT-Morvane-Auto-1-7"},
      {"full", "astra-1.8", "QVT-Morvane-1-8"},
      {"light", "astra-1.8", "QVT-Morvane-Min-1-8"},
      {"unknown", "astra-1.8", "QVT-Morvane-1-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_build_output_filename(c.variant, c.platform), c.expected) << c.variant;
}

// Needs the built executables in the test binary folder.
TEST(Variants, ExecutablesCarryCanonicalNames) {
  for (const char* name : {"QVT-Morvane", "QVT-Morvane-Auto", "QVT-Morvane-Min"})
    EXPECT_TRUE(std::filesystem::exists(qvt::test::test_bin_dir() / name)) << name;
}

TEST(Variants, UiTablesListTabsInNotebookOrder) {
  // Comparing whole vectors also fixes the tab order; for full only the count is checked.
  EXPECT_EQ(VARIANT_UI_CONFIG.at("auto").tabs, (std::vector<std::string>{"wine", "main", "system"}));
  EXPECT_EQ(VARIANT_UI_CONFIG.at("light").title_suffix, " [Min]");
  EXPECT_EQ(VARIANT_UI_CONFIG.at("full").tabs.size(), 8u);
}

}  // namespace
}  // namespace qvt
