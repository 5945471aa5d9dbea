/*
 * Runs match_prompt over sample program output and checks which prompt text it reports and which
 * answer goes with it.
 */
#include "core/process/prompt_table.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(PromptTable, FirstMatchingRuleDecides) {
  struct Case {
    const char* text;
    const char* prompt;  // nullptr: no prompt
    const char* answer;  // nullptr: recognised, no answer
  };
  // The first text also contains "Y/n", yet the question is what gets reported, so the order of
  // the rules matters.
  const Case cases[] = {
      {"Do you want to continue? [Y/n] ", "Do you want to continue?", "y"},
      {"Continue? [y/N]", "Continue?", "y"},
      {"Install [Y/n]?", "Y/n", "y"},
      {"Press ENTER to continue", "Press ENTER", ""},
      {"Proceed [y/N]", "y/N", nullptr},
      {"Press any key", "Press any key", nullptr},
      {"do you want to continue?", nullptr, nullptr},  // case matters
      {"Reading package lists...", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto m = match_prompt(c.text);
    if (c.prompt == nullptr) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->prompt, c.prompt);
    // An empty answer is still an answer and must not be confused with having none.
    if (c.answer == nullptr)
      EXPECT_FALSE(m->answer) << c.text;
    else
      EXPECT_EQ(m->answer, std::optional<std::string>(c.answer)) << c.text;
  }
}

}  // namespace
}  // namespace qvt
