/*
 * Runs the grouping function over a table of names, sections and descriptions, each row fixing one
 * matching or precedence case, and then checks the values offered by the group filter.
 */
#include "gui/tabs/packages/groups.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qvt {
namespace {

TEST(PackageGroups, SectionThenKeywords) {
  struct Case {
    const char* name;
    const char* section;
    const char* description;
    const char* group;
  };
  // The first two rows share a name and differ in section, so the section must decide, whatever
  // its letter case. Where two keywords compete, the expected group records which rule wins, so
  // reordering the rules breaks these rows.
  const Case cases[] = {
      {"foo", "science", "", "Наука"},
      {"foo", "Graphics", "", "Графика"},
      {"libvideo-x", "", "", "Разработка"},  // "ide" in "video"
      {"wine-stable", "", "Windows programs on Linux", "Игры"},
      {"rsync-tool", "contrib/utils", "", "Системные"},  // a prefixed section: the keywords decide
      {"thing", "contrib/utils", "", "Утилиты"},
      {"gimp", "", "", "Мультимедиа"},  // rule 2 before rule 4
      {"krita", "", "", "Графика"},
      {"LibreOffice-Writer", "", "", "Офис"},
      {"plain", "", "A web BROWSER", "Сеть"},
      {"plain", "", "Монитор system load", "Системные"},
      {"browser-game", "", "", "Сеть"},  // rule 5 before rule 6
      {"plain", "", "nothing known", "Утилиты"},
      {"vim", "editors", "", "Разработка"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_get_package_group(c.name, c.section, c.description), c.group) << c.name << " / " << c.section;

  const auto& values = package_group_filter_values();
  EXPECT_EQ(values.front(), "Все");
  EXPECT_EQ(std::count(values.begin(), values.end(), "Наука"), 0) << "only a section gives it";
}

}  // namespace
}  // namespace qvt
