/*
 * Checks how text written to std::cout, std::cerr or a TerminalRedirector ends up as entries in
 * the raw buffer of the global DualStreamLogger. One test redirects the real streams inside a
 * forked child and hands its verdict back through the exit code; the other calls write directly
 * and then restores the previous global logger. In both, the logger is made global before anything
 * is written, and the buffer is read only after the last write.
 */
#include "gui/widgets/terminal_redirector.h"

#include <gtest/gtest.h>

#include <iostream>

#include "core/log/dual_stream_logger.h"
#include "core/process/process_runner.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"

namespace qvt {
namespace {

using test::ChildChecks;

// Counts matching entries, not occurrences: an entry holding the text twice adds one.
int count_containing(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// After the redirection, one `<<` to std::cerr is one RAW entry with its
// "[STDERR] " prefix, several lines and all; blank writes are dropped; a
// runner child's output reaches RAW once (descriptors 1 and 2 untouched).
TEST(TerminalRedirector, StandardStreamsBecomeRawEntries) {
  auto result = test::run_forked([] {
    ChildChecks checks;
    auto logger = std::make_shared<DualStreamLogger>();
    set_global_dual_logger(logger);
    redirect_output_to_terminal();
    std::cerr << "Traceback\n  at x\n";
    std::cout << "   \n";
    // Three inserts: the text, the number and the newline of std::endl. The last is blank and
    // leaves no entry, so two remain.
    std::cout << "вывод " << 42 << std::endl;
    UniversalProcessRunner runner;
    const int code = runner.run_process({"sh", "-c", "echo qvt-child-line; echo qvt-child-err >&2"});
    checks.expect(code == 0, "child ran");
    const auto raw = logger->get_raw_buffer();
    checks.expect(count_containing(raw, "[STDERR] Traceback\n  at x") == 1, "one entry for the traceback");
    bool ends_right = false;
    for (const auto& line : raw)
      if (line.find("[STDERR] Traceback") != std::string::npos) ends_right = line.ends_with("  at x");
    checks.expect(ends_right, "trimmed at its end");
    int pieces = 0;
    // The "] " anchors each match to the end of the log prefix, so a joined "вывод 42" entry would
    // count for neither piece.
    for (const auto& line : raw) pieces += line.ends_with("] вывод") + line.ends_with("] 42");
    checks.expect(pieces == 2, "each << one entry");
    checks.expect(count_containing(raw, "qvt-child-line") == 1, "child's stdout once");
    checks.expect(count_containing(raw, "qvt-child-err") == 1, "child's stderr once");
    // One traceback, two pieces of the std::cout line and two child lines make five; the blank
    // write adds nothing.
    checks.expect(raw.size() == 5, "five entries: " + std::to_string(raw.size()));
    // Goes through C stdio rather than std::cerr, which is redirected by now, so the listing
    // reaches the parent's captured output.
    for (const auto& line : raw) std::fprintf(stderr, "RAW: %s\n", line.c_str());
    return checks.exit_code();
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(TerminalRedirector, WriteDropsBlankAndPrefixesStderr) {
  auto logger = std::make_shared<DualStreamLogger>();
  auto previous = get_global_dual_logger();
  set_global_dual_logger(logger);
  TerminalRedirector("stdout").write(" \n\t ");
  // Blanks are trimmed at both ends here, while the inner line break of the next write survives.
  TerminalRedirector("stdout").write("  текст  \n");
  TerminalRedirector("stderr").write("ошибка\nвторая\n");
  set_global_dual_logger(previous);
  const auto raw = logger->get_raw_buffer();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_TRUE(raw[0].ends_with("[INFO] текст")) << raw[0];
  EXPECT_TRUE(raw[1].ends_with("[INFO] [STDERR] ошибка\nвторая")) << raw[1];
}

}  // namespace
}  // namespace qvt
