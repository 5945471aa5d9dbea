// The first words in the execution log after the window comes up: whether the
// operating system needs an update and whether the offline kit beside the
// program is complete. Both tests are slow, so they run in a worker; only the
// lines are written on the Tk thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvt {

class Window;

// Starts the check and returns at once (Tk thread). Nothing is written when
// the window is gone by the time the results arrive.
void startup_welcome_and_check(Window& window);

// The offline-readiness lines; nothing when either value is missing.
void _apply_offline_message(const std::optional<bool>& ready, const std::optional<std::vector<std::string>>& missing);

}  // namespace qvt
