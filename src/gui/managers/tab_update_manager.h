// Periodic GUI work: each task runs on the UI thread's timers, often while the
// notebook tab it serves is selected and rarely otherwise; a task that only
// matters while an operation runs slows down while the process state is idle.
// At most one timer is pending per task, and its period is chosen anew before
// every run. Every member is meant for the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/progress/progress_view.h"

namespace qvt {

struct TabUpdateTask {
  std::function<void()> func;
  int active_interval = 0;    // ms, while the task's tab is selected (always, without a tab)
  int inactive_interval = 0;  // ms, while another tab is selected
  std::optional<int> tab_index;
  bool requires_process = false;
  bool enabled = true;
};

// What the scheduler asks of the application.
class TabUpdateHost {
 public:
  virtual ~TabUpdateHost() = default;
  // Whether the main window exists (nothing is scheduled without it).
  virtual bool has_root() const = 0;
  // Whether notebook tab `tab_index` is the selected one; may throw.
  virtual bool is_tab_active(std::optional<int> tab_index) const = 0;
};

class TabUpdateManager {
 public:
  static constexpr int DEFAULT_ACTIVE_INTERVAL = 100;
  static constexpr int DEFAULT_INACTIVE_INTERVAL = 2000;
  static constexpr int MINIMAL_INTERVAL = 5000;
  static constexpr int FALLBACK_INTERVAL = 2000;

  // `timers` runs the tasks; `is_process_running` defaults to the process state's.
  TabUpdateManager(const TabUpdateHost* app, std::shared_ptr<UiScheduler> timers,
                   std::function<bool()> is_process_running = {});
  ~TabUpdateManager();
  TabUpdateManager(const TabUpdateManager&) = delete;
  TabUpdateManager& operator=(const TabUpdateManager&) = delete;

  // A zero or negative period takes the default. Replaces a task of the same id
  // (its pending timer is cancelled) and, with a root window, schedules it.
  void register_update(const std::string& task_id, std::function<void()> func, int active_interval = 0,
                       int inactive_interval = 0, std::optional<int> tab_index = std::nullopt,
                       bool requires_process = false);
  void unregister_update(const std::string& task_id);
  void enable_update(const std::string& task_id);
  void disable_update(const std::string& task_id);
  // Every enabled task restarts its countdown with the period that now applies.
  void on_tab_changed();
  void start_all_updates();
  // Runs the task's work once now; its timer is left alone.
  void force_immediate_update(const std::string& task_id);

  // The period the task would get now (2000 ms for an unknown id).
  int _get_update_interval(const std::string& task_id);
  bool has_task(const std::string& task_id) const;
  bool has_pending_timer(const std::string& task_id) const;

 private:
  struct Alive;
  int interval_locked(const std::string& task_id, const TabUpdateTask& task);
  void schedule_locked(const std::string& task_id);
  void cancel_locked(const std::string& task_id);
  void fire(const std::string& task_id, std::uint64_t generation);

  const TabUpdateHost* app_;
  std::shared_ptr<UiScheduler> timers_;
  std::function<bool()> is_process_running_;
  mutable std::mutex mutex_;
  std::map<std::string, TabUpdateTask> update_tasks_;
  struct PendingTimer {
    UiScheduler::TimerId id = 0;
    std::uint64_t generation = 0;
  };
  std::map<std::string, PendingTimer> update_timers_;
  std::uint64_t next_generation_ = 1;
  std::shared_ptr<Alive> alive_;
};

}  // namespace qvt
