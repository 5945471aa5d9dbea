// The terminal tab " Терминал ": a read-only live view of the program's log,
// the RAW stream, the ANALYSIS stream or both in the order they were logged,
// with time stamps shown or hidden, a search filter, "Очистить", "Обновить",
// "Открыть файл" and the log replay bar. The view keeps no lines of its own:
// it follows the logger by line number and appends what is new, and rebuilds
// from the logger's buffers when the mode, the search or the stamps change.
// Everything here runs on the Tk thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/tabs/terminal/view.h"
#include "gui/window.h"
#include "handlers/file_picker.h"

namespace qvt {

class LogReplaySimulator;
class ToolTip;
struct ReplayProgressPost;

// Whether the desktop's opener opened a file; `why` says why not. Called on
// the thread that collects the opener's exit.
using DesktopOpenerTold = std::function<void(bool opened, const std::string& why)>;

// What the tab reads and starts, replaceable in tests.
struct TerminalTabSources {
  // Seconds on a steady clock, for the pump's hidden-tab limit.
  std::function<double()> clock;
  // Starts the desktop's opener on a file, not waited for; false with `error`
  // when it could not start. Once the opener has settled, `told` says whether
  // the file was opened, or why not. Empty: open_with_desktop_opener.
  std::function<bool(const std::string& path, std::string& error, DesktopOpenerTold told)> open_file;
  // The replay's file dialog; empty: the window's open-file dialog.
  std::function<FileDialogAnswer(const FileDialogRequest&)> pick_file;
  // The start folder the replay dialog looks in; empty: _get_start_dir().
  std::string start_dir;
  // The replay's pause between lines; empty: a real sleep.
  std::function<void(double seconds)> replay_sleep;
};

// The tab lives with the window; once its frame is destroyed it does nothing more.
struct TerminalTab : Tab, std::enable_shared_from_this<TerminalTab> {
  // Empty sources get the real clock and opener.
  TerminalTab(Window& w, TerminalTabSources s);
  ~TerminalTab() override;  // in tab.cpp, where ToolTip is complete
  // The pane, the control panel, then the monitoring start.
  void build() override;

  Window& window;
  TerminalTabSources sources;
  std::string frame, terminal_text, control_panel, search_entry, search_menu;
  // Tcl variables; the search filter's is empty while the tab is not built.
  std::string terminal_autoscroll_enabled, terminal_timestamp_enabled, terminal_stream_mode, terminal_search_var;
  // The next redraw is a full one.
  std::atomic<bool> _force_terminal_update{false};
  bool closed = false;  // the frame is destroyed
  TerminalRedrawState redraw;
  std::vector<std::unique_ptr<ToolTip>> tips;

  // The replay bar (log_replay_bar.cpp).
  std::shared_ptr<LogReplaySimulator> replay_simulator;
  std::uint64_t replay_progress_timer = 0;  // the pending 100 ms timer; 0: none
  bool _replay_controls_visible = false;
  std::string replay_speed_var, replay_progress_var;
  std::string replay_controls_frame, replay_play_button, replay_pause_button, replay_stop_button, replay_speed_scale,
      replay_speed_value_label, replay_progress_bar, replay_status_label;
  // The newest percentage the replay thread sent; one post at a time carries it.
  std::shared_ptr<ReplayProgressPost> replay_progress_post;
};

void create_terminal_control_panel(TerminalTab& tab);
void start_terminal_monitoring(TerminalTab& tab);

// The GUI pump's entry: a redraw, at most once a second while an
// installation runs and the tab is hidden.
void update_terminal_from_queue(TerminalTab& tab, bool is_terminal_active, bool is_active_installation);
// One redraw: none, the new lines appended, or the whole pane rebuilt.
void _update_terminal_display(TerminalTab& tab);

void toggle_terminal_timestamps(TerminalTab& tab);
void switch_terminal_stream(TerminalTab& tab);
void filter_terminal_by_search(TerminalTab& tab);
void clear_terminal_search(TerminalTab& tab);
void clear_terminal(TerminalTab& tab);
void _manual_refresh_terminal(TerminalTab& tab);
void open_current_log_file(TerminalTab& tab);
// The search field's paste: the whole text becomes the clipboard's.
void paste_terminal_search(TerminalTab& tab);

// The analysis log of the process-wide logger; nothing without one.
std::optional<std::string> _get_log_file_path();

// The desktop's opener (xdg-open) on `path`, not waited for: as the real user
// with that user's home and this display when running as root for one, else
// as the program's own user. Its exit is collected; `told` hears whether it
// opened the file (it ended with 0, or still runs with what it opened after
// a few seconds) or why not.
bool open_with_desktop_opener(const std::string& path, std::string& error, DesktopOpenerTold told);

// Why an opener that ended with `wait_status` did not open a file; empty when it did.
std::string desktop_opener_failure(int wait_status);

}  // namespace qvt
