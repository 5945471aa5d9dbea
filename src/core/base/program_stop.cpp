#include "core/base/program_stop.h"

#include <atomic>

#include "core/base/state.h"

namespace qvt {
namespace {
std::atomic<bool> PROGRAM_STOP{false};
std::atomic<unsigned> PROGRAM_STOPS{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop is set from a signal handler");
static_assert(std::atomic<unsigned>::is_always_lock_free, "the stop is counted in a signal handler");
}  // namespace

void request_program_stop() noexcept {
  // The stop first: whoever clears the cancel flag afterwards looks at it (state.cpp).
  PROGRAM_STOP.store(true);
  PROGRAM_STOPS.fetch_add(1);
  set_cancel_operation(true);
}

bool program_stop_requested() noexcept { return PROGRAM_STOP.load(); }

unsigned program_stop_count() noexcept { return PROGRAM_STOPS.load(); }

void reset_program_stop_for_tests() noexcept {
  PROGRAM_STOP.store(false);
  PROGRAM_STOPS.store(0);
}

}  // namespace qvt
