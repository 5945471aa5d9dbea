// The kernel command-line editor of /etc/default/grub: which line is taken,
// which shapes are left alone, and what a rewritten line looks like.
#include "handlers/system/grub_cmdline.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

// Both tests paste this one constant into inputs and expected texts, so the two sides stay in step
// when the value changes.
const std::string P = "yama.ptrace_scope=0";

// Adding looks at the first line that starts with a command-line key and gives up if its value
// can't be edited. Only when there is no such line does it append a new GRUB_CMDLINE_LINUX line.
TEST(GrubCmdline, AddingTheParameter) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
    // The flag must agree with the text: rows with true expect a different text, rows with false
    // expect the input back byte for byte.
    bool changed;
  } cases[] = {
      {"quoted DEFAULT line first: appended there, spacing normalised",
       "GRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet  splash\"  \nGRUB_CMDLINE_LINUX=\"\"\n",
       "GRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash " + P + "\"\nGRUB_CMDLINE_LINUX=\"\"\n", true},
      {"single quotes kept", "GRUB_CMDLINE_LINUX='ro'\n", "GRUB_CMDLINE_LINUX='ro " + P + "'\n", true},
      {"empty value", "GRUB_CMDLINE_LINUX=\"\"", "GRUB_CMDLINE_LINUX=\"" + P + "\"\n", true},
      {"already there", "GRUB_CMDLINE_LINUX=\"quiet " + P + "\"\n", "GRUB_CMDLINE_LINUX=\"quiet " + P + "\"\n", false},
      {"unquoted first line: nothing, not even on a quoted second one",
       "GRUB_CMDLINE_LINUX=quiet\nGRUB_CMDLINE_LINUX_DEFAULT=\"splash\"\n",
       "GRUB_CMDLINE_LINUX=quiet\nGRUB_CMDLINE_LINUX_DEFAULT=\"splash\"\n", false},
      {"mismatched quotes", "GRUB_CMDLINE_LINUX=\"quiet'\n", "GRUB_CMDLINE_LINUX=\"quiet'\n", false},
      {"text after the quote", "GRUB_CMDLINE_LINUX=\"quiet\" # note\n", "GRUB_CMDLINE_LINUX=\"quiet\" # note\n", false},
      {"indented or commented lines do not count: a line is appended",
       "  GRUB_CMDLINE_LINUX=\"a\"\n#GRUB_CMDLINE_LINUX=\"b\"\n",
       "  GRUB_CMDLINE_LINUX=\"a\"\n#GRUB_CMDLINE_LINUX=\"b\"\nGRUB_CMDLINE_LINUX=\"" + P + "\"\n", true},
      {"no command line, no final line feed", "GRUB_TIMEOUT=5", "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"" + P + "\"\n", true},
      {"empty file", "", "GRUB_CMDLINE_LINUX=\"" + P + "\"\n", true},
  };
  // The expectations don't stop the loop, so one run shows all failing rows, named by their what
  // text.
  for (const auto& c : cases) {
    auto edit = grub_text_with_param(c.text, P);
    EXPECT_EQ(edit.text, c.expected) << c.what;
    EXPECT_EQ(edit.changed, c.changed) << c.what;
  }
  // Twice gives it once.
  auto once = grub_text_with_param("GRUB_CMDLINE_LINUX=\"quiet\"\n", P);
  // The first call yields "quiet yama.ptrace_scope=0"; the second must find that word and return
  // the text as it is.
  EXPECT_EQ(grub_text_with_param(once.text, P).text, once.text);
}

// Removal picks its line differently: unquoted command lines are skipped and the first quoted one
// is edited. Words are compared whole, so yama.ptrace_scope=01 survives.
TEST(GrubCmdline, RemovingTheParameter) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
    // True for a spacing change alone: " quiet" holds no parameter to remove, yet it comes back as
    // "quiet" and counts as changed.
    bool changed;
  } cases[] = {
      {"removed, every copy", "GRUB_CMDLINE_LINUX=\"" + P + " quiet " + P + "\"\n", "GRUB_CMDLINE_LINUX=\"quiet\"\n", true},
      {"the first quoted line only; unquoted lines passed over",
       "GRUB_CMDLINE_LINUX=" + P + "\nGRUB_CMDLINE_LINUX_DEFAULT='" + P + "'\nGRUB_CMDLINE_LINUX=\"" + P + "\"\n",
       "GRUB_CMDLINE_LINUX=" + P + "\nGRUB_CMDLINE_LINUX_DEFAULT=''\nGRUB_CMDLINE_LINUX=\"" + P + "\"\n", true},
      {"absent, same spacing", "GRUB_CMDLINE_LINUX=\"quiet splash\"\n", "GRUB_CMDLINE_LINUX=\"quiet splash\"\n", false},
      {"absent, only the spacing differs", "GRUB_CMDLINE_LINUX=\" quiet\"\n", "GRUB_CMDLINE_LINUX=\"quiet\"\n", true},
      {"a longer parameter stays", "GRUB_CMDLINE_LINUX=\"" + P + "1\"\n", "GRUB_CMDLINE_LINUX=\"" + P + "1\"\n", false},
      {"no command line", "GRUB_TIMEOUT=5\n", "GRUB_TIMEOUT=5\n", false},
  };
  for (const auto& c : cases) {
    // The rows without any command line check that removal appends nothing, unlike adding.
    auto edit = grub_text_without_param(c.text, P);
    EXPECT_EQ(edit.text, c.expected) << c.what;
    EXPECT_EQ(edit.changed, c.changed) << c.what;
  }
}

}  // namespace
}  // namespace qvt
