#include "core/base/variants.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace qvt {
namespace {

TEST(Variants, CanonicalNames) {
  EXPECT_EQ(get_canonical_binary_name("full"), "QVT-Morvane");
  EXPECT_EQ(get_canonical_binary_name("auto"), "QVT-Morvane-Auto");
  EXPECT_EQ(get_canonical_binary_name("light"), "QVT-Morvane-Min");
  EXPECT_EQ(get_canonical_binary_name("other"), "QVT-Morvane");
}

TEST(Variants, BuildOutputFilenames) {
  struct Case { const char* variant; const char* platform; const char* expected; };
  const Case cases[] = {
      {"auto", "astra-1.7", "QVT-Morvane-Auto-1-7"},
      {"full", "astra-1.8", "QVT-Morvane-1-8"},
      {"light", "astra-1.8", "QVT-Morvane-Min-1-8"},
      {"unknown", "astra-1.8", "QVT-Morvane-1-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_build_output_filename(c.variant, c.platform), c.expected) << c.variant;
}

TEST(Variants, CurrentUiVariantFromEnvironment) {
  struct Case { const char* value; const char* expected; };
  const Case cases[] = {{nullptr, "full"}, {" Light ", "light"}, {"auto", "auto"}, {"bogus", "full"}};
  for (const auto& c : cases) {
    if (c.value) setenv("QVT_UI_VARIANT", c.value, 1); else unsetenv("QVT_UI_VARIANT");
    EXPECT_EQ(get_current_ui_variant(), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QVT_UI_VARIANT");
}

TEST(Variants, ExecutablesCarryCanonicalNames) {
  for (const char* name : {"QVT-Morvane", "QVT-Morvane-Auto", "QVT-Morvane-Min"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(QVT_TEST_BIN_DIR) / name)) << name;
}

TEST(Variants, UiTablesListTabsInNotebookOrder) {
  EXPECT_EQ(VARIANT_UI_CONFIG.at("auto").tabs, (std::vector<std::string>{"wine", "main", "system"}));
  EXPECT_EQ(VARIANT_UI_CONFIG.at("light").title_suffix, " [Min]");
  EXPECT_EQ(VARIANT_UI_CONFIG.at("full").tabs.size(), 8u);
}

TEST(Variants, RunningVariantTabs) {
  setenv("QVT_UI_VARIANT", "auto", 1);
  EXPECT_EQ(get_variant_ui_config().title_suffix, " [Auto]");
  EXPECT_TRUE(variant_has_tab(TAB_SYSTEM));
  EXPECT_FALSE(variant_has_tab(TAB_TERMINAL));
  unsetenv("QVT_UI_VARIANT");
  EXPECT_TRUE(variant_has_tab(TAB_FILESYSTEM)) << "unset means full";
}

}  // namespace
}  // namespace qvt
