// What the terminal tab shows, decided without widgets: which stream a mode
// shows, whether a redraw is due and of which kind, how a line looks with its
// time stamp hidden, and the text one redraw inserts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/dual_stream_logger.h"

namespace qvt {

// The value of the stream radios' variable.
enum class TerminalStreamMode { analysis, raw, both };

// "analysis", "raw", "both"; nothing for another text.
std::optional<TerminalStreamMode> terminal_stream_mode_from(std::string_view value);
const char* terminal_stream_mode_value(TerminalStreamMode mode);
bool terminal_mode_shows(TerminalStreamMode mode, LogStream stream);

// The lines of a full redraw that are not in the pane yet: logger-wide
// numbers [from, to), read and drawn a portion per turn of the event loop,
// above what is drawn when the view follows the end (the newest came first),
// else below it.
struct TerminalFill {
  bool active = false;
  bool above = true;
  std::uint64_t from = 0, to = 0;
  std::uint64_t span = 0;  // numbers the next portion reads
};

// How the view follows the log from one redraw to the next. The view goes by
// the logger-wide line numbers, so a cleared or full buffer neither repeats
// nor skips a line.
struct TerminalRedrawState {
  std::uint64_t next_number = 0;                          // first line number not yet looked at
  std::optional<TerminalStreamMode> _last_terminal_mode;  // nothing: the next redraw is a full one
  std::string _last_terminal_search;                      // lower-cased
  bool _updating_terminal = false;
  std::optional<double> _last_terminal_update_time;  // seconds, of the last pump-driven redraw
  std::size_t pane_lines = 0;                        // lines the pane holds
  bool rest_pending = false;                         // a redraw's further lines follow on the next turn
  TerminalFill fill;                                 // the rest of the last full redraw
};

// Lines one append draws at most; the rest follow on the next turns.
inline constexpr std::size_t TERMINAL_REDRAW_PORTION = 2500;

// A full redraw draws at once the newest lines (or the oldest, when the view
// stays at the start), as many as any window shows, so the view is whole from
// the start; the rest follows a portion per turn of the event loop, so
// rebuilding two full buffers never holds the window long. Each portion reads
// `TERMINAL_FILL_SPAN` line numbers (more where the lines of many numbers are
// gone).
inline constexpr std::size_t TERMINAL_FIRST_LINES = 500;
inline constexpr std::size_t TERMINAL_FILL_SPAN = 4000;
// A later turn draws portions for about this long.
inline constexpr std::chrono::milliseconds TERMINAL_FILL_TURN{15};
// The most line numbers the first turn reads while looking for its lines.
inline constexpr std::size_t TERMINAL_FIRST_TURN_SPAN = 8000;

enum class TerminalRedraw { none, append, full };

// A full redraw when nothing was drawn yet, the mode or the search text
// changed, or one was asked for; an append when only new lines came; else none.
TerminalRedraw decide_terminal_redraw(const TerminalRedrawState& state, TerminalStreamMode mode,
                                      std::string_view search_lower, bool forced, bool has_new_lines);

// The pump's limit: while an installation runs and the tab is hidden, at most
// one pump-driven redraw per second.
inline constexpr double HIDDEN_TERMINAL_REDRAW_INTERVAL = 1.0;
bool pump_may_redraw_terminal(bool terminal_active, bool installation_active, std::optional<double> last_redraw,
                              double now);

// The line without a leading "[YYYY-mm-dd HH:MM:SS.mmm]" and the white space
// after it; any other line (a stamp without milliseconds too) unchanged.
std::string_view strip_log_timestamp(std::string_view line);

// The text a redraw inserts: the lines of the shown streams that hold the
// search text (case-insensitive, on the stored line), each as shown and
// ending in a line break; `count` receives the number of pane lines it adds.
// Bytes that are not UTF-8 become U+FFFD.
std::string terminal_insert_text(const std::vector<NumberedLine>& lines, TerminalStreamMode mode,
                                 std::string_view search_lower, bool show_timestamps, std::size_t& count);

}  // namespace qvt
