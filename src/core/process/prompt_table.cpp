#include "core/process/prompt_table.h"

namespace qvt {

std::optional<PromptMatch> match_prompt(std::string_view text) {
  for (const auto& rule : PROMPT_TABLE) {
    if (text.find(rule.substring) == std::string_view::npos) continue;
    PromptMatch match{rule.substring, std::nullopt};
    if (rule.answer) match.answer = std::string(*rule.answer);
    return match;
  }
  return std::nullopt;
}

}  // namespace qvt
