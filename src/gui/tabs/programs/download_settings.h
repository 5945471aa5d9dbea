// The frame "Настройки загрузки" under the Programs tree: one tick box per
// download source, the switches "Автоочистка", "Полный префикс" and "Фоновая
// проверка", the button "Проверить доступность"; and the tree's column
// "Доступность": a local pass per refresh, then, with the network up, a
// remote wave over the rows whose cached answer is missing or stale.
//
// The cache and the generation are shared with the availability threads;
// each access is atomic (the cache's own lock, an atomic counter). One local
// pass runs at a time (a refresh meanwhile is folded into one pass after it),
// and a new wave stops the running one at its next row.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/config/catalog.h"
#include "core/download/component_download.h"
#include "core/progress/progress_view.h"
#include "utils/kits/remote_availability_orchestrator.h"

namespace qvt {

struct WineTab;
class ToolTip;

// What the panel reads and probes; empty members mean the real ones.
struct AvailabilitySources {
  std::function<bool()> network_available;  // network_available()
  // Source id -> reachable for every source with an id; the quick probe of each type.
  std::function<std::map<std::string, bool>()> probe_sources;
  std::function<void()> log_manifest;  // log_monolith_manifest_for_debug
  AvailabilityHooks hooks;             // handed to the local pass and the wave
  const Json* sources = nullptr;        // COMPONENT_SOURCES_CONFIG
  const Json* global_config = nullptr;  // CATALOG_GLOBAL_CONFIG
  // The background and debounce timers; the window's own when null.
  std::shared_ptr<UiScheduler> timers;
};

// What a tab built without sources of its own reads and probes. Windows opened
// by the test harness set a network-less default, so they never reach the
// shipped download sources.
void set_default_availability_sources(AvailabilitySources sources);
AvailabilitySources default_availability_sources();


// The tick boxes and "Полный префикс" as worker threads read them: written by
// the Tk thread on every change of the Tk variables.
class DownloadTicksMirror {
 public:
  std::optional<EnabledSources> sources() const;
  void set_sources(EnabledSources ticks);
  bool full_prefix() const { return full_prefix_.load(); }
  void set_full_prefix(bool on) { full_prefix_.store(on); }

 private:
  mutable std::mutex mutex_;
  std::optional<EnabledSources> sources_;
  std::atomic<bool> full_prefix_{false};
};

struct DownloadSettingsPanel {
  AvailabilitySources sources;
  std::string frame, row, left, right, below;
  std::string source_lines;  // the boxes' current line numbers, "0,0,1,"
  // The Tcl command that lays the boxes out again; empty without boxes.
  std::string relayout_command;
  // Source ids in file order (only sources with an id), their Tk variables,
  // widgets and captions.
  std::vector<std::string> source_order;
  std::map<std::string, std::string> source_vars;
  std::map<std::string, std::string> source_checkbox_widgets;
  std::map<std::string, std::string> source_names;
  // Tk variable names of the three switches.
  std::string availability_background_var, auto_cleanup_var, full_prefix_var;
  std::string auto_cleanup_checkbox, full_prefix_checkbox, background_checkbox, check_button;
  std::vector<std::shared_ptr<ToolTip>> tips;
  std::shared_ptr<DownloadTicksMirror> mirror = std::make_shared<DownloadTicksMirror>();

  UiScheduler::TimerId _availability_local_timer_id = 0, _availability_sources_timer_id = 0,
                       _availability_remote_timer_id = 0, _availability_debounce_id = 0;
  bool _availability_last_network_ok = false;
  AvailabilityIntervals intervals;  // read when the background timers start

  SourcesSignature _remote_availability_signature;
  RemoteAvailabilityCachePtr _remote_availability_cache;
  AvailabilityGeneration _remote_availability_gen = std::make_shared<std::atomic<long long>>(0);
  // The running wave's own counter: set apart from its generation to stop it.
  std::shared_ptr<std::atomic<long long>> running_wave;
  bool local_pass_running = false;
  std::optional<std::string> queued_refresh;  // mode of the refresh folded in after the pass
  bool source_probe_running = false;
  // A full-prefix archive with a local file exists, as the last local pass
  // read it; nothing while none has run.
  std::optional<bool> full_prefix_archive_present;
  int local_passes_started = 0;  // for tests and the benchmark
  int waves_started = 0;
};

// Builds the frame below the tree's frame (the tab's construction calls it).
void _create_download_settings_frame(WineTab& tab, AvailabilitySources sources);
// "wave", "force" or "none" (any other text counts as "wave"). The local pass
// also reads the archive rows' own files and the full-prefix archives, so the
// Tk thread never waits on the archive folder.
void _refresh_availability_column(WineTab& tab, const std::string& remote_mode = "wave");
// Writes one availability cell into every row that shows the cell id.
void _apply_availability_one(WineTab& tab, const std::string& cell_id, const std::string& value);
// Null for rows without remote availability.
Json _remote_source_dict_for_wine_availability_cell(const std::string& cell_id);
bool wine_availability_applicable(const std::string& cell_id);
void _check_sources_button_click(WineTab& tab);
// Probes every source and shows the answer on the tick boxes; worker thread.
void _update_source_checkboxes_availability(WineTab& tab);
// The source probe on a worker, then the column refresh in `mode`.
void _run_sources_availability_refresh(WineTab& tab, const std::string& mode);
void _start_availability_timers_if_enabled(WineTab& tab);
// Shows on "Полный префикс" whether a full-prefix archive lies here, as the
// last local pass read it; reads no file.
void _update_full_prefix_checkbox_state(WineTab& tab);

// Tk thread: the source tick boxes (source id -> ticked), the switches.
EnabledSources enabled_source_ticks(WineTab& tab);
bool auto_cleanup_ticked(WineTab& tab);
// Any thread: the mirrored values.
std::optional<EnabledSources> mirrored_source_ticks(WineTab& tab);
bool mirrored_full_prefix(WineTab& tab);

}  // namespace qvt
