// The one owner of the bottom progress panel: overall bar, stage text, elapsed
// time, disk growth since the operation started, CPU and network gauges.
// Operations report through update_progress from any thread; the timing and disk
// figures are kept also without a window, and the window is refreshed at most
// once per 0.2 s with the newest values. A one-second tick on the UI thread
// refreshes the time, disk, CPU and network figures.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress/progress_disk_usage.h"
#include "core/progress/progress_gauges.h"
#include "core/progress/progress_view.h"

namespace qvt {

// Colours of the stage label: the OS update's, an outcome that is not a
// success (a failure, a warning or a stop), and the panel's resting colour.
inline constexpr const char* STAGE_SYSTEM_UPDATE_COLOR = "#006400";
inline constexpr const char* STAGE_FAILURE_COLOR = "red";
inline constexpr const char* STAGE_WARNING_COLOR = "orange";
inline constexpr const char* STAGE_RESTING_COLOR = "grey";

// Keyword values of one report; those not listed here are not read.
struct ProgressExtras {
  std::optional<double> download_progress;  // the three phases of the OS update
  std::optional<double> unpack_progress;
  std::optional<double> config_progress;
  std::optional<double> elapsed_time;  // accepted, changes nothing shown
  // The stage label's colour from this report on. A failure or warning colour
  // stays until the next operation starts (a fresh `start` or a `reset` at 0 %),
  // which puts the resting colour back.
  std::optional<std::string> stage_color;
};

struct ProgressManagerOptions {
  std::function<double()> clock;             // monotonic seconds; the steady clock when empty
  std::filesystem::path proc_root = "/proc";  // stat and net/dev for the gauges
  // Measures used disk bytes; called on reporting threads, never on the UI thread.
  std::function<DiskFigure()> measure_disk;  // real local file systems when empty
  // Disk figures for the UI thread; a background sampler over measure_disk when empty.
  std::shared_ptr<DiskSampler> disk_sampler;
};

class UniversalProgressManager : public std::enable_shared_from_this<UniversalProgressManager> {
 public:
  explicit UniversalProgressManager(ProgressManagerOptions options = {});
  ~UniversalProgressManager();
  UniversalProgressManager(const UniversalProgressManager&) = delete;
  UniversalProgressManager& operator=(const UniversalProgressManager&) = delete;

  // The window: the panel and the UI thread. Attaching starts the one-second tick.
  void attach_window(std::shared_ptr<ProgressView> view, std::shared_ptr<UiScheduler> scheduler);
  void detach_window();
  bool has_window() const;

  // process_type is a command (start, complete, cancel, reset) or the kind of the
  // reporting operation (system_update, download, progress, ...). Any thread.
  void update_progress(std::string_view process_type, std::string_view stage_name, double stage_progress,
                       double global_progress, std::string_view details = {},
                       const ProgressExtras& extras = {});

  void pause_timer();
  void resume_timer();
  // Disk counting follows the pause; switching it on needs timing to have begun
  // and the operation not to have finished.
  void set_disk_monitoring(bool active);
  // A new request leaves the idle state: the figures a finished operation froze
  // give way, so the next tick times this request from its own start.
  void forget_finished_operation();
  // Starts the one-second tick when a window exists and no tick is scheduled.
  void ensure_tick_timer();
  // No effect; kept for callers that report statistics.
  void update_statistics(std::string_view process_type, const std::string& stats_data) {}

  // Read-only views of the figures (subsystems that show durations read these).
  std::string current_process() const;
  double global_progress() const;
  std::optional<double> start_time() const;  // clock seconds
  std::optional<double> final_elapsed_time() const;
  std::optional<double> final_disk_used_mb() const;
  bool disk_monitoring_active() const;

  // One tick's work; the timer calls it on the UI thread.
  void tick_now();

 private:
  struct Refresh {
    double percent = 0;
    std::string stage;
    std::string details;
    std::string process_type;
    std::optional<std::string> stage_color;
  };

  double now() const { return options_.clock(); }
  void on_refresh_timer(std::uint64_t generation);
  void on_tick_timer(std::uint64_t generation);
  static void show(const std::shared_ptr<ProgressView>& view, const Refresh& refresh);
  // The members below run with mutex_ held. Log lines are collected in Logs and
  // printed after the lock is released.
  struct Logs;
  double running_elapsed(double now) const;
  void begin_timing(Logs& logs, double now, const DiskFigure& disk, bool ui_thread, bool announce);
  // Forgets the operation's start, disk figures and end (the caller holds the lock).
  void clear_timing();
  void resolve_initial_disk(Logs& logs);
  void freeze(Logs& logs, double now, bool completed, const DiskFigure& disk);
  void flush_pending();
  void request_refresh(Refresh values);
  void apply_pending();
  void restart_tick();
  std::optional<std::string> time_text(double now, bool active, bool finished, bool reset_view);
  std::optional<std::string> size_text(bool paused, bool active, bool finished, bool reset_view);

  ProgressManagerOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<ProgressView> view_;
  std::shared_ptr<UiScheduler> scheduler_;

  std::string current_process_;
  std::string current_stage_ = "Ожидание";
  double stage_progress_ = 0;
  double global_progress_ = 0;
  std::string details_;
  std::optional<double> start_time_;
  std::optional<double> final_elapsed_time_;
  std::optional<double> paused_time_;
  double total_paused_time_ = 0;
  bool disk_monitoring_active_ = false;
  std::optional<std::uint64_t> initial_disk_space_;
  // On the UI thread the start figure comes with the sampler's next figure.
  bool initial_disk_pending_ = false;
  bool announce_initial_disk_ = false;
  std::optional<double> final_disk_used_mb_;
  bool alert_color_shown_ = false;  // the stage label shows a failure or warning colour
  CpuGauge cpu_gauge_;
  NetGauge net_gauge_;
  UiScheduler::TimerId cpu_net_timer_id_ = 0;
  std::uint64_t tick_generation_ = 0;  // a fired timer of an older generation does nothing
  std::optional<double> last_gui_update_time_;  // none before the first refresh
  std::optional<Refresh> pending_gui_update_;
  UiScheduler::TimerId gui_update_timer_id_ = 0;
  std::uint64_t refresh_generation_ = 0;
  static constexpr double GUI_UPDATE_INTERVAL = 0.2;
};

// The process-wide manager, created on first use.
std::shared_ptr<UniversalProgressManager> get_global_progress_manager();
void set_global_progress_manager(std::shared_ptr<UniversalProgressManager> manager);

}  // namespace qvt
