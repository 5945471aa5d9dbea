/*
 * Checks how QVT_UI_VARIANT selects the interface variant, its title suffix and its tabs. The
 * tests change the process environment and unset the variable at their end.
 */
#include "core/base/ui_variant.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qvt {
namespace {

TEST(UiVariant, CurrentUiVariantFromEnvironment) {
  struct Case { const char* value; const char* requested; const char* expected; };
  // The requested name is trimmed and lowercased but kept when unknown; the current variant then
  // falls back, so "\tBogus\n" gives bogus and full.
  const Case cases[] = {{nullptr, "", "full"},
                        {" Light ", "light", "light"},
                        {"auto", "auto", "auto"},
                        {"\tBogus\n", "bogus", "full"}};
  for (const auto& c : cases) {
    if (c.value) setenv("QVT_UI_VARIANT", c.value, 1); else unsetenv("QVT_UI_VARIANT");
    EXPECT_EQ(requested_ui_variant(), c.requested) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(get_current_ui_variant(), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QVT_UI_VARIANT");
}

TEST(UiVariant, RunningVariantTabs) {
  setenv("QVT_UI_VARIANT", "auto", 1);
  EXPECT_EQ(get_variant_ui_config().title_suffix, " [Auto]");
  EXPECT_TRUE(variant_has_tab(TAB_SYSTEM));
  EXPECT_FALSE(variant_has_tab(TAB_TERMINAL));
  unsetenv("QVT_UI_VARIANT");
  EXPECT_TRUE(variant_has_tab(TAB_FILESYSTEM)) << "unset means full";
}

}  // namespace
}  // namespace qvt
