// The GUI start's update check: a worker asks every enabled update source
// without asking for any login, keeps the summary process-wide
// (updater/update_summary_slot.h) and hands over to the window's
// on_update_check_finished, which decides whether to offer the update. It
// never shows a message; failures only reach the log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/transfer/network_status.h"
#include "updater/self_updater.h"

namespace qvt {

class Window;

struct BackgroundUpdateCheckOptions {
  // get_network_status when empty.
  std::function<NetworkStatus()> network_status;
  // The updater is built with these.
  SelfUpdaterOptions updater;
  // APP_VERSION and APP_BUILD_TIME when unset.
  std::optional<std::string> version;
  std::optional<std::string> build_time;
};

// The worker's body after its start delay: stores the summary, then calls
// `post_hand_off` once (which posts on_update_check_finished to the Tk thread;
// false or a throw when it could not).
void run_background_update_check(const BackgroundUpdateCheckOptions& options,
                                 const std::function<bool()>& post_hand_off);

// Starts the worker: it waits `delay_sec` whole seconds, then runs the check
// with `window`'s hand-off (none when null). The caller detaches or joins it.
std::thread check_updates_gui(Window* window, int delay_sec = 3, BackgroundUpdateCheckOptions options = {});

}  // namespace qvt
