/*
 * Keeps a map of running operations and a bounded history of finished ones, both behind one mutex.
 * record_start fills the map, record_end moves the entry to the history, and ActivityScope pairs
 * the two calls on the global tracker. The readers return copies, so callers hold no lock while
 * using them.
 */
#include "core/process/activity_tracker.h"

#include <chrono>

#include "core/base/constants.h"

namespace qvt {
namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void ActivityTracker::record_start(const std::string& class_name, const std::string& operation) {
  std::lock_guard lock(mutex_);
  // Keyed by class and operation alone: a second start of the same pair replaces the first one's
  // start time, and the first end closes the entry for both.
  running_[class_name + "." + operation] = Running{class_name, operation, now_seconds(), "running"};
}

void ActivityTracker::record_end(const std::string& class_name, const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(class_name + "." + operation);
  if (it == running_.end()) return;
  const double end = now_seconds();
  // A start at 100.0 and an end at 102.5 give a duration of 2.5.
  history_.push_back(Finished{class_name, operation, end - it->second.start_time, end});
  running_.erase(it);
  while (history_.size() > static_cast<std::size_t>(MAX_HISTORY_SIZE)) history_.pop_front();
}

std::map<std::string, ActivityTracker::Running> ActivityTracker::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<ActivityTracker::Finished> ActivityTracker::history() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

ActivityTracker& get_global_activity_tracker() {
  static ActivityTracker* tracker = new ActivityTracker;  // never destroyed: used until exit
  return *tracker;
}

ActivityScope::ActivityScope(std::string class_name, std::string operation)
    : class_name_(std::move(class_name)), operation_(std::move(operation)) {
  get_global_activity_tracker().record_start(class_name_, operation_);
}

ActivityScope::~ActivityScope() { get_global_activity_tracker().record_end(class_name_, operation_); }

}  // namespace qvt
