/*
 * Keeps one process-wide set of run mode hooks behind a mutex; callers get a copy, which they run
 * unlocked.
 */
#include "runtime/run_mode_hooks.h"

#include <mutex>

namespace qvt {
namespace {
std::mutex HOOKS_MUTEX;
RunModeHooks HOOKS;
}  // namespace

void set_run_mode_hooks(RunModeHooks hooks) {
  std::lock_guard lock(HOOKS_MUTEX);
  HOOKS = std::move(hooks);
}

RunModeHooks get_run_mode_hooks() {
  std::lock_guard lock(HOOKS_MUTEX);
  return HOOKS;
}

}  // namespace qvt
