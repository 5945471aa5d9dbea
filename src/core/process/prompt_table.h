// Questions that child processes ask on their output, and the answers the
// process runner writes for them by itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt {

struct PromptRule {
  const char* substring;                 // searched case-sensitively
  std::optional<const char*> answer;     // written with a line break; "" is a bare line break;
                                         // none: the prompt is known but left alone
};

// Checked in order; the first rule whose substring occurs decides.
inline constexpr PromptRule PROMPT_TABLE[] = {
    {"Do you want to continue?", "y"},
    {"Continue?", "y"},
    {"Y/n", "y"},
    {"Press ENTER", ""},
    {"y/N", std::nullopt},
    {"Press any key", std::nullopt},
};

struct PromptMatch {
  std::string prompt;                 // the substring that matched
  std::optional<std::string> answer;  // empty optional: recognised, no answer
};

// The prompt found in `text`, if any.
std::optional<PromptMatch> match_prompt(std::string_view text);

}  // namespace qvt
