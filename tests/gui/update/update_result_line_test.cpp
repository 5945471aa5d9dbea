/*
 * Checks the text line that reports how a remote update source compares with the local copy, by
 * formatting records built in memory and comparing whole strings. A helper fills each record, and
 * table rows pair it with local values and the exact line expected. The first test covers version
 * equality alone, the second the verdict at the end of the line, and the third the parts that drop
 * out when data is absent. The tests share no state and can run in any order.
 */
#include "gui/update/update_result_line.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

// The defaults describe a source with a known size and no build time: 1536 bytes is 1536 / 1024 =
// 1.50 KB, the size in the expected lines of the verdict table.
UpdateSourceInfo record(std::optional<std::string> version, bool needs_update, const std::string& reason,
                        std::optional<std::uint64_t> size = 1536, std::optional<std::string> build = std::nullopt) {
  UpdateSourceInfo info;
  info.available = true;
  info.version = std::move(version);
  info.build_time = std::move(build);
  info.needs_update = needs_update;
  info.update_reason = reason;
  info.file_size = size;
  return info;
}

TEST(UpdateResultLine, VersionComparison) {
  struct Case {
    std::optional<std::string> a, b;
    bool equal;
  };
  // Case of the prefix and outer spaces don't count, but an absent or empty version equals
  // nothing, not even itself. "VV1" against "V1" shows that one V at most is dropped: the rest is
  // "V1" against "1".
  const Case cases[] = {
      {"V5.5.400", "5.5.400", true}, {" v5.5.400 ", "V5.5.400", true}, {"V5.5.400", "V5.5.401", false},
      {"", "", false},               {std::nullopt, std::nullopt, false}, {"VV1", "V1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_semver_strings_equal(c.a, c.b), c.equal) << c.a.value_or("null") << " / " << c.b.value_or("null");
}

// One line per verdict: the endings in their order of precedence, the tag,
// the remote build, the local part and the size.
TEST(UpdateResultLine, EndingsByVerdict) {
  const std::string head = "Ист a: V5.5.400 | Лок V5.5.400 (2026-04-30 16:16) | 1.50 KB (1 536)";
  struct Case {
    const char* what;
    UpdateSourceInfo info;
    std::string local_version;
    std::string ending;
  };
  // The reason "older" has two endings: equal versions blame the build, while local V5.5.401
  // against remote V5.5.400 blames the version.
  const Case cases[] = {
      {"new version", record("V5.5.400", true, "new_version"), "V5.5.400", " -> ⚠ Доступна новая версия"},
      {"newer build", record("V5.5.400", true, "build_time_diff"), "V5.5.400", " -> ⚠ Сборка новее"},
      {"older build", record("V5.5.400", false, "older"), "V5.5.400", " -> ⚠ Сборка старее"},
      {"older version", record("V5.5.400", false, "older"), "V5.5.401", " -> ⚠ Версия старее"},
      {"up to date", record("V5.5.400", false, "none"), "V5.5.400", " -> ✓ Актуальна"},
      {"forced", record("V5.5.400", true, "forced"), "V5.5.400", " -> ⚠ Принудительное обновление"},
      {"other reason", record("V5.5.400", true, "none"), "V5.5.400", " -> ⚠ Требуется обновление"},
  };
  for (const auto& c : cases) {
    std::string expected = head + c.ending;
    // Searching with the "Лок " prefix matters: the bare version occurs first in the remote part,
    // which must stay unchanged.
    const std::string local = "Лок V5.5.400";
    if (c.local_version != "V5.5.400") expected.replace(expected.find(local), local.size(), "Лок " + c.local_version);
    EXPECT_EQ(_format_source_result_line("Источник a", c.info, c.local_version, "2026-04-30 16:16", 2000), expected)
        << c.what;
  }
}

TEST(UpdateResultLine, LineParts) {
  struct Case {
    const char* what;
    std::string name;
    UpdateSourceInfo info;
    std::string local_version, local_build;
    std::uint64_t local_size;
    std::string line;
  };
  // The record still carries a new version and an update verdict, so the empty line expected below
  // can come only from the cleared flag.
  UpdateSourceInfo down = record("V5.6.0", true, "new_version");
  down.available = false;
  // Without a remote version the sizes decide: 2048 - 1024 gives +1.0000 KB, while equal sizes or
  // an unknown remote size end the line early.
  const Case cases[] = {
      {"unavailable", "Источник a", down, "V5.5.400", "", 0, ""},
      {"remote build, no local build, no size", "Зеркало Источник b",
       record("V5.6.0", true, "new_version", std::nullopt, "2026-06-01 12:00"), " V5.5.400 ", "  ", 0,
       "Зеркало Ист b: V5.6.0 (2026-06-01 12:00) | Лок V5.5.400 | 0 B -> ⚠ Доступна новая версия"},
      {"unknown local version", "Источник c", record("V5.6.0", true, "new_version", 10), "", "", 0,
       "Ист c: V5.6.0 | Лок неизвестно | 10 B (10) -> ⚠ Доступна новая версия"},
      {"no version, sizes differ", "Источник d", record(std::nullopt, false, "none", 2048), "V5.5.400", "", 1024,
       "Ист d: версия недоступна | 2.00 KB (2 048) -> ℹ Размер +1.0000 KB"},
      {"no version, same size", "Источник d", record(std::nullopt, false, "none", 2048), "V5.5.400", "", 2048,
       "Ист d: версия недоступна"},
      {"no version, no remote size", "Источник d", record(std::nullopt, false, "none", std::nullopt), "V5.5.400", "",
       2048, "Ист d: версия недоступна"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_format_source_result_line(c.name, c.info, c.local_version, c.local_build, c.local_size), c.line)
        << c.what;
  EXPECT_EQ(short_source_name(""), "Неизвестный источник");
  // Only the first occurrence of the word is shortened.
  EXPECT_EQ(short_source_name("Источник Источник x"), "Ист Источник x");
}

}  // namespace
}  // namespace qvt
