/*
 * Runs the chains of one request in order, reporting each and handing it to the caller's
 * callbacks, until a cancel or a refused chain stops the loop.
 */
#include "managers/installer/chain_loop.h"

#include "core/base/state.h"
#include "core/log/print.h"

namespace qvt {

bool run_chain_loop(const std::vector<std::vector<std::string>>& chains, const ChainLoopTexts& texts,
                    const ChainMembers& members, const ChainStep& between) {
  const std::string tag = "[" + texts.tag + "]";
  const bool lines = !texts.tag.empty();
  const size_t n = chains.size();
  for (size_t i = 0; i < n; ++i) {
    // The flag is read only before a chain, so a cancel during the last one changes the result
    // only if `members` returns false.
    if (get_cancel_operation()) {
      gui_warning(texts.cancelled);
      return false;
    }
    const auto& chain = chains[i];
    const std::string position = std::to_string(i + 1) + "/" + std::to_string(n);
    if (lines)
      log_info(tag + " ========== Обработка цепочки " + position + ": " + std::to_string(chain.size()) +
               " компонентов" + texts.head_note + " ==========");
    if (!members(chain, i)) return false;
    // With three chains `between` runs after indexes 0 and 1, not after 2.
    if (i + 1 < n && between) {
      if (lines) log_info(tag + " Ожидание завершения всех процессов wine перед следующей цепочкой...");
      between(chain);
    }
  }
  return true;
}

}  // namespace qvt
