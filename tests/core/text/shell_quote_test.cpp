/*
 * Passes quoted text through /bin/sh and compares what printf prints with the original, so quoting
 * is judged by a shell's reading and not by its spelling.
 */
#include "core/text/shell_quote.h"

#include <gtest/gtest.h>

#include "support/process/subprocess.h"

namespace qvt {
namespace {

// Every hostile value comes back from a real shell exactly as given.
TEST(ShellQuote, HostileValuesSurviveARealShell) {
  const std::string values[] = {"plain", "", "it's", "$(touch /tmp/qvt-pwned)", "`id`", "a b\tc", "x;rm -rf /",
                                "\"dq\"", "back\\slash", "new\nline", "'", "''", "-n", "*", "~", "$HOME"};
  for (const auto& v : values) {
    auto r = test::run_subprocess({"/bin/sh", "-c", "printf %s " + shell_quote(v)});
    EXPECT_EQ(r.out, v) << v;
  }
  // printf repeats its format for each argument, so the bars mark where arguments end: an unquoted
  // "a b" would print a|b|.
  auto r = test::run_subprocess({"/bin/sh", "-c", "printf '%s|' " + shell_join({"a b", "c'd", "$x"})});
  EXPECT_EQ(r.out, "a b|c'd|$x|");
}

TEST(ShellQuote, SuCommandKeepsTheUserAnArgument) {
  EXPECT_EQ(su_command("ivan", "id"), (std::vector<std::string>{"su", "-l", "--", "ivan", "-c", "id"}));
}

}  // namespace
}  // namespace qvt
