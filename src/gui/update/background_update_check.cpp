/*
 * Runs one update check away from the Tk thread and leaves its outcome in a process-wide slot. The
 * hand-off is built on the calling thread, then a named worker sleeps and checks. The summary is
 * stored before the hand-off is posted, so the window's handler finds it in place. With the
 * network down, a summary holding only the reason and the current build is stored and nothing is
 * posted.
 */
#include "gui/update/background_update_check.h"

#include <chrono>
#include <memory>

#include "core/base/identity.h"
#include "core/base/slots.h"
#include "core/config/sources.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "gui/window.h"
#include "updater/update_summary_slot.h"

namespace qvt {

void run_background_update_check(const BackgroundUpdateCheckOptions& options,
                                 const std::function<bool()>& post_hand_off) {
  const std::string version = options.version.value_or(APP_VERSION);
  const std::string build_time = options.build_time.value_or(APP_BUILD_TIME);
  if (!is_linux()) return;
  try {
    const NetworkStatus network = options.network_status ? options.network_status() : get_network_status();
    if (!network.ok) {
      const std::string reason = network.reason.empty() ? std::string("сеть недоступна") : network.reason;
      const std::string message = "Сеть недоступна (" + reason + ") — проверка обновлений пропущена";
      log_info("[UPDATE] " + message);
      UpdateSummary gate;
      gate.reason = "network_unavailable";
      gate.message = message;
      gate.current_version = version;
      gate.current_build_time = build_time;
      set_update_summary(std::move(gate));
      return;
    }
    auto updater = std::make_shared<SelfUpdater>(version, build_time, std::nullopt, std::nullopt, options.updater);
    // The updater takes the sources the user has switched on, by priority.
    UpdateSummary summary = updater->check_for_updates();
    // Has to follow the check, because the move empties `updater`; from here on the summary
    // carries the updater to whoever takes it up.
    summary.updater = std::move(updater);
    set_update_summary(std::move(summary));
    if (!post_hand_off) return;
    // A try of its own, so a failed hand-off is logged as such and not as a failed check; the
    // summary is already stored by then.
    try {
      if (!post_hand_off()) throw std::runtime_error("главное окно недоступно");
    } catch (const std::exception& e) {
      log_error(std::string("Ошибка callback on_update_check_finished: ") + e.what());
    }
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка при проверке обновлений: ") + e.what());
  }
}

std::thread check_updates_gui(Window* window, int delay_sec, BackgroundUpdateCheckOptions options) {
  std::function<bool()> hand_off;
  if (window) {
    // A value that outlives the window: once it is gone, posting fails.
    auto post = window->detached_poster();
    hand_off = [post, window] { return post([window] { window->on_update_check_finished(); }); };
  }
  return start_named_thread("UpdateCheckThread", [delay_sec, options = std::move(options), hand_off] {
    if (delay_sec > 0) std::this_thread::sleep_for(std::chrono::seconds(delay_sec));
    run_background_update_check(options, hand_off);
  });
}

}  // namespace qvt
