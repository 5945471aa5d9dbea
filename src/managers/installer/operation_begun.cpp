/*
 * Holds two values per thread, the begun flag and the latest results, so a guard or result set on
 * one thread doesn't affect requests on another.
 */
#include "managers/installer/operation_begun.h"

#include "core/base/state.h"

namespace qvt {

namespace {
thread_local bool operation_begun = false;
thread_local ComponentResults last_results;
}  // namespace

// Restoring the saved value lets guards nest: an inner one ending leaves the flag set.
OperationBegun::OperationBegun() : outer_(operation_begun) { operation_begun = true; }
OperationBegun::~OperationBegun() { operation_begun = outer_; }

void begin_request_operation() {
  if (!operation_begun) begin_user_operation();
}

ComponentResults last_install_results_on_this_thread() { return last_results; }
void set_last_install_results_on_this_thread(const ComponentResults& results) { last_results = results; }

}  // namespace qvt
