/*
 * Holds one update summary for the whole process: the setter moves a value in and the getter hands
 * out a copy, both under the same mutex.
 */
#include "updater/update_summary_slot.h"

#include <mutex>

namespace qvt {
namespace {

std::mutex& summary_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<UpdateSummary>& summary_slot() {
  static std::optional<UpdateSummary> slot;
  return slot;
}

}  // namespace

std::optional<UpdateSummary> get_update_summary() {
  std::lock_guard lock(summary_mutex());
  return summary_slot();
}

void set_update_summary(std::optional<UpdateSummary> summary) {
  std::lock_guard lock(summary_mutex());
  summary_slot() = std::move(summary);
}

}  // namespace qvt
