// A tab's delayed call on the Tk thread. The timer only posts: the call goes
// through the window's poster, so nothing runs once the window is gone.
#pragma once

#include <functional>
#include <utility>

#include "core/progress/progress_view.h"
#include "gui/window.h"

namespace qvt {

// Runs `fn` on the Tk thread `delay_ms` from now (at once for 0 or less);
// false when the window is gone or no timer could be set.
inline bool post_later(Window& window, int delay_ms, std::function<void()> fn) {
  if (delay_ms <= 0) return window.post(std::move(fn));
  if (!window.window_exists()) return false;
  auto post = window.detached_poster();
  return window.timers().schedule_after(delay_ms, [post, fn = std::move(fn)] { post(fn); }) != 0;
}

}  // namespace qvt
