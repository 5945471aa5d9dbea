/*
 * Decides what the terminal pane shows and builds its text, keeping no state between calls. The
 * redraw decision compares the caller's saved mode and search with the current ones. For the text,
 * a line passes the stream filter, then the search filter, then optional stamp removal, and the
 * joined result is made valid UTF-8 last.
 */
#include "gui/tabs/terminal/view.h"

#include "core/text/strings.h"
#include "core/text/text_case.h"

namespace qvt {

std::optional<TerminalStreamMode> terminal_stream_mode_from(std::string_view value) {
  if (value == "analysis") return TerminalStreamMode::analysis;
  if (value == "raw") return TerminalStreamMode::raw;
  if (value == "both") return TerminalStreamMode::both;
  return std::nullopt;
}

const char* terminal_stream_mode_value(TerminalStreamMode mode) {
  switch (mode) {
    case TerminalStreamMode::analysis:
      return "analysis";
    case TerminalStreamMode::raw:
      return "raw";
    case TerminalStreamMode::both:
      // Leaves the switch for the final return, so a value outside the enum also yields "both".
      break;
  }
  return "both";
}

bool terminal_mode_shows(TerminalStreamMode mode, LogStream stream) {
  if (mode == TerminalStreamMode::both) return true;
  // Equal when both sides are raw or neither is, so analysis mode shows every stream other than
  // raw.
  return (mode == TerminalStreamMode::raw) == (stream == LogStream::raw);
}

TerminalRedraw decide_terminal_redraw(const TerminalRedrawState& state, TerminalStreamMode mode,
                                      std::string_view search_lower, bool forced, bool has_new_lines) {
  // The empty check must come before the dereference.
  if (forced || !state._last_terminal_mode || *state._last_terminal_mode != mode ||
      state._last_terminal_search != search_lower)
    return TerminalRedraw::full;
  return has_new_lines ? TerminalRedraw::append : TerminalRedraw::none;
}

bool pump_may_redraw_terminal(bool terminal_active, bool installation_active, std::optional<double> last_redraw,
                              double now) {
  if (terminal_active || !installation_active || !last_redraw) return true;
  // With a last redraw at 10.0, a call at 10.5 is refused and one at 11.0 passes.
  return now - *last_redraw >= HIDDEN_TERMINAL_REDRAW_INTERVAL;
}

namespace {

// There is no bounds check: the caller must ensure that from + count stays within the text.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

std::string_view strip_log_timestamp(std::string_view line) {
  // "[2026-01-01 10:00:00.123]": 25 characters, digits where the pattern has them.
  constexpr std::string_view SHAPE = "[dddd-dd-dd dd:dd:dd.ddd]";
  // Keeps the indexing below in range.
  if (line.size() < SHAPE.size()) return line;
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    if (SHAPE[i] == 'd' ? !digits(line, i, 1) : line[i] != SHAPE[i]) return line;
  }
  std::size_t end = SHAPE.size();
  while (end < line.size() && ASCII_WHITESPACE.find(line[end]) != std::string_view::npos) ++end;
  // The result points into the caller's text and is empty when only a stamp was there.
  return line.substr(end);
}

std::string terminal_insert_text(const std::vector<NumberedLine>& lines, TerminalStreamMode mode,
                                 std::string_view search_lower, bool show_timestamps, std::size_t& count) {
  std::string text;
  count = 0;
  std::size_t size = 0;
  for (const auto& line : lines) size += line.text.size() + 1;
  text.reserve(size);
  for (const auto& line : lines) {
    if (!terminal_mode_shows(mode, line.stream)) continue;
    if (!search_lower.empty() && !contains_lower(line.text, search_lower)) continue;
    const std::string_view shown = show_timestamps ? std::string_view(line.text) : strip_log_timestamp(line.text);
    text.append(shown);
    text += '\n';
  }
  // Counted from the text, not per line, as a stored line may hold breaks itself: "a\nb" adds two.
  for (char c : text)
    if (c == '\n') ++count;
  if (!is_valid_utf8(text)) text = utf8_lossy(text, UTF8_REPLACEMENT_CHARACTER);
  return text;
}

}  // namespace qvt
