#include "core/process/process_state.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/log/print.h"
#include "core/progress/progress_manager.h"

namespace qvt {

const ReactiveButtonRegistry FALLBACK_REACTIVE_BUTTONS = {
    {"install_wine_button", "uninstall_wine_button", "reinstall_wine_button", "check_wine_button", "start_button"},
    {{"cancel_operation_button",
      {{ProcessState::installing, ProcessState::uninstalling, ProcessState::reinstalling,
        ProcessState::offline_archive}}},
     {"stop_button", {{ProcessState::automation, ProcessState::updating, ProcessState::offline_archive}}}},
};

namespace {

std::mutex HOST_MUTEX;
std::shared_ptr<ReactiveButtonHost> HOST;
std::shared_ptr<UiScheduler> HOST_SCHEDULER;

// Each change gets a number under CHANGE_MUTEX, and the workers' passes are
// posted under it too, so they reach the UI thread in the order of the
// changes. A pass older than one already applied is skipped: a change made on
// the UI thread runs its pass at once, ahead of passes still queued.
std::mutex CHANGE_MUTEX;
std::uint64_t LAST_CHANGE = 0;                  // guarded by CHANGE_MUTEX
std::atomic<std::uint64_t> LAST_APPLIED{0};     // UI thread

std::pair<std::shared_ptr<ReactiveButtonHost>, std::shared_ptr<UiScheduler>> current_host() {
  std::lock_guard lock(HOST_MUTEX);
  return {HOST, HOST_SCHEDULER};
}

void apply_registry(ReactiveButtonHost& host, const ReactiveButtonRegistry& registry, ProcessState state) {
  const bool busy = state != ProcessState::idle;
  for (const auto& name : registry.blocked_on_any_process)
    if (host.has_button(name)) host.set_button_state_with_color(name, !busy);
  for (const auto& [name, rule] : registry.special_rules) {
    if (!host.has_button(name)) continue;
    const auto& states = rule.enabled_states;
    host.set_button_state_with_color(name, std::find(states.begin(), states.end(), state) != states.end());
  }
}

// One pass for `state`; `change` is its number (0: not tied to a change).
void run_button_pass(ProcessState state, std::uint64_t change) {
  if (change != 0) {
    if (change < LAST_APPLIED.load()) return;
    LAST_APPLIED.store(change);
  }
  auto [host, scheduler] = current_host();
  if (!host) return;
  try {
    const bool busy = state != ProcessState::idle;
    auto registry = host->reactive_buttons();
    if (!registry) {
      apply_registry(*host, FALLBACK_REACTIVE_BUTTONS, state);
      return;
    }
    apply_registry(*host, *registry, state);
    if (!busy) host->update_wine_buttons();
    host->set_tree_clicks(!busy);
  } catch (const std::exception& e) {
    universal_print(std::string(" Ошибка реактивного обновления кнопок: ") + e.what(), {"analysis", "ERROR", false});
  }
}

}  // namespace

void set_reactive_button_host(std::shared_ptr<ReactiveButtonHost> host, std::shared_ptr<UiScheduler> scheduler) {
  std::lock_guard lock(HOST_MUTEX);
  HOST = std::move(host);
  HOST_SCHEDULER = std::move(scheduler);
}

void set_process_state(ProcessState state, bool paused) {
  auto [host, scheduler] = current_host();
  std::uint64_t change = 0;
  bool run_here = false;
  bool leaves_idle = false;
  {
    // The state is written under the same lock that numbers and posts the
    // pass, so the last pass shows the last state written.
    std::lock_guard lock(CHANGE_MUTEX);
    leaves_idle = get_process_state() == ProcessState::idle && state != ProcessState::idle;
    store_process_state(state);
    store_process_paused(paused);
    change = ++LAST_CHANGE;
    if (host && scheduler) {
      if (scheduler->on_ui_thread())
        run_here = true;
      else
        scheduler->post([state, change] { run_button_pass(state, change); });
    }
  }

  auto manager = get_global_progress_manager();
  if (paused) {
    manager->pause_timer();
    manager->set_disk_monitoring(false);
  } else if (state != ProcessState::idle) {
    // A request starts: it is timed from its own start, not from one that ended before.
    if (leaves_idle) manager->forget_finished_operation();
    manager->resume_timer();
    manager->set_disk_monitoring(true);
    manager->ensure_tick_timer();
  }

  if (run_here) run_button_pass(state, change);
}

void update_buttons_state() { run_button_pass(get_process_state(), 0); }

}  // namespace qvt
