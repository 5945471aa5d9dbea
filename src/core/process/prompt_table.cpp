#include "core/process/prompt_table.h"

#include <array>

namespace qvt {
namespace {

// The first bytes of the table's substrings: most output lines hold none of
// them and are passed over without a search per rule.
constexpr std::array<bool, 256> FIRST_BYTES = [] {
  std::array<bool, 256> first{};
  for (const auto& rule : PROMPT_TABLE) first[static_cast<unsigned char>(rule.substring[0])] = true;
  return first;
}();

bool may_hold_prompt(std::string_view text) {
  for (const char c : text)
    if (FIRST_BYTES[static_cast<unsigned char>(c)]) return true;
  return false;
}

}  // namespace

std::optional<PromptMatch> match_prompt(std::string_view text) {
  if (!may_hold_prompt(text)) return std::nullopt;
  for (const auto& rule : PROMPT_TABLE) {
    if (text.find(rule.substring) == std::string_view::npos) continue;
    PromptMatch match{rule.substring, std::nullopt};
    if (rule.answer) match.answer = std::string(*rule.answer);
    return match;
  }
  return std::nullopt;
}

}  // namespace qvt
