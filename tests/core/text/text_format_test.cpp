/*
 * Pins the exact text that the formatting helpers produce for counts, sizes, durations and source
 * descriptions. Numbers may arrive as integers, doubles, text or null through FormatValue, so many
 * rows check what unusable input turns into. Each expectation stands alone and shares no state
 * with the others. Where a style is given, "ru" or "en" selects the unit names.
 */
#include "core/text/text_format.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(TextFormat, CountsAndGrouping) {
  EXPECT_EQ(_format_number_with_spaces(14797584), "14 797 584");
  EXPECT_EQ(_format_number_with_spaces(-1234567), "-1 234 567");
  EXPECT_EQ(_format_number_with_spaces(999), "999");
  // The magnitude of LLONG_MIN does not fit in long long, so getting the digits by plain negation
  // would overflow.
  EXPECT_EQ(_format_number_with_spaces(LLONG_MIN), "-9 223 372 036 854 775 808");
  EXPECT_EQ(format_count(45914), "45 914");
  EXPECT_EQ(format_count("abc"), "0");
  EXPECT_EQ(format_count(" 1234 "), "1 234");
  EXPECT_EQ(format_count(12.9), "12");
  EXPECT_EQ(format_count(-12.9), "-12");
  // Text must be a whole number to count: "12.5" gives 0, while the double 12.9 above is cut
  // toward zero to 12.
  EXPECT_EQ(format_count("12.5"), "0");
  EXPECT_EQ(format_count(nullptr), "0");
}

TEST(TextFormat, CountPairs) {
  EXPECT_EQ(format_count_pair(2998, 4591), "2 998 / 4 591");
  EXPECT_EQ(format_count_pair(2998, 4591, true), "2 998 / 4 591 (65%)");
  // A zero total yields 0% whatever the first number is, so there is no division by zero.
  EXPECT_EQ(format_count_pair(5, 0, true), "5 / 0 (0%)");
  EXPECT_EQ(format_count_pair(3, 0, true), "3 / 0 (0%)");
  // The share is capped: 150 of 100 would be 150% but shows 100%.
  EXPECT_EQ(format_count_pair(150, 100, true), "150 / 100 (100%)");
  // A percentage passed in replaces the computed one: 1 of 4 would be 25%, yet 40 is shown.
  // Unreadable text counts as 0 and 250 is capped at 100.
  EXPECT_EQ(format_count_pair(1, 4, true, FormatValue(40)), "1 / 4 (40%)");
  EXPECT_EQ(format_count_pair(1, 4, true, FormatValue("x")), "1 / 4 (0%)");
  EXPECT_EQ(format_count_pair(1, 4, true, FormatValue(250)), "1 / 4 (100%)");
  EXPECT_EQ(format_count_pair("bad", 10), "0 / 10");
}

TEST(TextFormat, Sizes) {
  struct Case {
    FormatValue value;
    const char* style;
    bool show_bytes;
    const char* expected;
  };
  // Scaled values below 10 get two decimals, larger ones one. Both this choice and the unit are
  // settled before rounding: 10239 is 9.999 KB and prints as 10.00, and 1048575 stays in KB as
  // 1024.0. Empty text and null give "0 B" even in the "ru" style, while text that is not a whole
  // number comes back unchanged.
  const Case cases[] = {
      {1024, "en", false, "1.00 KB"},
      {1536, "en", false, "1.50 KB"},
      {1152, "en", false, "1.12 KB"},  // exact tie rounds to the even digit
      {10239, "en", false, "10.00 KB"},
      {10240, "en", false, "10.0 KB"},
      {1048575, "en", false, "1024.0 KB"},
      {1048576, "en", false, "1.00 MB"},
      {14797584, "en", false, "14.1 MB"},
      {14797584, "en", true, "14.1 MB (14 797 584)"},
      {14797584, "ru", false, "14.1 МБ"},
      {1073741824, "en", false, "1.00 GB"},
      {10737418240LL, "en", false, "10.0 GB"},
      {"2048", "en", false, "2.00 KB"},
      {1023, "en", false, "1023 B"},
      {-5, "en", false, "-5 B"},
      {0, "en", false, "0 B"},
      {0, "ru", false, "0 Б"},
      {0, "en", true, "0 B (0)"},
      {"", "ru", false, "0 B"},
      {nullptr, "ru", false, "0 B"},
      {"abc", "en", false, "abc"},
      {"14.5", "en", false, "14.5"},
      {2048, "ru", false, "2.00 КБ"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_size(c.value, c.style, c.show_bytes), c.expected) << c.value.text() << " " << c.style;
}

TEST(TextFormat, SizeDifferences) {
  EXPECT_EQ(format_size_diff(0), "0 B");
  EXPECT_EQ(format_size_diff(0, 4, "ru"), "0 Б");
  EXPECT_EQ(format_size_diff(656), "+656 B");
  EXPECT_EQ(format_size_diff(-656), "-656 B");
  EXPECT_EQ(format_size_diff(1023), "+1 023 B");
  // 687194 / 1024 is 671.0879 with the default four decimals; the last case asks for one and gets
  // 671.1.
  EXPECT_EQ(format_size_diff(687194), "+671.0879 KB");
  EXPECT_EQ(format_size_diff(-687194), "-671.0879 KB");
  EXPECT_EQ(format_size_diff(5242880), "+5.0000 MB");
  EXPECT_EQ(format_size_diff(3221225472LL), "+3.0000 GB");
  EXPECT_EQ(format_size_diff(687194, 1, "ru"), "+671.1 КБ");
}

TEST(TextFormat, Durations) {
  struct Case {
    FormatValue seconds;
    const char* style;
    int max_parts;
    bool compact;
    const char* expected;
  };
  // max_parts keeps the largest non-zero units and drops the rest without rounding: 3725 is 1 h 2
  // min 5 s and loses its seconds at 2. Zero units take no place, so 86703 gives days and minutes,
  // and a limit of 0 shows every non-zero unit. Negative or unreadable input counts as zero
  // seconds.
  const Case cases[] = {
      {0, "ru", 2, true, "0 сек"},
      {59.9, "ru", 2, true, "59 сек"},
      {60, "ru", 2, true, "1 мин"},
      {61, "ru", 2, true, "1 мин 1 сек"},
      {3599, "ru", 2, true, "59 мин 59 сек"},
      {3600, "ru", 2, true, "1 ч"},
      {3725, "ru", 2, true, "1 ч 2 мин"},
      {90061, "ru", 2, true, "1 д 1 ч"},
      {-5, "ru", 2, true, "0 сек"},
      {"125.7", "ru", 2, true, "2 мин 5 сек"},
      {"junk", "ru", 2, true, "0 сек"},
      {90061, "ru", 0, true, "1 д 1 ч 1 мин 1 сек"},
      {86400 + 5 * 60 + 3, "ru", 2, true, "1 д 5 мин"},
      {3725, "ru", 2, false, "1 час 2 минут"},
      {7322, "ru", 2, false, "2 часов 2 минут"},
      {86400, "ru", 2, false, "1 день"},
      {61, "en", 2, false, "1 minute 1 second"},
      {3725, "en", 2, false, "1 hour 2 minutes"},
      {3725, "en", 2, true, "1 h 2 min"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_duration(c.seconds, c.style, c.max_parts, c.compact), c.expected)
        << c.seconds.text() << " " << c.style << " " << c.max_parts << " " << c.compact;
}

TEST(TextFormat, SourceDescriptions) {
  using J = nlohmann::ordered_json;
  // For smb the address is built from params, and the name is not used even when present.
  EXPECT_EQ(get_source_description(
                J{{"type", "smb"}, {"name", "n"}, {"params", {{"server", "srv"}, {"share", "pub"}, {"path", "a/b"}}}}),
            "//srv/pub/a/b");
  EXPECT_EQ(get_source_description(J{{"type", "smb"}, {"params", {{"server", "srv"}, {"share", "pub"}}}}),
            "//srv/pub/");
  EXPECT_EQ(get_source_description(
                J{{"type", "git"}, {"params", {{"raw_url", "https://h/r"}, {"branch", "main"}}}}),
            "https://h/r/main");
  EXPECT_EQ(get_source_description(J{{"type", "ftp"}, {"params", {{"host", "h"}, {"path", "/pub"}}}}),
            "ftp://h/pub");
  // With no params to build an address from, http falls back to the name, then to a fixed text.
  EXPECT_EQ(get_source_description(J{{"type", "http"}, {"name", "Зеркало"}}), "Зеркало");
  EXPECT_EQ(get_source_description(J{{"type", "http"}}), "Неизвестный источник");
  // Missing params read as empty strings, so only the separators of //server/share/path remain.
  EXPECT_EQ(get_source_description(J{{"type", "smb"}}), "////");
}

TEST(TextFormat, RemoveEmoji) {
  EXPECT_EQ(_remove_emoji(""), "");
  // The four bytes encode one character above U+FFFF; it is removed whole and the space before it
  // stays.
  EXPECT_EQ(_remove_emoji("Готово \xF0\x9F\x9A\x80!"), "Готово !");
  // Characters up to U+FFFF stay, including the BMP symbols.
  EXPECT_EQ(_remove_emoji("\xE2\x9C\x94 ok \xEF\xBF\xBD"), "\xE2\x9C\x94 ok \xEF\xBF\xBD");
}

}  // namespace
}  // namespace qvt
