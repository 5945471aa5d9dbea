/*
 * Keeps the state of the current operation and feeds the progress window from it. Threads report
 * through update_progress, which changes the state and hands a Refresh to the throttle;
 * apply_pending posts the newest one to the scheduler, where show paints it. Separately, a
 * one-second tick samples the gauges, the elapsed time and the disk growth. mutex_ guards the
 * state, and helpers such as begin_timing, freeze and request_refresh expect it to be held. Timer
 * callbacks carry a weak reference and a generation number, so a late one does nothing.
 */
#include "core/progress/progress_manager.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <utility>
#include <vector>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

constexpr const char* DOWNLOAD_PREFIX = "Загрузка: ";
constexpr double BYTES_PER_MB = 1048576.0;
constexpr double BYTES_PER_GB = 1073741824.0;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string progress_fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// "+1.50 MB", "-512 B": the sign and the size of the magnitude.
std::string signed_size(double bytes) {
  // Rounded before the sign is chosen, so -0.4 shows as plus zero and not as minus zero.
  long long rounded = std::llround(bytes);
  return (rounded < 0 ? "-" : "+") + format_size(std::llabs(rounded));
}

std::string remove_blanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

// "12 / 345 (3.5%)", the counts possibly grouped with blanks.
std::optional<DetailedBars> parse_count_progress(const std::string& text) {
  // "1 234 / 5 678 (21.7%)" anywhere in the text gives 1234, 5678 and 21.7. The first group also
  // takes in the blank before the slash, which remove_blanks drops again.
  static const std::regex PATTERN(R"((\d[\d ]*)\s*/\s*(\d[\d ]*)\s*\((\d{1,3}(?:\.\d+)?)%\))");
  std::smatch m;
  if (!std::regex_search(text, m, PATTERN)) return std::nullopt;
  return DetailedBars{remove_blanks(m[1].str()), remove_blanks(m[2].str()), std::strtod(m[3].str().c_str(), nullptr)};
}

std::string start_message(std::uint64_t disk_bytes) {
  return "[PROGRESS] Команда СТАРТ: таймер и мониторинг диска запущены синхронно, начальное использование диска: " +
         progress_fixed(static_cast<double>(disk_bytes) / BYTES_PER_GB, 2) + " ГБ";
}

bool is_command_finished(const std::string& process_type) {
  return process_type == "reset" || process_type == "complete" || process_type == "cancel";
}

}  // namespace

// Collects messages and prints them when destroyed. It must be declared before the lock guard:
// locals are destroyed in reverse order, so the mutex is released before universal_print runs and
// slow output does not hold up other threads.
struct UniversalProgressManager::Logs {
  std::vector<std::pair<std::string, std::string>> lines;  // level, text
  void add(const char* level, std::string text) { lines.emplace_back(level, std::move(text)); }
  ~Logs() {
    for (auto& [level, text] : lines) universal_print(text, {"analysis", level, false});
  }
};

// measure_disk gets its default before the sampler is built from it. Without a sampler in the
// options, the measuring thread starts here, before any window is attached.
UniversalProgressManager::UniversalProgressManager(ProgressManagerOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = steady_seconds;
  if (!options_.measure_disk) options_.measure_disk = measure_real_disk_used;
  if (!options_.disk_sampler) options_.disk_sampler = std::make_shared<BackgroundDiskSampler>(options_.measure_disk);
}

UniversalProgressManager::~UniversalProgressManager() { detach_window(); }

// An earlier window's tick timer is not cancelled here; restart_tick makes it stale with a new
// generation. The manager must be owned by a shared_ptr, or weak_from_this is empty and the timers
// do nothing.
void UniversalProgressManager::attach_window(std::shared_ptr<ProgressView> view,
                                             std::shared_ptr<UiScheduler> scheduler) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
  scheduler_ = std::move(scheduler);
  cpu_net_timer_id_ = 0;
  gui_update_timer_id_ = 0;
  if (view_ && scheduler_) restart_tick();
}

void UniversalProgressManager::detach_window() {
  std::lock_guard lock(mutex_);
  if (scheduler_) {
    scheduler_->cancel(cpu_net_timer_id_);
    scheduler_->cancel(gui_update_timer_id_);
  }
  // Cancelling may come too late for a callback already on its way; with the new generations it
  // returns without doing anything.
  ++tick_generation_;
  ++refresh_generation_;
  cpu_net_timer_id_ = gui_update_timer_id_ = 0;
  pending_gui_update_.reset();
  view_.reset();
  scheduler_.reset();
}

bool UniversalProgressManager::has_window() const {
  std::lock_guard lock(mutex_);
  return view_ && scheduler_;
}

void UniversalProgressManager::update_progress(std::string_view process_type, std::string_view stage_name,
                                               double stage_progress, double global_progress,
                                               std::string_view details, const ProgressExtras& extras) {
  const bool is_start = process_type == "start";
  const bool is_freeze = process_type == "complete" || process_type == "cancel";

  // The scheduler is copied under a short lock of its own, because the measurement below can be
  // slow and must not run with the mutex held.
  std::shared_ptr<UiScheduler> scheduler;
  {
    std::lock_guard lock(mutex_);
    scheduler = scheduler_;
  }
  const bool ui_thread = scheduler && scheduler->on_ui_thread();
  // Reporting threads measure the disk themselves; the UI thread only takes the
  // sampler's newest figure, so a slow file system cannot freeze the window.
  DiskFigure disk;
  if (is_start || is_freeze) {
    if (ui_thread) {
      disk.bytes = options_.disk_sampler->latest();
      options_.disk_sampler->request();
      if (!disk.bytes) disk.error = "нет замера";
    } else {
      try {
        disk = options_.measure_disk();
      } catch (const std::exception& e) {
        disk = {std::nullopt, e.what()};
      }
    }
  }

  Logs logs;
  std::lock_guard lock(mutex_);
  const double t = now();
  current_process_ = process_type;
  current_stage_ = stage_name;
  stage_progress_ = stage_progress;
  global_progress_ = global_progress;
  details_ = details;

  // A colour given with the report holds from now on; a failure or warning
  // colour gives way to the resting one when the next operation starts.
  std::optional<std::string> stage_color = extras.stage_color;
  bool new_operation = process_type == "reset" && global_progress == 0;
  if (is_start) {
    // A repeated start of an operation already being timed leaves its clock and baseline alone. A
    // missing start time, frozen results, monitoring switched off, or a missing baseline that is
    // not awaited make it a new start.
    const bool fresh = !start_time_ || final_elapsed_time_ || final_disk_used_mb_ || !disk_monitoring_active_ ||
                       (!initial_disk_space_ && !initial_disk_pending_);
    if (fresh) {
      new_operation = true;
      begin_timing(logs, t, disk, ui_thread, true);
      restart_tick();
    } else {
      logs.add("DEBUG", "[PROGRESS] Таймер уже запущен, обновляем только название этапа: " + current_stage_);
    }
  } else if (is_freeze) {
    disk_monitoring_active_ = false;
    // Flushed first, so that the last report before the close is still shown and not replaced in
    // the throttle by the closing one.
    flush_pending();
    freeze(logs, t, process_type == "complete", disk);
  } else if (process_type == "reset" && global_progress == 0) {
    clear_timing();
    flush_pending();
  }

  // Without this a failure colour from the previous operation would stay on the label, since show
  // leaves the colour alone for most reports that bring none.
  if (!stage_color && new_operation && alert_color_shown_) stage_color = STAGE_RESTING_COLOR;
  if (stage_color)
    alert_color_shown_ = *stage_color == STAGE_FAILURE_COLOR || *stage_color == STAGE_WARNING_COLOR;
  else if (process_type == "system_update")
    alert_color_shown_ = false;

  // The three parts weigh the same: download 100, unpack 50 and configuration 0 give 50. The
  // average replaces the reported figure, also in global_progress_, but only when all three are
  // present.
  double percent = global_progress;
  if (process_type == "system_update" && extras.download_progress && extras.unpack_progress &&
      extras.config_progress) {
    percent = std::min(100.0, (*extras.download_progress + *extras.unpack_progress + *extras.config_progress) / 3.0);
    global_progress_ = percent;
  }
  request_refresh({percent, current_stage_, details_, current_process_, std::move(stage_color)});
}

double UniversalProgressManager::running_elapsed(double t) const {
  if (!start_time_) return 0;
  // With a start at 40, 10 seconds of earlier pauses and a pause begun at 95, t = 100 gives 100 -
  // 40 - 10 - 5 = 45. The result stays at 45 until the pause ends.
  double paused_now = paused_time_ ? t - *paused_time_ : 0;
  return std::max(0.0, t - *start_time_ - total_paused_time_ - paused_now);
}

// Drops earlier results and pauses and starts the clock at t. If there is no disk figure, the
// calling thread decides: on the UI thread the baseline is left pending for the sampler, on any
// other the measurement has already failed and growth is not tracked.
void UniversalProgressManager::begin_timing(Logs& logs, double t, const DiskFigure& disk, bool ui_thread,
                                            bool announce) {
  start_time_ = t;
  final_elapsed_time_.reset();
  final_disk_used_mb_.reset();
  paused_time_.reset();
  total_paused_time_ = 0;
  disk_monitoring_active_ = true;
  initial_disk_space_ = disk.bytes;
  initial_disk_pending_ = false;
  if (disk.bytes) {
    if (announce) logs.add("INFO", start_message(*disk.bytes));
  } else if (ui_thread) {
    initial_disk_pending_ = true;
    announce_initial_disk_ = announce;
  } else {
    logs.add("WARNING", "[WARNING] Не удалось получить начальное использование диска: " + disk.error);
    disk_monitoring_active_ = false;
  }
}

// Runs on each tick, and takes the sampler's first available figure as the baseline. Growth before
// that figure was measured is therefore not counted.
void UniversalProgressManager::resolve_initial_disk(Logs& logs) {
  if (!initial_disk_pending_) return;
  auto latest = options_.disk_sampler->latest();
  if (!latest) return;
  initial_disk_pending_ = false;
  initial_disk_space_ = latest;
  if (announce_initial_disk_) logs.add("INFO", start_message(*latest));
}

// Each result is stored only while it is missing, so a second complete or cancel keeps the first
// values. If the disk could not be measured, the growth stays open and size_text fills it in on a
// later tick.
void UniversalProgressManager::freeze(Logs& logs, double t, bool completed, const DiskFigure& disk) {
  const std::string word = completed ? "завершен" : "отменен";
  if (start_time_ && !final_elapsed_time_) {
    final_elapsed_time_ = running_elapsed(t);
    logs.add("INFO", "[PROGRESS] Процесс " + word + ": финальное время сохранено (" +
                         format_duration(*final_elapsed_time_) + ")");
  }
  if (initial_disk_space_ && !final_disk_used_mb_) {
    if (disk.bytes) {
      // Converted to double before subtracting, because the unsigned difference would wrap when
      // the operation freed space. 3145728 bytes more than the baseline are 3 MB.
      final_disk_used_mb_ =
          (static_cast<double>(*disk.bytes) - static_cast<double>(*initial_disk_space_)) / BYTES_PER_MB;
      logs.add("INFO", "[PROGRESS] Процесс " + word + ": финальное использование диска сохранено: " +
                           progress_fixed(*final_disk_used_mb_, 0) + " MB");
    } else {
      logs.add("WARNING", "[WARNING] Не удалось сохранить финальное использование диска: " + disk.error);
    }
  }
}

void UniversalProgressManager::pause_timer() {
  Logs logs;
  std::lock_guard lock(mutex_);
  // A second pause keeps the first moment; otherwise the time between the two would count as
  // running.
  if (!start_time_ || final_elapsed_time_ || paused_time_) return;
  paused_time_ = now();
  logs.add("INFO", "[PROGRESS] Счётчик времени приостановлен");
}

void UniversalProgressManager::resume_timer() {
  Logs logs;
  std::lock_guard lock(mutex_);
  if (!paused_time_) return;
  double pause = std::max(0.0, now() - *paused_time_);
  total_paused_time_ += pause;
  paused_time_.reset();
  logs.add("INFO", "[PROGRESS] Счётчик времени возобновлен (пауза: " + format_duration(pause) + ")");
}

void UniversalProgressManager::set_disk_monitoring(bool active) {
  std::lock_guard lock(mutex_);
  // Switching on has an effect only while an operation is timed and not yet frozen; switching off
  // works at any time.
  if (!active)
    disk_monitoring_active_ = false;
  else if (start_time_ && !final_elapsed_time_ && !final_disk_used_mb_)
    disk_monitoring_active_ = true;
}

void UniversalProgressManager::clear_timing() {
  start_time_.reset();
  initial_disk_space_.reset();
  initial_disk_pending_ = false;
  final_elapsed_time_.reset();
  final_disk_used_mb_.reset();
  disk_monitoring_active_ = false;
}

// Does nothing unless a result is frozen, so a running operation cannot lose its clock here.
void UniversalProgressManager::forget_finished_operation() {
  std::lock_guard lock(mutex_);
  if (!final_elapsed_time_ && !final_disk_used_mb_) return;
  clear_timing();
  paused_time_.reset();
  total_paused_time_ = 0;
  // The finished operation's closing report is not this request's: the
  // tick counts the request as running until it reports itself.
  current_process_.clear();
}

// Id 0 means that no tick is waiting; a tick already scheduled is left undisturbed.
void UniversalProgressManager::ensure_tick_timer() {
  std::lock_guard lock(mutex_);
  if (view_ && scheduler_ && cpu_net_timer_id_ == 0) restart_tick();
}

// ---- the refresh throttle ------------------------------------------------

void UniversalProgressManager::request_refresh(Refresh values) {
  if (!view_ || !scheduler_) return;
  // Newer values replace older ones not yet shown, but a colour the older ones
  // brought stays unless the newer set their own (the OS update's counts do).
  if (pending_gui_update_ && pending_gui_update_->stage_color && !values.stage_color &&
      values.process_type != "system_update")
    values.stage_color = std::move(pending_gui_update_->stage_color);
  pending_gui_update_ = std::move(values);
  const double t = now();
  // The first report, or one that comes a full interval after the last shown, goes out at once. An
  // earlier one arms a timer for the rest of the interval; those that follow only replace the
  // pending values, so the timer shows the newest.
  if (!last_gui_update_time_ || t - *last_gui_update_time_ >= GUI_UPDATE_INTERVAL) {
    apply_pending();
  } else if (gui_update_timer_id_ == 0) {
    int delay_ms = static_cast<int>((GUI_UPDATE_INTERVAL - (t - *last_gui_update_time_)) * 1000.0);
    std::uint64_t generation = ++refresh_generation_;
    std::weak_ptr<UniversalProgressManager> self = weak_from_this();
    gui_update_timer_id_ = scheduler_->schedule_after(std::max(0, delay_ms), [self, generation] {
      if (auto manager = self.lock()) manager->on_refresh_timer(generation);
    });
  }
}

void UniversalProgressManager::on_refresh_timer(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != refresh_generation_) return;
  gui_update_timer_id_ = 0;
  apply_pending();
}

void UniversalProgressManager::apply_pending() {
  if (!pending_gui_update_ || !view_ || !scheduler_) return;
  Refresh refresh = std::move(*pending_gui_update_);
  pending_gui_update_.reset();
  last_gui_update_time_ = now();
  if (gui_update_timer_id_) scheduler_->cancel(gui_update_timer_id_);
  gui_update_timer_id_ = 0;
  ++refresh_generation_;
  // The closure owns the view and the values and does not refer to the manager, so show needs no
  // mutex and still works when the manager has gone.
  scheduler_->post([view = view_, refresh = std::move(refresh)] { show(view, refresh); });
}

void UniversalProgressManager::flush_pending() { apply_pending(); }

void UniversalProgressManager::show(const std::shared_ptr<ProgressView>& view, const Refresh& r) {
  try {
    view->set_progress(r.percent);
    if (r.process_type == "download" && !r.details.empty()) {
      std::string_view stage = r.stage;
      // The stage "Загрузка: linux" with the details "5 MB" reads "linux - 5 MB".
      if (stage.starts_with(DOWNLOAD_PREFIX)) stage.remove_prefix(std::string_view(DOWNLOAD_PREFIX).size());
      view->set_stage_text(std::string(stage) + " - " + r.details);
    } else {
      view->set_stage_text(r.stage);
    }
    // A report's own colour first; else only the OS update colours the label,
    // and other reports leave the colour as it is.
    if (r.stage_color)
      view->set_stage_color(*r.stage_color);
    else if (r.process_type == "system_update")
      view->set_stage_color(STAGE_SYSTEM_UPDATE_COLOR);
    if (!r.details.empty() && view->detail_visible()) view->set_detail_text(r.details);
    // Counts are looked for in the details, or in the stage when there are none. A failure in the
    // bars is dropped, because the main texts are already set.
    if (auto bars = parse_count_progress(r.details.empty() ? r.stage : r.details)) {
      try {
        view->update_detailed_bars(*bars);
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    universal_print(std::string(" Ошибка обновления GUI: ") + e.what(), {"analysis", "ERROR", false});
  }
}

// ---- the one-second tick ---------------------------------------------------

void UniversalProgressManager::restart_tick() {
  if (!view_ || !scheduler_) return;
  if (cpu_net_timer_id_) scheduler_->cancel(cpu_net_timer_id_);
  // The new generation voids the previous tick even if its cancel came too late, so two tick
  // chains cannot run side by side. The scheduler is asked with delay 0 because tick_now takes the
  // mutex that the caller already holds.
  std::uint64_t generation = ++tick_generation_;
  std::weak_ptr<UniversalProgressManager> self = weak_from_this();
  cpu_net_timer_id_ = scheduler_->schedule_after(0, [self, generation] {
    if (auto manager = self.lock()) manager->on_tick_timer(generation);
  });
}

void UniversalProgressManager::on_tick_timer(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != tick_generation_) return;
    cpu_net_timer_id_ = 0;
  }
  // Called after the lock is released, because tick_now takes it again.
  tick_now();
}

// An empty result leaves the label as it is. The order decides: a running clock first, then the
// frozen time, which is stored here if the close left none, then zero after a reset.
std::optional<std::string> UniversalProgressManager::time_text(double t, bool active, bool finished,
                                                                bool reset_view) {
  if (active) return format_duration(running_elapsed(t));
  if (finished) {
    if (!final_elapsed_time_) final_elapsed_time_ = start_time_ ? running_elapsed(t) : 0.0;
    return format_duration(*final_elapsed_time_);
  }
  if (reset_view) return format_duration(0);
  return std::nullopt;  // stands still, for example during a pause
}

std::optional<std::string> UniversalProgressManager::size_text(bool paused, bool active, bool finished,
                                                                bool reset_view) {
  auto latest = options_.disk_sampler->latest();
  if (disk_monitoring_active_ && !paused && initial_disk_space_) {
    double growth = latest ? static_cast<double>(*latest) - static_cast<double>(*initial_disk_space_) : 0.0;
    return signed_size(growth);
  }
  // The growth is stored on first use, so later sampler figures no longer move the label of a
  // finished operation.
  if (finished) {
    if (!final_disk_used_mb_)
      final_disk_used_mb_ = initial_disk_space_ && latest ? (static_cast<double>(*latest) -
                                                              static_cast<double>(*initial_disk_space_)) /
                                                                 BYTES_PER_MB
                                                          : 0.0;
    return signed_size(*final_disk_used_mb_ * BYTES_PER_MB);
  }
  if (reset_view || !disk_monitoring_active_) return format_size(0);
  return std::nullopt;
}

void UniversalProgressManager::tick_now() {
  std::shared_ptr<ProgressView> view;
  std::optional<GaugeView> cpu, net;
  std::optional<std::string> time_label, size_label;
  {
    Logs logs;
    std::lock_guard lock(mutex_);
    if (!view_ || !scheduler_) return;
    view = view_;
    const double t = now();

    try {
      cpu = cpu_gauge_.sample(read_cpu_times(options_.proc_root));
      net = net_gauge_.sample(read_net_bytes(options_.proc_root), t);
    } catch (const std::exception& e) {
      logs.add("ERROR", std::string(" Ошибка обновления CPU и сети: ") + e.what());
    }

    try {
      const ProcessState state = get_process_state();
      const bool paused = get_process_paused();
      const bool busy = state != ProcessState::idle;
      resolve_initial_disk(logs);
      bool finished = final_elapsed_time_ || final_disk_used_mb_;
      // The process state can be busy without a start report. The tick then starts the clock
      // itself without a log message, and takes the sampler's figure as the baseline or waits for
      // one.
      if (busy && !paused && !finished && !start_time_) {
        DiskFigure disk{options_.disk_sampler->latest(), "нет замера"};
        begin_timing(logs, t, disk, true, false);
      }
      const bool active = busy && !paused && !finished && start_time_ && !is_command_finished(current_process_);
      const bool reset_view =
          !finished && global_progress_ == 0 && (current_process_.empty() || current_process_ == "reset");
      time_label = time_text(t, active, finished, reset_view);
      size_label = size_text(paused, active, finished, reset_view);
    } catch (const std::exception& e) {
      logs.add("ERROR", std::string(" Ошибка обновления времени и диска: ") + e.what());
    }
    // Asked for after the texts are made: this tick shows the result of an earlier request, and a
    // later one can show this. A hanging file system thus leaves the last figure in place instead
    // of stopping the tick.
    options_.disk_sampler->request();

    // The next tick is scheduled before the view is called, so an exception from the view cannot
    // end the chain.
    if (cpu_net_timer_id_) scheduler_->cancel(cpu_net_timer_id_);
    std::uint64_t generation = ++tick_generation_;
    std::weak_ptr<UniversalProgressManager> self = weak_from_this();
    cpu_net_timer_id_ = scheduler_->schedule_after(1000, [self, generation] {
      if (auto manager = self.lock()) manager->on_tick_timer(generation);
    });
  }

  // The view is called without the mutex, so it may call back into the manager. Gauges and texts
  // have separate blocks, so that a failure in one leaves the other working.
  try {
    if (cpu) view->set_cpu_gauge(*cpu);
    if (net) view->set_net_gauge(*net);
  } catch (const std::exception& e) {
    universal_print(std::string(" Ошибка обновления CPU и сети: ") + e.what(), {"analysis", "ERROR", false});
  }
  try {
    if (time_label) view->set_time_text(*time_label);
    if (size_label) view->set_size_text(*size_label);
  } catch (const std::exception& e) {
    universal_print(std::string(" Ошибка обновления времени и диска: ") + e.what(), {"analysis", "ERROR", false});
  }
}

// ---- read-only views -------------------------------------------------------

std::string UniversalProgressManager::current_process() const {
  std::lock_guard lock(mutex_);
  return current_process_;
}
double UniversalProgressManager::global_progress() const {
  std::lock_guard lock(mutex_);
  return global_progress_;
}
std::optional<double> UniversalProgressManager::start_time() const {
  std::lock_guard lock(mutex_);
  return start_time_;
}
std::optional<double> UniversalProgressManager::final_elapsed_time() const {
  std::lock_guard lock(mutex_);
  return final_elapsed_time_;
}
std::optional<double> UniversalProgressManager::final_disk_used_mb() const {
  std::lock_guard lock(mutex_);
  return final_disk_used_mb_;
}
bool UniversalProgressManager::disk_monitoring_active() const {
  std::lock_guard lock(mutex_);
  return disk_monitoring_active_;
}

// ---- the process-wide manager ----------------------------------------------

namespace {
std::mutex GLOBAL_MANAGER_MUTEX;
// Never destroyed: the manager lives as long as the program, and a disk figure
// still being measured at exit must not hold the exit up.
std::shared_ptr<UniversalProgressManager>& global_manager_slot() {
  static auto* slot = new std::shared_ptr<UniversalProgressManager>();
  return *slot;
}
}  // namespace

// Created on first use, and again if set_global_progress_manager has put in a null pointer.
std::shared_ptr<UniversalProgressManager> get_global_progress_manager() {
  std::lock_guard lock(GLOBAL_MANAGER_MUTEX);
  auto& slot = global_manager_slot();
  if (!slot) slot = std::make_shared<UniversalProgressManager>();
  return slot;
}

void set_global_progress_manager(std::shared_ptr<UniversalProgressManager> manager) {
  std::unique_lock lock(GLOBAL_MANAGER_MUTEX);
  std::swap(global_manager_slot(), manager);
  lock.unlock();  // the replaced manager may end here, outside the lock
}

}  // namespace qvt
