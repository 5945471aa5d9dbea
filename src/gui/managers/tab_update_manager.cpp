/*
 * Runs named pieces of work again and again on one-shot timers. Registering stores the task and
 * starts its countdown; when the timer goes off, fire runs the work and schedule_locked starts the
 * next countdown, so a period is counted from the end of the work. One mutex guards the task and
 * timer maps, and the methods ending in _locked expect the caller to hold it. The mutex is not
 * recursive, so the work itself is run with it released.
 */
#include "gui/managers/tab_update_manager.h"

#include <exception>
#include <vector>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/base/error_text.h"

namespace qvt {

// Timers that fire after the manager is gone find this cleared and do nothing.
struct TabUpdateManager::Alive {
  // Guards only the pointer below; the task and timer maps have the manager's own mutex.
  std::mutex mutex;
  TabUpdateManager* manager = nullptr;
};

TabUpdateManager::TabUpdateManager(const TabUpdateHost* app, std::shared_ptr<UiScheduler> timers,
                                   std::function<bool()> is_process_running)
    : app_(app),
      timers_(std::move(timers)),
      is_process_running_(is_process_running ? std::move(is_process_running) : [] { return qvt::is_process_running(); }),
      alive_(std::make_shared<Alive>()) {
  alive_->manager = this;
}

// The shared pointer is cleared before the timers are cancelled, so a callback that starts in
// between finds no manager.
TabUpdateManager::~TabUpdateManager() {
  {
    std::lock_guard lock(alive_->mutex);
    alive_->manager = nullptr;
  }
  std::lock_guard lock(mutex_);
  for (auto& [id, timer] : update_timers_)
    if (timers_ && timer.id) timers_->cancel(timer.id);
  update_timers_.clear();
}

void TabUpdateManager::register_update(const std::string& task_id, std::function<void()> func, int active_interval,
                                       int inactive_interval, std::optional<int> tab_index, bool requires_process) {
  std::lock_guard lock(mutex_);
  // schedule_locked cancels too, but returns early without a root window; without this line the
  // old timer could then run the new task.
  cancel_locked(task_id);
  TabUpdateTask task;
  task.func = std::move(func);
  task.active_interval = active_interval > 0 ? active_interval : DEFAULT_ACTIVE_INTERVAL;
  task.inactive_interval = inactive_interval > 0 ? inactive_interval : DEFAULT_INACTIVE_INTERVAL;
  task.tab_index = tab_index;
  task.requires_process = requires_process;
  task.enabled = true;
  update_tasks_[task_id] = std::move(task);
  // Without a root window the task is only stored, and start_all_updates can schedule it later.
  if (app_ && app_->has_root()) schedule_locked(task_id);
}

void TabUpdateManager::unregister_update(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  cancel_locked(task_id);
  update_tasks_.erase(task_id);
}

void TabUpdateManager::enable_update(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = update_tasks_.find(task_id);
  if (it == update_tasks_.end()) return;
  it->second.enabled = true;
  // A task that already has a pending timer starts its countdown over.
  schedule_locked(task_id);
}

void TabUpdateManager::disable_update(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = update_tasks_.find(task_id);
  if (it == update_tasks_.end()) return;
  it->second.enabled = false;
  cancel_locked(task_id);
}

void TabUpdateManager::on_tab_changed() {
  std::lock_guard lock(mutex_);
  for (auto& [id, task] : update_tasks_) {
    if (!task.enabled) continue;
    // A task with periods 100 and 2000 that still had 1900 ms to wait gets a fresh 100 ms
    // countdown once its tab is selected.
    cancel_locked(id);
    schedule_locked(id);
  }
}

void TabUpdateManager::start_all_updates() {
  std::lock_guard lock(mutex_);
  if (!app_ || !app_->has_root()) {
    universal_print("[TabUpdateManager] GUI root еще не готов, пропускаем start_all_updates()");
    return;
  }
  for (auto& [id, task] : update_tasks_)
    if (task.enabled) schedule_locked(id);
}

// Runs a disabled task as well. The function is copied out under the lock, so the work can call
// back into the manager or even unregister its own task.
void TabUpdateManager::force_immediate_update(const std::string& task_id) {
  std::function<void()> func;
  {
    std::lock_guard lock(mutex_);
    auto it = update_tasks_.find(task_id);
    if (it == update_tasks_.end()) return;
    func = it->second.func;
  }
  try {
    if (func) func();
  } catch (...) {
    universal_print("[TabUpdateManager] Ошибка принудительного обновления " + task_id + ": " +
                    error_text(std::current_exception()));
  }
}

int TabUpdateManager::_get_update_interval(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = update_tasks_.find(task_id);
  if (it == update_tasks_.end()) return FALLBACK_INTERVAL;
  return interval_locked(task_id, it->second);
}

bool TabUpdateManager::has_task(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  return update_tasks_.contains(task_id);
}

bool TabUpdateManager::has_pending_timer(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  return update_timers_.contains(task_id);
}

// The process check comes first: a task with requires_process, a tab and periods 100 and 2000 gets
// 5000 while nothing runs, whichever tab is selected; during an operation it gets 100 or 2000 by
// tab. Both callbacks are called with the mutex held, so they must not call this manager.
int TabUpdateManager::interval_locked(const std::string& task_id, const TabUpdateTask& task) {
  try {
    if (task.requires_process) {
      bool running = false;
      try {
        running = is_process_running_();
      } catch (...) {
        running = false;
      }
      if (!running) return MINIMAL_INTERVAL;
    }
    if (task.tab_index) {
      bool active = false;
      try {
        active = app_ && app_->is_tab_active(task.tab_index);
      } catch (...) {
        active = false;
      }
      return active ? task.active_interval : task.inactive_interval;
    }
    return task.active_interval;
  } catch (...) {
    universal_print("[TabUpdateManager] Ошибка получения интервала для " + task_id + ": " +
                    error_text(std::current_exception()));
    return FALLBACK_INTERVAL;
  }
}

void TabUpdateManager::schedule_locked(const std::string& task_id) {
  auto it = update_tasks_.find(task_id);
  // These early returns leave an already pending timer as it is.
  if (it == update_tasks_.end() || !it->second.enabled || !app_ || !app_->has_root()) return;
  const int interval = interval_locked(task_id, it->second);
  cancel_locked(task_id);
  // The number ties the callback to this one countdown. If a task is scheduled as 7 and then again
  // as 8, a late callback carrying 7 does nothing in fire.
  const std::uint64_t generation = next_generation_++;
  std::weak_ptr<Alive> alive = alive_;
  UiScheduler::TimerId id = 0;
  try {
    if (timers_)
      id = timers_->schedule_after(interval, [alive, task_id, generation] {
        auto state = alive.lock();
        if (!state) return;
        TabUpdateManager* manager;
        {
          std::lock_guard lock(state->mutex);
          manager = state->manager;
        }
        if (manager) manager->fire(task_id, generation);
      });
  } catch (...) {
    universal_print("[TabUpdateManager] Ошибка планирования обновления " + task_id + ": " +
                    error_text(std::current_exception()));
    return;
  }
  // Zero means that no timer exists, which is also the result when there is no scheduler. The task
  // stays registered but idle until something schedules it again.
  if (id == 0) {
    universal_print("[TabUpdateManager] Ошибка планирования обновления " + task_id + ": таймер не создан");
    return;
  }
  // fire needs the mutex held here, so it cannot look for this entry before it is stored.
  update_timers_[task_id] = {id, generation};
}

void TabUpdateManager::cancel_locked(const std::string& task_id) {
  auto it = update_timers_.find(task_id);
  if (it == update_timers_.end()) return;
  if (timers_ && it->second.id) timers_->cancel(it->second.id);
  update_timers_.erase(it);
}

void TabUpdateManager::fire(const std::string& task_id, std::uint64_t generation) {
  std::function<void()> func;
  {
    std::lock_guard lock(mutex_);
    auto timer = update_timers_.find(task_id);
    // A timer replaced or cancelled meanwhile is stale: only the current one runs.
    if (timer == update_timers_.end() || timer->second.generation != generation) return;
    // The entry goes before the work runs, so that an entry found afterwards can only be a newer
    // timer.
    update_timers_.erase(timer);
    auto it = update_tasks_.find(task_id);
    if (it == update_tasks_.end() || !it->second.enabled) return;
    func = it->second.func;
  }
  // The work runs without the lock, so it may itself register, enable or disable tasks.
  try {
    if (func) func();
  } catch (...) {
    universal_print("[TabUpdateManager] Ошибка в задаче " + task_id + ": " + error_text(std::current_exception()));
  }
  // If the work disabled or unregistered its own task, schedule_locked finds that out and starts
  // nothing.
  std::lock_guard lock(mutex_);
  // The work may have scheduled this task itself (a re-registration); that timer stands.
  if (!update_timers_.contains(task_id)) schedule_locked(task_id);
}

}  // namespace qvt
