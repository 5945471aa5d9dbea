/*
 * Checks the terminal tab's text and redraw logic by calling each function directly with tables of
 * values, without opening a window. The cases cover cutting the stamp from a log line, choosing
 * between no redraw, an append and a full redraw, limiting redraws while the tab is hidden, and
 * building the text to insert from numbered lines. Time and the last drawn state are passed in as
 * arguments, so no case has to wait or depend on an earlier one.
 */
#include "gui/tabs/terminal/view.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

// The stamp goes only from the start of a line and only with all its digits, three of them for
// milliseconds. The blanks after it go too, so a tab and two spaces leave "[INFO] x". A near miss
// comes back whole, never partly cut.
TEST(TerminalView, TimestampIsStrippedOnlyWhenComplete) {
  struct Case {
    std::string line, shown;
  } cases[] = {
      {"[2026-01-01 10:00:00.123] [INFO] x", "[INFO] x"},
      {"[2026-01-01 10:00:00.123]\t  [INFO] x", "[INFO] x"},
      {"[2026-01-01 10:00:00.123]", ""},
      {"[2026-01-01 10:00:00] [INFO] x", "[2026-01-01 10:00:00] [INFO] x"},  // no milliseconds
      {"[2026-01-01 10:00:00.12] x", "[2026-01-01 10:00:00.12] x"},
      {"[2026-01-0a 10:00:00.123] x", "[2026-01-0a 10:00:00.123] x"},
      {"[INFO] x", "[INFO] x"},
      {"x [2026-01-01 10:00:00.123] y", "x [2026-01-01 10:00:00.123] y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_log_timestamp(c.line), c.shown) << c.line;
}

TEST(TerminalView, RedrawDecision) {
  TerminalRedrawState fresh;
  TerminalRedrawState drawn;
  // Stands for a view that already shows both streams filtered by "err". The rows below change one
  // input at a time against it, except the raw row, which also has new lines: a changed mode must
  // win over an append, because the text on screen was filtered differently.
  drawn._last_terminal_mode = TerminalStreamMode::both;
  drawn._last_terminal_search = "err";
  struct Case {
    const TerminalRedrawState* state;
    TerminalStreamMode mode;
    std::string search;
    bool forced, has_new;
    TerminalRedraw expected;
  } cases[] = {
      {&fresh, TerminalStreamMode::both, "", false, false, TerminalRedraw::full},  // first redraw
      {&drawn, TerminalStreamMode::both, "err", false, false, TerminalRedraw::none},
      {&drawn, TerminalStreamMode::both, "err", false, true, TerminalRedraw::append},
      {&drawn, TerminalStreamMode::raw, "err", false, true, TerminalRedraw::full},
      {&drawn, TerminalStreamMode::both, "erro", false, false, TerminalRedraw::full},
      {&drawn, TerminalStreamMode::both, "err", true, false, TerminalRedraw::full},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_terminal_redraw(*c.state, c.mode, c.search, c.forced, c.has_new), c.expected)
        << terminal_stream_mode_value(c.mode) << " '" << c.search << "' forced=" << c.forced << " new=" << c.has_new;
}

// The limit holds only for a tab that is not active during an installation. With the last redraw
// at 10.0, a call at 10.5 is refused and one at 11.0 is allowed, so a gap of exactly 1.0 is
// enough. No earlier redraw means no wait.
TEST(TerminalView, HiddenTabPumpLimit) {
  struct Case {
    bool active, installing;
    std::optional<double> last;
    double now;
    bool may;
  } cases[] = {
      {false, true, 10.0, 10.5, false}, {false, true, 10.0, 11.0, true}, {false, true, std::nullopt, 10.0, true},
      {true, true, 10.0, 10.1, true},   {false, false, 10.0, 10.1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pump_may_redraw_terminal(c.active, c.installing, c.last, c.now), c.may)
        << c.active << c.installing << " " << c.now;
}

TEST(TerminalView, InsertTextFiltersStreamsAndSearch) {
  const std::vector<NumberedLine> lines = {
      {0, LogStream::raw, "[2026-01-01 10:00:00.123] [ERROR] disk"},
      {1, LogStream::analysis, "[2026-01-01 10:00:00.123] [INFO] An Error here"},
      {2, LogStream::raw, "[2026-01-01 10:00:00.124] [INFO] fine"},
      {3, LogStream::analysis, "[2026-01-01 10:00:00.125] [INFO] Ошибка"},
  };
  std::size_t count = 0;
  // The search ignores case: "error" finds both "[ERROR] disk" and "An Error here".
  EXPECT_EQ(terminal_insert_text(lines, TerminalStreamMode::both, "error", false, count),
            "[ERROR] disk\n[INFO] An Error here\n");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(terminal_insert_text(lines, TerminalStreamMode::raw, "", true, count),
            lines[0].text + "\n" + lines[2].text + "\n");
  // Ignoring case has to work beyond ASCII, since the stored word starts with a capital Cyrillic
  // letter.
  EXPECT_EQ(terminal_insert_text(lines, TerminalStreamMode::analysis, "ошибка", false, count), "[INFO] Ошибка\n");
  // The search sees the stored stamp even while stamps are hidden.
  EXPECT_EQ(terminal_insert_text(lines, TerminalStreamMode::both, "10:00:00.124", false, count), "[INFO] fine\n");
}

TEST(TerminalView, InsertTextMakesBrokenBytesValid) {
  // 0xFF and 0xFE can't occur in UTF-8, while the second line is one valid four-byte character.
  // The space after \xfe also ends the escape; the letter b directly behind it would be read as
  // another hex digit.
  const std::vector<NumberedLine> lines = {{0, LogStream::raw, "a\xff\xfe b"}, {1, LogStream::raw, "\xF0\x9F\x98\x80"}};
  std::size_t count = 0;
  // Each bad byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two marks, and the
  // valid character passes unchanged.
  EXPECT_EQ(terminal_insert_text(lines, TerminalStreamMode::raw, "", true, count),
            "a\xEF\xBF\xBD\xEF\xBF\xBD b\n\xF0\x9F\x98\x80\n");
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace qvt
