// The process-wide register of running operations and of the last finished ones.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvt {

class ActivityTracker {
 public:
  struct Running {
    std::string class_name;
    std::string operation;
    double start_time = 0;  // seconds since the epoch
    std::string status = "running";
  };
  struct Finished {
    std::string class_name;
    std::string operation;
    double duration = 0;  // seconds
    double end_time = 0;  // seconds since the epoch
  };

  // Records "<class>.<operation>" as running.
  void record_start(const std::string& class_name, const std::string& operation);
  // Moves it to the history; an end without a recorded start records nothing.
  void record_end(const std::string& class_name, const std::string& operation);

  std::map<std::string, Running> running() const;
  // Oldest first; at most MAX_HISTORY_SIZE entries.
  std::vector<Finished> history() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Running> running_;
  std::deque<Finished> history_;
};

ActivityTracker& get_global_activity_tracker();

// Marks one operation for as long as it lives: started when made, ended when
// destroyed, also when the operation leaves by an exception.
class ActivityScope {
 public:
  ActivityScope(std::string class_name, std::string operation);
  ~ActivityScope();
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  std::string class_name_;
  std::string operation_;
};

// `auto mark = track_class_activity("UniversalProcessRunner", "run_process");`
[[nodiscard]] inline ActivityScope track_class_activity(std::string class_name, std::string operation) {
  return ActivityScope(std::move(class_name), std::move(operation));
}

}  // namespace qvt
