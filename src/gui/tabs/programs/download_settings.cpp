/*
 * Builds the download panel and keeps its source boxes and the availability column up to date. Tcl
 * variables and panel state are read on the Tk thread; workers get what they need at the start and
 * hand results back through the window's poster. A column refresh has a local pass over the files,
 * one at a time, and an optional remote wave, which a newer wave replaces. When the ticked sources
 * change, the remote cache is replaced and the generation raised, so old results can be told
 * apart. Three timers repeat the work while the background switch is on, each re-armed by its own
 * tick.
 */
#include "gui/tabs/programs/download_settings.h"

#include <climits>
#include <set>
#include <stdexcept>

#include "core/base/variants.h"
#include "core/config/catalog.h"
#include "core/config/sources.h"
#include "core/download/downloader.h"
#include "core/download/source_checks.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/transfer/network_status.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tab_tcl.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/tool_tip.h"
#include "utils/kits/component_availability.h"
#include "utils/kits/monolith/monolith_manifest.h"

namespace qvt {

namespace {

// A further click on a source box within this time restarts the wait, so a series of clicks ends
// in one refresh.
constexpr int DEBOUNCE_MS = 500;
constexpr int FIRST_SOURCE_REFRESH_MS = 2000;
constexpr const char* CHECK_CAPTION = "Проверить доступность";
constexpr const char* CHECKING_CAPTION = "Идёт проверка";
constexpr const char* FULL_PREFIX_CAPTION = "Полный префикс";
constexpr const char* WARNING_MARK = "⚠ ";
// The gap is both added to the computed box widths and given to `pack`; the two must agree or
// lines would be filled wrongly.
constexpr int BOX_GAP_PX = 3;

using tab_tcl::to_int;

// Line 0 sits beside the switches; further lines lie below both groups.
std::string line_frame(const DownloadSettingsPanel& p, std::size_t line) {
  return (line == 0 ? p.left : p.below) + ".line" + std::to_string(line);
}

// An empty name or value and "0" mean off, anything else on. Errors in reading the variable are
// passed on; refresh_mirror() and background_on() catch them.
bool var_on(const std::string& var) {
  if (var.empty()) return false;
  const std::string value = tk_checked({"set", var});
  return value != "0" && !value.empty();
}

// Timers are armed and cancelled through this one choice, because a timer id means something only
// to the scheduler that issued it.
UiScheduler& scheduler(WineTab& tab, DownloadSettingsPanel& p) {
  return p.sources.timers ? *p.sources.timers : tab.window.timers();
}

// Runs `fn` on the Tk thread `delay_ms` from now while the window exists.
UiScheduler::TimerId arm(WineTab& tab, DownloadSettingsPanel& p, int delay_ms,
                         std::function<void(WineTab&)> fn) {
  // The timer itself only posts, and `fn` runs from the window's queue. Cancelling does not take
  // back a function that is already posted, so the ticks check the background switch again when
  // they run.
  auto post = tab.window.detached_poster();
  WineTab* owner = &tab;
  return scheduler(tab, p).schedule_after(delay_ms,
                                          [post, owner, fn = std::move(fn)] { post([owner, fn] { fn(*owner); }); });
}

// Zero stands for no timer. Resetting the id makes a second cancel do nothing.
void cancel(WineTab& tab, DownloadSettingsPanel& p, UiScheduler::TimerId& id) {
  if (id) scheduler(tab, p).cancel(id);
  id = 0;
}

const Json& global_config(const DownloadSettingsPanel& p) {
  return p.sources.global_config ? *p.sources.global_config : catalog_global_config();
}
const Json& source_list(const DownloadSettingsPanel& p) {
  return p.sources.sources ? *p.sources.sources : component_sources_config();
}

// The returned function refers to nothing in the panel: it is a copy of the given test or a lambda
// without captures. A worker may therefore keep it.
std::function<bool()> network_test(const DownloadSettingsPanel& p) {
  if (p.sources.network_available) return p.sources.network_available;
  return [] { return network_available(); };
}

// The posting side of the availability threads: the window's own queue.
class PosterScheduler : public UiScheduler {
 public:
  explicit PosterScheduler(std::function<bool(std::function<void()>)> poster) : poster_(std::move(poster)) {}
  bool on_ui_thread() const override { return qvt::on_ui_thread(); }
  bool post(std::function<void()> fn) override { return poster_(std::move(fn)); }
  // Only posting works here. A timer request is dropped and answered with 0, so this object suits
  // code that does nothing but post.
  TimerId schedule_after(int, std::function<void()>) override { return 0; }
  void cancel(TimerId) override {}

 private:
  std::function<bool(std::function<void()>)> poster_;
};

AvailabilityHooks pass_hooks(const DownloadSettingsPanel& p) {
  AvailabilityHooks hooks = p.sources.hooks;
  // Hooks that were handed in win; only the gaps are filled. The source list goes in as a pointer,
  // so it must live as long as the pass that uses it.
  if (!hooks.download_settings.network_available) hooks.download_settings.network_available = network_test(p);
  if (!hooks.global_sources) hooks.global_sources = &source_list(p);
  return hooks;
}

// Copies the ticks from the Tcl variables into the mirror, from which they can be read without
// touching Tcl. Runs on the Tk thread.
void refresh_mirror(DownloadSettingsPanel& p) {
  EnabledSources ticks;
  for (const auto& id : p.source_order) {
    // A variable that cannot be read is left out, and the remaining ones are still copied.
    try {
      ticks[id] = var_on(p.source_vars[id]);
    } catch (...) {
    }
  }
  // The finished map replaces the old one in a single step, so a reader never meets a half-filled
  // one.
  p.mirror->set_sources(std::move(ticks));
  try {
    p.mirror->set_full_prefix(var_on(p.full_prefix_var));
  } catch (...) {
  }
}

// Lays the source boxes out in lines: the first beside the switches, the
// rest below across the whole row, each holding what fits.
void layout_source_boxes(WineTab& tab) {
  DownloadSettingsPanel& p = tab.downloads;
  if (!widget_exists(p.row)) return;
  const int row_width = to_int(tcl_call({"winfo", "width", p.row}).value);
  const int right_width = to_int(tcl_call({"winfo", "reqwidth", p.right}).value);
  const bool known = row_width > 1;
  std::vector<int> line_of;
  int line = 0, used = 0;
  for (const auto& id : p.source_order) {
    const int room = !known ? INT_MAX : line == 0 ? row_width - right_width - 2 * BOX_GAP_PX : row_width;
    const int width = to_int(tcl_call({"winfo", "reqwidth", p.source_checkbox_widgets[id]}).value) + BOX_GAP_PX;
    if (used + width > room && (used > 0 || line == 0)) {
      ++line;
      used = 0;
    }
    used += width;
    line_of.push_back(line);
  }
  // Only a changed placement is packed again, so the <Configure> it causes settles.
  std::string placement;
  // The example above gives the text "0,1,1,", which stands for the whole placement.
  for (int l : line_of) placement += std::to_string(l) + ",";
  if (placement == p.source_lines) return;
  p.source_lines = placement;
  for (const auto& id : p.source_order) tcl_call({"pack", "forget", p.source_checkbox_widgets[id]});
  // A frame left without content keeps its last size: shrink each one by hand.
  for (std::size_t l = 0; l <= p.source_order.size(); ++l) {
    tcl_call({"pack", "forget", line_frame(p, l)});
    tcl_call({line_frame(p, l), "configure", "-width", "1", "-height", "1"});
  }
  for (const auto& group : {p.left, p.below}) tcl_call({group, "configure", "-width", "1", "-height", "1"});
  for (int l = 0; l <= line; ++l) tcl_call({"pack", line_frame(p, l), "-side", "top", "-anchor", "w"});
  // The boxes are children of the row and are only packed inside a line frame, so they can change
  // lines without being created again.
  for (std::size_t i = 0; i < p.source_order.size(); ++i)
    tcl_call({"pack", p.source_checkbox_widgets[p.source_order[i]], "-in", line_frame(p, line_of[i]), "-side",
              "left", "-padx", "0 " + std::to_string(BOX_GAP_PX)});
}

// After a caption changed its width: the boxes are laid out again once the
// geometry managers have taken the new sizes (their own idle work runs first),
// as the row's size, and so no <Configure> of it, need not change.
void relayout_source_boxes_when_idle(const DownloadSettingsPanel& p) {
  if (!p.relayout_command.empty()) tcl_call({"after", "idle", p.relayout_command});
}

void start_local_pass(WineTab& tab, const std::vector<std::string>& cell_ids);

// A component's full-prefix archive has a non-empty file here; reads the disk.
bool full_prefix_archive_on_disk() {
  // Stops at the first archive found. A failure while reading the catalog counts as no archive.
  try {
    const Json& components = components_config();
    for (auto it = components.begin(); it != components.end(); ++it) {
      const std::string archive_id = ComponentRecord(it.value()).full_prefix_archive_id();
      if (!archive_id.empty() && get_archive_has_local_file(archive_id)) return true;
    }
  } catch (...) {
  }
  return false;
}

std::vector<std::string> display_order_cells(WineTab& tab) {
  // Without the tree widget there is no display order to ask for; the map's own order is used,
  // with each cell listed once.
  if (!widget_exists(tab.tree)) {
    std::vector<std::string> cells;
    std::set<std::string> seen;
    for (const auto& [item, cell] : tab.wine_tree_item_id_to_component_id)
      if (seen.insert(cell).second) cells.push_back(cell);
    return cells;
  }
  const std::string tree = tab.tree;
  return iter_wine_tree_cell_ids_in_display_order(
      [tree](const std::string& item) {
        return tab_tcl::items(tk_checked({tree, "children", item}));
      },
      tab.wine_tree_item_id_to_component_id);
}

// Collects the worker's input here on the Tk thread, where the Tcl variables can be read. No pass
// may be running when this is called: the refresh checks the flag first, and the end step below
// clears it before it starts the next pass.
void start_local_pass(WineTab& tab, const std::vector<std::string>& cell_ids) {
  DownloadSettingsPanel& p = tab.downloads;
  LocalAvailabilityHintsArgs args;
  args.root.tk = std::make_shared<PosterScheduler>(tab.window.detached_poster());
  args.cell_ids_snapshot = cell_ids;
  args.net_ok = network_test(p)();
  args.remote_cache = p._remote_availability_cache;
  args.sources_signature = p._remote_availability_signature;
  args.enabled_sources = enabled_source_ticks(tab);
  args.catalog_global_config = global_config(p);
  args.is_applicable = wine_availability_applicable;
  args.get_remote_source_dict = _remote_source_dict_for_wine_availability_cell;
  WineTab* owner = &tab;
  args.apply_one = [owner](const std::string& cell, const std::string& text) {
    _apply_availability_one(*owner, cell, text);
  };
  args.hooks = pass_hooks(p);
  p.local_pass_running = true;
  ++p.local_passes_started;
  auto post = tab.window.detached_poster();
  // The pass's batch is queued before this end mark, so the mark runs after it.
  const bool started = start_daemon_thread(
      "AvailLocalCol",
      [args = std::move(args), post, owner] {
        // The rows' own files first: their status matters more than the column.
        std::map<std::string, bool> files;
        const std::string prefix = WINE_ARCHIVE_ROW_ID_PREFIX;
        for (const auto& cell : args.cell_ids_snapshot) {
          // Only archive rows have a file of their own to look for. What follows the prefix in the
          // row id is the archive id.
          if (cell.rfind(prefix, 0) != 0) continue;
          const std::string archive_id = cell.substr(prefix.size());
          files[archive_id] = get_archive_has_local_file(archive_id);
        }
        // This reads the disk for the components' archives, so it is done on the worker and only
        // the answer is posted.
        const bool full_prefix = full_prefix_archive_on_disk();
        post([owner, files = std::move(files), full_prefix] {
          DownloadSettingsPanel& panel = owner->downloads;
          apply_archive_file_states(*owner, files);
          // The flag has to be stored first, as the checkbox update on the next line draws from
          // it.
          panel.full_prefix_archive_present = full_prefix;
          _update_full_prefix_checkbox_state(*owner);
        });
        run_local_availability_hints(args);
        post([owner] {
          DownloadSettingsPanel& panel = owner->downloads;
          panel.local_pass_running = false;
          // However many refreshes came in during the pass, one more pass covers them. The stored
          // mode is not needed here: the refresh that queued it went on to its remote part at
          // once.
          if (panel.queued_refresh) {
            panel.queued_refresh.reset();
            // The rows are read from the tree again, since it may have been rebuilt while the pass
            // ran.
            if (!owner->wine_tree_item_id_to_component_id.empty())
              start_local_pass(*owner, display_order_cells(*owner));
          }
        });
      },
      "Локальная колонка «Доступность»");
  // Without a thread no end step is ever posted. If the flag stayed set, later refreshes would
  // only be queued and no local pass would run again.
  if (!started) p.local_pass_running = false;
}

// Source id -> reachable. With the network down no peer is contacted: every
// source counts as unreachable.
std::map<std::string, bool> probe_all_sources(const DownloadSettingsPanel& p) {
  if (p.sources.probe_sources) return p.sources.probe_sources();
  const Json& list = source_list(p);
  if (!network_test(p)()) {
    std::map<std::string, bool> result;
    if (list.is_array())
      for (const auto& entry : list)
        if (entry.is_object() && !SourceRecord(entry).id().empty()) result[SourceRecord(entry).id()] = false;
    return result;
  }
  // The settings are copied and given the same network test that was used above, so the override
  // reaches the downloader as well.
  DownloadSettings settings = p.sources.hooks.download_settings;
  settings.network_available = network_test(p);
  return check_all_sources_availability(UniversalDownloader(settings), &list);
}

void stop_running_wave(DownloadSettingsPanel& p) {
  // The token held the wave's own generation number; a value outside the normal count marks it as
  // superseded. The wave shares ownership of the token, so dropping the pointer here does not
  // destroy it under the running thread.
  if (p.running_wave) p.running_wave->store(LLONG_MIN);
  p.running_wave.reset();
}

void local_tick(WineTab& tab);
void sources_tick(WineTab& tab);
void remote_tick(WineTab& tab);

// A closed window and an unreadable switch both count as off, which ends the chain of ticks.
bool background_on(WineTab& tab) {
  DownloadSettingsPanel& p = tab.downloads;
  if (!tab.window.window_exists()) return false;
  try {
    return var_on(p.availability_background_var);
  } catch (...) {
    return false;
  }
}

void local_tick(WineTab& tab) {
  if (!background_on(tab)) return;
  DownloadSettingsPanel& p = tab.downloads;
  // This timer has fired, so its id is forgotten before anything could try to cancel it.
  p._availability_local_timer_id = 0;
  const bool net = network_test(p)();
  _refresh_availability_column(tab, "none");  // its local pass reads the full-prefix archives too
  // Only a change of the network state, down or up, makes the sources be asked again by force; a
  // steady state costs nothing more.
  if (net != p._availability_last_network_ok) {
    p._availability_last_network_ok = net;
    _run_sources_availability_refresh(tab, "force");
  }
  // The switch is asked again after the work, so a tick does not re-arm when it has gone off
  // meanwhile. Arming only now also keeps ticks of one kind from piling up. Intervals are in
  // seconds and timers in milliseconds: 30 becomes 30000.
  if (background_on(tab))
    p._availability_local_timer_id = arm(tab, p, p.intervals.local_refresh_sec * 1000, local_tick);
}

// Follows the pattern of local_tick(), but probes the sources; the column refresh comes after the
// probe has ended.
void sources_tick(WineTab& tab) {
  if (!background_on(tab)) return;
  DownloadSettingsPanel& p = tab.downloads;
  p._availability_sources_timer_id = 0;
  _run_sources_availability_refresh(tab, "wave");
  if (background_on(tab))
    p._availability_sources_timer_id = arm(tab, p, p.intervals.sources_refresh_sec * 1000, sources_tick);
}

// Unlike sources_tick(), this refreshes the column directly and leaves the source boxes as they
// are.
void remote_tick(WineTab& tab) {
  if (!background_on(tab)) return;
  DownloadSettingsPanel& p = tab.downloads;
  p._availability_remote_timer_id = 0;
  _refresh_availability_column(tab, "wave");
  if (background_on(tab))
    p._availability_remote_timer_id = arm(tab, p, p.intervals.remote_wave_sec * 1000, remote_tick);
}

std::string checkbox(DownloadSettingsPanel& p, WineTab& tab, const std::string& path, const std::string& text,
                     const std::string& var, std::function<void()> command) {
  std::vector<std::string> words = {"checkbutton", path, "-text", text, "-variable", var, "-anchor", "w",
                                    "-foreground", "black"};
  // A null command leaves `-command` out, and the box then only flips its variable.
  if (command) {
    words.push_back("-command");
    words.push_back(
        tab.window.add_callback([command = std::move(command)](const std::vector<std::string>&) { command(); }));
  }
  tk_checked(words);
  (void)p;
  return path;
}

void trace_writes(WineTab& tab, const std::string& var) {
  WineTab* owner = &tab;
  // The trace fires on each write, by a click or by a script, so the mirror follows without help
  // from the code that writes. The arguments Tcl adds to the call are not needed.
  const std::string cb = tab.window.add_callback([owner](const std::vector<std::string>&) {
    refresh_mirror(owner->downloads);
  });
  tk_checked({"trace", "add", "variable", var, "write", cb});
}

}  // namespace

// ---- pure parts ----

namespace {
std::mutex default_sources_mutex;
AvailabilitySources& default_sources() {
  // Created on first use. The reference is handed out without a lock of its own, so callers must
  // hold `default_sources_mutex`.
  static AvailabilitySources sources;
  return sources;
}
}  // namespace

void set_default_availability_sources(AvailabilitySources sources) {
  std::lock_guard lock(default_sources_mutex);
  default_sources() = std::move(sources);
}

AvailabilitySources default_availability_sources() {
  std::lock_guard lock(default_sources_mutex);
  // The copy is made while the lock is still held, so the caller gets a consistent set that later
  // changes do not touch.
  return default_sources();
}

std::optional<EnabledSources> DownloadTicksMirror::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

void DownloadTicksMirror::set_sources(EnabledSources ticks) {
  std::lock_guard lock(mutex_);
  sources_ = std::move(ticks);
}

Json _remote_source_dict_for_wine_availability_cell(const std::string& cell_id) {
  // An archive row has no remote source record, so one is put together from the archive's own
  // fields. A null result means that there is nothing to ask for: an unknown id or a component
  // without a remote source.
  if (cell_id.rfind(WINE_ARCHIVE_ROW_ID_PREFIX, 0) == 0) {
    const Json* archive = find_archive(cell_id.substr(std::string(WINE_ARCHIVE_ROW_ID_PREFIX).size()));
    if (!archive) return nullptr;
    const ArchiveRecord record(*archive);
    return Json{{"folder_path", record.folder_path()},
                {"file_name", record.file_name()},
                {"local_path", record.local_path()},
                {"use_global_sources", record.use_global_sources()},
                {"custom_sources", record.custom_sources()}};
  }
  const Json* record = find_component(cell_id);
  if (!record) return nullptr;
  const ComponentRecord component(*record);
  return component.has_remote_source() ? component.remote_source().json() : Json();
}

bool wine_availability_applicable(const std::string& cell_id) {
  // Archive rows are accepted by their prefix alone, without a catalog lookup; components need a
  // remote source.
  if (cell_id.rfind(WINE_ARCHIVE_ROW_ID_PREFIX, 0) == 0) return true;
  const Json* record = find_component(cell_id);
  return record && ComponentRecord(*record).has_remote_source();
}

// ---- the frame ----

void _create_download_settings_frame(WineTab& tab, AvailabilitySources sources) {
  DownloadSettingsPanel& p = tab.downloads;
  // Stored before anything else is built, because the helpers for the source list, the timers and
  // the network test look here for overrides.
  p.sources = std::move(sources);
  const std::string parent = tab.window.frame_of(TAB_WINE);
  p.frame = parent + ".downloads";
  tk_checked({"ttk::labelframe", p.frame, "-text", "Настройки загрузки"});
  tk_checked({"pack", p.frame, "-fill", "x", "-padx", "10", "-pady", "2"});
  p.row = p.frame + ".row";
  tk_checked({"ttk::frame", p.row});
  tk_checked({"pack", p.row, "-fill", "x", "-padx", "5", "-pady", "2"});
  p.left = p.row + ".sources";
  p.right = p.row + ".switches";
  tk_checked({"ttk::frame", p.left});
  tk_checked({"ttk::frame", p.right});
  // The switches keep the first line at the right; the boxes wrap at their left.
  tk_checked({"grid", p.left, "-row", "0", "-column", "0", "-sticky", "nw"});
  tk_checked({"grid", p.right, "-row", "0", "-column", "1", "-sticky", "ne"});
  // Column 0 takes all spare width, which pushes the switches to the right edge.
  tk_checked({"grid", "columnconfigure", p.row, "0", "-weight", "1"});
  p.below = p.row + ".more";
  tk_checked({"ttk::frame", p.below});
  tk_checked({"grid", p.below, "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "nw"});

  // Source tick boxes, in file order; an entry without an id cannot be keyed.
  const Json& list = source_list(p);
  if (list.is_array()) {
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      const std::string id = SourceRecord(entry).id();
      // The id is the key of all the maps below, so of two entries with the same id the first one
      // counts.
      if (id.empty() || p.source_vars.count(id)) continue;
      const std::size_t index = p.source_order.size();
      const std::string var = "::qvt_wine_source_" + std::to_string(index);
      // `smb_components` starts unticked, the others ticked. The value is written before the trace
      // is attached, so this write does not reach the mirror.
      tk_checked({"set", var, id == "smb_components" ? "0" : "1"});
      const std::string name = SourceRecord(entry).name_or(id);
      const std::string path = p.row + ".s" + std::to_string(index);  // a common parent of every line
      WineTab* owner = &tab;
      checkbox(p, tab, path, name, var, [owner] {
        DownloadSettingsPanel& panel = owner->downloads;
        // Dropping the pending timer before arming a new one restarts the wait with each click.
        cancel(*owner, panel, panel._availability_debounce_id);
        panel._availability_debounce_id = arm(*owner, panel, DEBOUNCE_MS, [](WineTab& t) {
          t.downloads._availability_debounce_id = 0;
          _refresh_availability_column(t, "wave");
        });
      });
      tk_checked({"ttk::frame", line_frame(p, index)});
      p.source_order.push_back(id);
      p.source_vars[id] = var;
      p.source_checkbox_widgets[id] = path;
      p.source_names[id] = name;
      trace_writes(tab, var);
    }
  }
  if (!p.source_order.empty()) {
    tk_checked({"ttk::frame", line_frame(p, p.source_order.size())});
    tk_checked({"pack", line_frame(p, 0), "-side", "top", "-anchor", "w"});
    for (const auto& id : p.source_order)
      tk_checked({"pack", p.source_checkbox_widgets[id], "-in", line_frame(p, 0), "-side", "left", "-padx",
                  "0 " + std::to_string(BOX_GAP_PX)});
    const std::string relayout =
        tab.window.add_callback([&tab](const std::vector<std::string>&) { layout_source_boxes(tab); });
    tk_checked({"bind", p.row, "<Configure>", relayout});
    p.relayout_command = relayout;
  }

  // The switches and the button.
  p.auto_cleanup_var = "::qvt_wine_auto_cleanup";
  p.full_prefix_var = "::qvt_wine_full_prefix";
  p.availability_background_var = "::qvt_wine_availability_background";
  for (const auto& var : {p.auto_cleanup_var, p.full_prefix_var, p.availability_background_var})
    tk_checked({"set", var, "0"});
  p.auto_cleanup_checkbox = checkbox(p, tab, p.right + ".auto_cleanup", "Автоочистка", p.auto_cleanup_var, nullptr);
  p.full_prefix_checkbox = checkbox(p, tab, p.right + ".full_prefix", FULL_PREFIX_CAPTION, p.full_prefix_var, nullptr);
  WineTab* owner = &tab;
  // The command runs when the box is ticked and when it is cleared. The function cancels all
  // timers first and then looks at the switch, so it serves both.
  p.background_checkbox = checkbox(p, tab, p.right + ".background", "Фоновая проверка", p.availability_background_var,
                                   [owner] { _start_availability_timers_if_enabled(*owner); });
  // Besides the sources only this switch is mirrored. The cleanup switch has no mirror and is read
  // straight from Tcl by auto_cleanup_ticked().
  trace_writes(tab, p.full_prefix_var);
  p.check_button = p.right + ".check";
  tk_checked(
      {"button",
       p.check_button,
       "-text",
       CHECK_CAPTION,
       "-width",
       "21",
       "-font",
       "Arial 10 bold",
       "-fg",
       "white",
       "-bg",
       "#2196F3",
       "-activeforeground",
       "white",
       "-activebackground",
       "#2196F3",
       "-disabledforeground",
       "black",
       "-command",
       tab.window.add_callback([owner](const std::vector<std::string>&) { _check_sources_button_click(*owner); })});
  for (const auto& w : {p.auto_cleanup_checkbox, p.full_prefix_checkbox, p.background_checkbox})
    tk_checked({"pack", w, "-side", "left", "-padx", "0 " + std::to_string(BOX_GAP_PX)});
  tk_checked({"pack", p.check_button, "-side", "left", "-padx", "20 0"});
  const std::pair<std::string, const char*> tips[] = {
      {p.auto_cleanup_checkbox,
       "После успешной установки/переустановки/удаления автоматически запускает очистку OS (как кнопка на первой "
       "вкладке)"},
      {p.full_prefix_checkbox,
       "После штатной установки префикса попытаться накатить его полный локальный архив и пропустить уже появившиеся "
       "компоненты"},
      {p.background_checkbox,
       "Периодически проверяет доступность архивов/источников и обновляет колонку «Доступность» без ручного нажатия"},
      {p.check_button,
       "Проверить доступность источников; в лог выводится манифест монолита (один блок за нажатие)"}};
  for (const auto& [widget, text] : tips) p.tips.push_back(std::make_shared<ToolTip>(widget, text));
  // The first values were written before the traces existed, so the mirror is filled once by hand.
  refresh_mirror(p);

  p._remote_availability_cache = std::make_shared<RemoteAvailabilityCache>();
  // A single run that does not depend on the background switch. Its timer id is not kept, so the
  // timers' start and stop leave it alone.
  arm(tab, p, FIRST_SOURCE_REFRESH_MS, [](WineTab& t) { _run_sources_availability_refresh(t, "wave"); });
}

// ---- the column ----

void _refresh_availability_column(WineTab& tab, const std::string& remote_mode) {
  DownloadSettingsPanel& p = tab.downloads;
  const EnabledSources enabled = enabled_source_ticks(tab);
  // Leaves before the signature is compared, so a change of ticks made while the tree is empty is
  // still noticed at the next refresh with rows.
  if (tab.wine_tree_item_id_to_component_id.empty()) return;
  const SourcesSignature signature = make_sources_signature(enabled);
  if (signature != p._remote_availability_signature) {
    p._remote_availability_signature = signature;
    // A new cache object is made instead of emptying the old one. Threads that still hold the old
    // one can go on writing to it without mixing results for other sources into the new one.
    p._remote_availability_cache = std::make_shared<RemoteAvailabilityCache>();
    p._remote_availability_gen->fetch_add(1);
    stop_running_wave(p);
  }
  if (!p._remote_availability_cache) p._remote_availability_cache = std::make_shared<RemoteAvailabilityCache>();
  const long long gen = p._remote_availability_gen->load();
  const bool net_ok = network_test(p)();
  const std::vector<std::string> cells = display_order_cells(tab);
  if (p.local_pass_running)
    p.queued_refresh = remote_mode;  // folded into one pass after the running one
  else
    start_local_pass(tab, cells);
  const auto mode = remote_availability_wave_mode(net_ok, remote_mode);
  // No mode means no remote part this time; a wave already running is then left to finish.
  if (!mode) return;

  PendingAvailabilityRowsArgs rows_args;
  rows_args.remote_cache = p._remote_availability_cache;
  rows_args.remote_mode = *mode;
  rows_args.sources_signature = signature;
  // Copied into the freshness test, which therefore does not depend on the panel's configuration.
  const Json globals = global_config(p);
  rows_args.is_fresh = [globals](const RemoteAvailabilityEntry& e) { return is_remote_cache_entry_fresh(e, globals); };
  rows_args.is_applicable = wine_availability_applicable;
  rows_args.get_remote_source_dict = _remote_source_dict_for_wine_availability_cell;
  rows_args.enabled_sources = enabled;
  rows_args.gen = gen;
  // The test compares the shared counter with the number taken above, so it turns false as soon as
  // the ticks change.
  rows_args.gen_alive = [counter = p._remote_availability_gen, gen] { return counter->load() == gen; };
  rows_args.global_sources = &source_list(p);
  auto pending = build_pending_availability_rows(cells, rows_args);

  // A new wave stops the one still running; what that one committed stays cached.
  stop_running_wave(p);
  if (pending.empty()) return;
  // Each wave gets a token of its own beside the shared counter. This way a wave can be stopped
  // while the generation, and the cache that goes with it, stays valid.
  auto token = std::make_shared<std::atomic<long long>>(gen);
  RemoteAvailabilityWaveArgs wave;
  wave.root.tk = std::make_shared<PosterScheduler>(tab.window.detached_poster());
  wave.generation = token;
  wave.gen = gen;
  wave.remote_cache = p._remote_availability_cache;
  wave.sources_signature = signature;
  wave.enabled_sources = enabled;
  wave.pending_rows = std::move(pending);
  WineTab* owner = &tab;
  wave.apply_one = [owner](const std::string& cell, const std::string& text) {
    _apply_availability_one(*owner, cell, text);
  };
  wave.hooks = pass_hooks(p);
  // Remembered before the thread starts, so that the next refresh can stop this wave.
  p.running_wave = token;
  ++p.waves_started;
  start_remote_availability_wave_thread(std::move(wave));
}

void _apply_availability_one(WineTab& tab, const std::string& cell_id, const std::string& value) {
  // Values arrive some time after they were requested, so the tree, the row's entry in the map and
  // the item itself may be gone by now. Each such case ends quietly.
  try {
    if (!widget_exists(tab.tree)) return;
    auto item = tab.wine_tree_item_to_component_id.find(cell_id);
    if (item == tab.wine_tree_item_to_component_id.end()) return;
    if (tcl_call({tab.tree, "exists", item->second}).value != "1") return;
    const std::string values = tk_checked({tab.tree, "item", item->second, "-values"});
    // A row with fewer than four values is left as it is.
    if (to_int(tk_checked({"llength", values})) < 4) return;
    tk_checked({tab.tree, "set", item->second, "availability", value});
  } catch (const std::exception& e) {
    universal_print(std::string("[ERROR] Обновление колонки Доступность: ") + e.what(), {"analysis", "ERROR", false});
  }
}

// ---- sources ----

namespace {

// A source probe's worker part. It reads only the sources it was handed on the
// Tk thread and posts through `post`, so a window closed meanwhile is never read.
void probe_download_sources_into_boxes(const AvailabilitySources& sources,
                                       const std::function<bool(std::function<void()>)>& post, WineTab* owner) {
  try {
    DownloadSettingsPanel probe;  // only its sources are read
    probe.sources = sources;
    // The probe may take long, so it is finished before anything is posted; the boxes then change
    // in one step.
    const auto answer = probe_all_sources(probe);
    post([owner, answer] {
      DownloadSettingsPanel& panel = owner->downloads;
      for (const auto& [id, reachable] : answer) {
        auto box = panel.source_checkbox_widgets.find(id);
        // An answer may name a source that has no box, or whose box has been destroyed.
        if (box == panel.source_checkbox_widgets.end() || !widget_exists(box->second)) continue;
        const std::string& name = panel.source_names[id];
        // An unreachable source turns gray and gets the mark, but stays enabled, and its tick is
        // not changed. The caption is built from the stored name each time, so marks do not add up
        // over repeated checks.
        tcl_call({box->second, "configure", "-state", "normal", "-foreground", reachable ? "black" : "gray", "-text",
                  reachable ? name : WARNING_MARK + name});
      }
      relayout_source_boxes_when_idle(panel);
    });
  } catch (const std::exception& e) {
    log_error(std::string("[ERROR] Ошибка при проверке доступности источников: ") + e.what());
  }
}

}  // namespace

void _update_source_checkboxes_availability(WineTab& tab) {
  // Probes on the calling thread and returns only after the answers are in.
  // _run_sources_availability_refresh() does the same work on a worker.
  probe_download_sources_into_boxes(tab.downloads.sources, tab.window.detached_poster(), &tab);
}

void _run_sources_availability_refresh(WineTab& tab, const std::string& mode) {
  WineTab* owner = &tab;
  auto post = tab.window.detached_poster();
  start_daemon_thread(
      "WineSourcesProbe",
      [owner, post, mode, sources = tab.downloads.sources] {
        try {
          probe_download_sources_into_boxes(sources, post, owner);
        } catch (...) {
        }
        // Stands outside the try block, so the column is refreshed even after a failed probe. It
        // is queued behind the box update.
        post([owner, mode] { _refresh_availability_column(*owner, mode); });
      },
      "Проверка источников загрузки");
}

void _check_sources_button_click(WineTab& tab) {
  DownloadSettingsPanel& p = tab.downloads;
  // A disabled button takes no second click, so checks started from it do not overlap.
  tcl_call({p.check_button, "configure", "-state", "disabled", "-text", CHECKING_CAPTION});
  universal_print("[INFO] Проверка доступности источников загрузки...", {"analysis", "INFO", true});
  WineTab* owner = &tab;
  auto post = tab.window.detached_poster();
  std::function<void()> log_manifest = p.sources.log_manifest;
  start_daemon_thread(
      "WineSourcesCheck",
      [owner, post, log_manifest, sources = p.sources] {
        try {
          probe_download_sources_into_boxes(sources, post, owner);
          post([owner] { _refresh_availability_column(*owner, "force"); });
          // The manifest only goes to the log. A failure there gets its own warning and does not
          // touch the check's results, which are already posted.
          try {
            if (log_manifest)
              log_manifest();
            else
              log_monolith_manifest_for_debug();
          } catch (const std::exception& e) {
            log_warning(std::string("[MONOLITH_MANIFEST] Не удалось вывести манифест: ") + e.what());
          }
        } catch (...) {
        }
        // Also outside the try block: the button has to come back however the check ended.
        post([owner] {
          DownloadSettingsPanel& panel = owner->downloads;
          if (widget_exists(panel.check_button))
            tcl_call({panel.check_button, "configure", "-state", "normal", "-text", CHECK_CAPTION, "-fg", "white"});
          universal_print("[INFO] Проверка источников завершена", {"analysis", "INFO", true});
        });
      },
      "Проверка источников загрузки");
}

// ---- background timers ----

void _start_availability_timers_if_enabled(WineTab& tab) {
  DownloadSettingsPanel& p = tab.downloads;
  // All three are cancelled before the switch is looked at, so switching off stops them and a
  // repeated start does not leave a second set running.
  cancel(tab, p, p._availability_local_timer_id);
  cancel(tab, p, p._availability_sources_timer_id);
  cancel(tab, p, p._availability_remote_timer_id);
  if (!background_on(tab)) return;
  // The intervals are read at each start, and the ticks go on using these values until the next
  // one.
  p.intervals = availability_intervals(global_config(p));
  // The starting point for local_tick(), which reacts to a change from this value and not to the
  // value itself.
  p._availability_last_network_ok = network_test(p)();
  _refresh_availability_column(tab, "wave");
  p._availability_local_timer_id = arm(tab, p, p.intervals.local_refresh_sec * 1000, local_tick);
  p._availability_sources_timer_id = arm(tab, p, p.intervals.sources_refresh_sec * 1000, sources_tick);
  p._availability_remote_timer_id = arm(tab, p, p.intervals.remote_wave_sec * 1000, remote_tick);
}

void _update_full_prefix_checkbox_state(WineTab& tab) {
  DownloadSettingsPanel& p = tab.downloads;
  // The flag has no value until the first local pass has looked at the disk; until then the
  // caption stays neutral.
  if (!p.full_prefix_archive_present || !widget_exists(p.full_prefix_checkbox)) return;
  const bool present = *p.full_prefix_archive_present;
  // Only the look changes. The box can still be ticked when no archive is present.
  tcl_call({p.full_prefix_checkbox, "configure", "-foreground", present ? "black" : "gray", "-text",
            present ? FULL_PREFIX_CAPTION : std::string(WARNING_MARK) + FULL_PREFIX_CAPTION});
  relayout_source_boxes_when_idle(p);
}

// ---- the switches ----

EnabledSources enabled_source_ticks(WineTab& tab) {
  EnabledSources ticks;
  DownloadSettingsPanel& p = tab.downloads;
  // Reads the Tcl variables directly, so it belongs on the Tk thread; mirrored_source_ticks()
  // gives the same ticks from the mirror.
  for (const auto& id : p.source_order) ticks[id] = var_on(p.source_vars[id]);
  return ticks;
}

bool auto_cleanup_ticked(WineTab& tab) {
  return var_on(tab.downloads.auto_cleanup_var);
}

std::optional<EnabledSources> mirrored_source_ticks(WineTab& tab) {
  // With no source boxes the answer is nothing instead of an empty map, so a caller can tell this
  // case from boxes that are all unticked.
  if (tab.downloads.source_order.empty()) return std::nullopt;
  return tab.downloads.mirror->sources();
}

bool mirrored_full_prefix(WineTab& tab) { return tab.downloads.mirror->full_prefix(); }

}  // namespace qvt
