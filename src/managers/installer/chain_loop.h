// The chain loop install, uninstall and reinstall share: the chains of one
// request run in order, with the same head line, the same cancel point
// before each chain and the same wait for Wine between two chains (a
// reinstall's chains have no head line and no wait line).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qvt {

struct ChainLoopTexts {
  std::string tag;                 // "INSTALL" -> "[INSTALL] ..."; empty: no head or wait line
  std::string head_note;           // after "<k> компонентов" in the head line
  const char* cancelled = nullptr;  // shown when a cancel ends the loop before a chain
};

// A chain's members and its end line; `index` counts from 0.
using ChainMembers = std::function<bool(const std::vector<std::string>& chain, size_t index)>;
using ChainStep = std::function<void(const std::vector<std::string>& chain)>;

// Runs each chain: a cancel before it ends the loop; then its head line, its
// members (false from `members` ends the loop at once) and, when another
// chain follows and `between` is given, the wait line and `between`. False
// when the loop ended early.
bool run_chain_loop(const std::vector<std::vector<std::string>>& chains, const ChainLoopTexts& texts,
                    const ChainMembers& members, const ChainStep& between);

}  // namespace qvt
