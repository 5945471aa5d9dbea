#include "core/base/state.h"

#include <atomic>

#include "core/base/program_stop.h"

namespace qvt {
namespace {
std::atomic<bool> CANCEL_OPERATION{false};
std::atomic<ProcessState> PROCESS_STATE{ProcessState::idle};
std::atomic<bool> PROCESS_PAUSED{false};

constexpr const char* STATE_NAMES[] = {"idle",         "automation",   "updating",       "installing",
                                       "uninstalling", "reinstalling", "offline_archive"};
}  // namespace

const char* to_string(ProcessState state) { return STATE_NAMES[static_cast<int>(state)]; }

bool parse_process_state(const std::string& name, ProcessState& out) {
  for (int i = 0; i < 7; ++i)
    if (name == STATE_NAMES[i]) {
      out = static_cast<ProcessState>(i);
      return true;
    }
  return false;
}

bool get_cancel_operation() { return CANCEL_OPERATION.load(); }
void set_cancel_operation(bool value) {
  CANCEL_OPERATION.store(value);
  // A stop of the program outlives every clear. It is set before the flag, so
  // a stop that lands between the store above and this look is seen here.
  if (!value && program_stop_requested()) CANCEL_OPERATION.store(true);
}
void begin_user_operation() { set_cancel_operation(false); }

ProcessState get_process_state() { return PROCESS_STATE.load(); }
bool get_process_paused() { return PROCESS_PAUSED.load(); }
bool is_process_running() { return PROCESS_STATE.load() != ProcessState::idle; }
void store_process_state(ProcessState state) { PROCESS_STATE.store(state); }
void store_process_paused(bool paused) { PROCESS_PAUSED.store(paused); }

}  // namespace qvt
