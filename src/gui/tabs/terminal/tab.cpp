/*
 * Connects the terminal tab's widgets to the process-wide logger and redraws the text pane. The
 * pump, the buttons and the search trace all end in _update_terminal_display, where redraw picks
 * nothing, an append or a full rebuild. A rebuild draws about a window's worth of lines at once
 * and leaves the rest as a fill, which schedule_rest and continue_redraw draw over later
 * event-loop turns. These paths share tab.redraw: next_number marks where appends resume,
 * pane_lines counts what the pane holds, and _updating_terminal stops one redraw from starting
 * inside another. build() has to run first, since it sets the variable names and widget paths the
 * other functions use.
 */
#include "gui/tabs/terminal/tab.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/base/error_text.h"
#include "core/base/variants.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/operator_launch.h"
#include "core/process/user_command.h"
#include "gui/tabs/terminal/log_replay_bar.h"
#include "gui/tk/tk_calls.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/tool_tip.h"
#include "core/platform/real_user.h"
#include "core/text/text_case.h"
#include "core/text/utf8_chars.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// The tab's Tcl variables; one window per process.
constexpr const char* AUTOSCROLL_VAR = "::qvt_terminal_autoscroll";
constexpr const char* TIMESTAMPS_VAR = "::qvt_terminal_timestamps";
constexpr const char* STREAM_MODE_VAR = "::qvt_terminal_stream_mode";
constexpr const char* SEARCH_VAR = "::qvt_terminal_search";

// Four lines, the last one empty; build_pane sets pane_lines to 4 to match, so a change in the
// number of lines here has to be made there too.
constexpr const char* GREETING =
    "Системный терминал готов к работе\n"
    "Здесь будет отображаться вывод системных команд\n"
    "Для копирования текста: выделите мышью и нажмите Ctrl+C или правую кнопку мыши\n"
    "\n";

// A monotonic clock, so a change of the system time cannot stretch or cut the pump's redraw
// interval. The value has no meaning as a date; only differences count.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string variable(const std::string& name) { return tcl_call({"set", name}).value; }
// Tk check buttons store "1" when on by default, so any other text, including an empty value,
// counts as off.
bool flag(const std::string& name) { return variable(name) == "1"; }

// The tab owns the tool tip, which therefore lasts as long as the tab, not just for this call.
void tip(TerminalTab& tab, const std::string& widget, const std::string& text) {
  tab.tips.push_back(std::make_unique<ToolTip>(widget, text));
}

// Returns the Tcl command text to put into -command, bind or trace. Arguments from Tcl are
// dropped, which lets the same helper serve a variable trace, where Tcl appends the variable's
// name and the operation. The tab is captured by reference, so the callback must not run after the
// tab is gone.
std::string action(TerminalTab& tab, std::function<void(TerminalTab&)> fn) {
  return tab.window.add_callback([&tab, fn = std::move(fn)](const std::vector<std::string>&) { fn(tab); });
}

// The pane is read-only but while a redraw edits it.
class Writable {
 public:
  explicit Writable(const std::string& text) : text_(text) { tk_checked({text_, "configure", "-state", "normal"}); }
  // Runs on every way out of the scope, an exception included, so a failed insert does not leave
  // the pane editable. The result is not checked, because a throw from a destructor would end the
  // program.
  ~Writable() { tcl_call({text_, "configure", "-state", "disabled"}); }

 private:
  // A reference, not a copy: the string passed in must outlive this object, so pass the tab's own
  // member and not a temporary.
  const std::string& text_;
};

// With auto-scroll off the reader's position is left alone. flush_layout also makes Tk finish its
// pending idle work, so the new position shows before the function returns.
void scroll_to_end(const TerminalTab& tab, bool flush_layout) {
  if (!flag(tab.terminal_autoscroll_enabled)) return;
  tk_checked({tab.terminal_text, "see", "end"});
  if (flush_layout) tk_checked({"update", "idletasks"});
}

// The pane keeps no more lines than the shown streams' buffers hold.
void trim_pane(TerminalTab& tab, const DualStreamLogger& logger, TerminalStreamMode mode) {
  // With a buffer size of 1000, one stream allows 1000 pane lines and both streams allow 2000.
  const std::size_t cap = logger.max_buffer_size() * (mode == TerminalStreamMode::both ? 2 : 1);
  if (tab.redraw.pane_lines <= cap) return;
  const std::size_t excess = tab.redraw.pane_lines - cap;
  Writable writable(tab.terminal_text);
  tk_checked({tab.terminal_text, "delete", "1.0", std::to_string(excess + 1) + ".0"});
  tab.redraw.pane_lines = cap;
}

void build_pane(TerminalTab& tab) {
  const std::string box = tab.frame + ".terminal";
  tk_checked({"ttk::labelframe", box, "-text", "Системный терминал"});
  tab.terminal_text = box + ".text";
  const std::string scroll = box + ".scroll";
  tk_checked({"text", tab.terminal_text, "-height", "12", "-wrap", "word", "-font", "Courier 10", "-background",
              "white", "-foreground", "black", "-yscrollcommand", scroll + " set"});
  tk_checked({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", tab.terminal_text + " yview"});
  tk_checked({"pack", scroll, "-side", "right", "-fill", "y"});
  tk_checked({"pack", tab.terminal_text, "-side", "left", "-fill", "both", "-expand", "1"});
  // The greeting goes in before the pane is disabled, because a disabled Tk text widget ignores
  // inserts.
  tk_checked({tab.terminal_text, "insert", "end", GREETING});
  tk_checked({tab.terminal_text, "configure", "-state", "disabled"});
  tab.redraw.pane_lines = 4;
  tab.window.add_copy_menu(tab.terminal_text);
  // The controls are packed first from the bottom, so a short window shrinks the pane, not them.
  tab.control_panel = tab.frame + ".controls";
  // Only the empty frame is made here; create_terminal_control_panel fills it later, so build_pane
  // has to come first.
  tk_checked({"ttk::frame", tab.control_panel});
  tk_checked({"pack", tab.control_panel, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "5"});
  tk_checked({"pack", box, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
}

void bind_search_field(TerminalTab& tab) {
  const std::string entry = tab.search_entry;
  const std::string paste = action(tab, paste_terminal_search);
  // "break" keeps the field's own paste from running after ours.
  for (const char* key : {"<Control-v>", "<Control-V>", "<Command-v>", "<Command-V>"})
    tcl_call({"bind", entry, key, paste + "; break"});
  tab.search_menu = entry + ".menu";
  tk_checked({"menu", tab.search_menu, "-tearoff", "0"});
  tk_checked({tab.search_menu, "add", "command", "-label", "Вставить", "-command", paste});
  tk_checked({tab.search_menu, "add", "separator"});
  tk_checked({tab.search_menu, "add", "command", "-label", "Очистить", "-command", action(tab, clear_terminal_search)});
  // Tk replaces %X and %Y with the pointer's screen coordinates, which tk_popup expects. A call
  // without both is ignored.
  const std::string popup = tab.window.add_callback([menu = tab.search_menu](const std::vector<std::string>& args) {
    if (args.size() < 2) return;
    tcl_call({"tk_popup", menu, args[0], args[1]});
  });
  for (const char* event : {"<Button-3>", "<Control-Button-1>"}) tk_checked({"bind", entry, event, popup + " %X %Y"});
}

void build_first_row(TerminalTab& tab) {
  const std::string row = tab.control_panel + ".row1";
  tk_checked({"ttk::frame", row});
  tk_checked({"pack", row, "-side", "top", "-fill", "x"});
  tk_checked({"ttk::checkbutton", row + ".autoscroll", "-text", "Автоперемотка", "-variable",
              tab.terminal_autoscroll_enabled});
  tip(tab, row + ".autoscroll", "Автоматически прокручивать терминал вниз при новых сообщениях");
  tk_checked({"ttk::checkbutton", row + ".timestamps", "-text", "Метка времени", "-variable",
              tab.terminal_timestamp_enabled, "-command", action(tab, toggle_terminal_timestamps)});
  tip(tab, row + ".timestamps", "Отображать метки времени перед каждым сообщением");
  tk_checked({"ttk::label", row + ".separator", "-text", " | ", "-foreground", "grey"});
  tk_checked({"ttk::label", row + ".stream", "-text", "Поток:"});
  for (auto w : {".autoscroll", ".timestamps", ".separator", ".stream"}) tk_checked({"pack", row + w, "-side", "left"});
  // One callback serves all three radio buttons: Tk has already written the chosen value to the
  // variable when the command runs, so the handler needs no argument.
  const std::string switch_stream = action(tab, switch_terminal_stream);
  struct Radio {
    const char* name;
    const char* value;
    const char* caption;
    const char* tip;
  };
  for (const Radio& r : {Radio{"analysis", "analysis", "ANALYSIS", "Показывать только аналитические сообщения парсера"},
                         Radio{"raw", "raw", "RAW", "Показывать только сырой вывод apt-get"},
                         Radio{"both", "both", "ОБА", "Показывать оба потока одновременно"}}) {
    const std::string radio = row + ".mode_" + r.name;
    tk_checked({"ttk::radiobutton", radio, "-text", r.caption, "-value", r.value, "-variable", tab.terminal_stream_mode,
                "-command", switch_stream});
    tk_checked({"pack", radio, "-side", "left", "-padx", "2"});
    tip(tab, radio, r.tip);
  }
  const std::string clear = row + ".clear_search";
  tk_checked({"ttk::button", clear, "-text", "X", "-width", "2", "-command", action(tab, clear_terminal_search)});
  tip(tab, clear, "Очистить поле поиска");
  tab.search_entry = row + ".search";
  tk_checked(
      {"ttk::entry", tab.search_entry, "-width", "20", "-font", "Arial 9", "-textvariable", tab.terminal_search_var});
  tip(tab, tab.search_entry, "Поиск по терминалу (Ctrl+V / Cmd+V для вставки из буфера)");
  // Packed before the entry, so the X button takes the right edge and the search field sits to its
  // left.
  tk_checked({"pack", clear, "-side", "right"});
  tk_checked({"pack", tab.search_entry, "-side", "right", "-padx", "2"});
  bind_search_field(tab);
  // Fires on every write to the variable: typing, pasting and clearing alike. No other code has to
  // ask for a redraw after changing the search text.
  tk_checked({"trace", "add", "variable", tab.terminal_search_var, "write",
              action(tab, [](TerminalTab& a) { filter_terminal_by_search(a); })});
}

void build_second_row(TerminalTab& tab) {
  const std::string row = tab.control_panel + ".row2";
  tk_checked({"ttk::frame", row});
  tk_checked({"pack", row, "-side", "top", "-fill", "x", "-pady", "2"});
  struct Button {
    const char* name;
    const char* caption;
    const char* tip;
    void (*handler)(TerminalTab&);
  };
  const Button buttons[] = {
      {"clear", "Очистить", "Очистить содержимое терминала", clear_terminal},
      {"refresh", "Обновить", "Обновить терминал вручную (полезно при отключенной автопрокрутке)",
       _manual_refresh_terminal},
      {"open_file", "Открыть файл", "Открыть текущий лог-файл во внешнем редакторе", open_current_log_file},
      {"replay", "Replay Log", "Воспроизвести сохраненный RAW лог для отладки парсера", open_replay_dialog},
  };
  // Packed from the right: the last one first.
  for (auto it = std::rbegin(buttons); it != std::rend(buttons); ++it) {
    const std::string button = row + "." + it->name;
    tk_checked({"ttk::button", button, "-text", it->caption, "-command", action(tab, it->handler)});
    tk_checked({"pack", button, "-side", "right", "-padx", "2"});
    tip(tab, button, it->tip);
  }
}

// Marks the next redraw as a full one and makes it.
void forced_redraw(TerminalTab& tab) {
  // redraw clears the flag once it acts on it. If _update_terminal_display returns early, because
  // another redraw is running or there is no logger, the flag stays set and the next redraw is
  // still a full one.
  tab._force_terminal_update = true;
  _update_terminal_display(tab);
}

// Declared ahead because schedule_rest and continue_redraw call each other through the timer.
void continue_redraw(TerminalTab& tab);

// The next portion on the next turn of the event loop, once.
void schedule_rest(TerminalTab& tab) {
  // At most one timer waits at a time, so several appends and fills asking for the rest in one
  // turn do not pile up timers.
  if (tab.redraw.rest_pending) return;
  tab.redraw.rest_pending = true;
  // The timer may fire after the tab is gone, so it holds a weak pointer. This needs the tab to be
  // owned by a shared_ptr; otherwise the pointer is empty and the rest is not drawn.
  std::weak_ptr<TerminalTab> alive = tab.weak_from_this();
  tab.window.timers().schedule_after(1, [alive] {
    auto tab = alive.lock();
    if (!tab || tab->closed) return;
    // Cleared before the work, so that continue_redraw can schedule the turn after this one.
    tab->redraw.rest_pending = false;
    continue_redraw(*tab);
  });
}

// Where a fill drawn below its first lines goes on: before any line appended
// since, which goes to the end.
constexpr const char* FILL_MARK = "qvt_fill";

// Reads the next portion of the fill, the lines nearest to what is drawn,
// and narrows the fill by the numbers read.
std::vector<NumberedLine> take_fill_portion(const DualStreamLogger& logger, TerminalFill& fill) {
  // Needs fill.from <= fill.to, or the unsigned difference wraps. For the range 0 to 1000 and a
  // span of 300, a fill going above takes 700 to 1000 and leaves 0 to 700; one going below takes 0
  // to 300 and leaves 300 to 1000.
  const std::uint64_t span = std::min(fill.span, fill.to - fill.from);
  const std::uint64_t from = fill.above ? fill.to - span : fill.from;
  const std::uint64_t to = from + span;
  (fill.above ? fill.to : fill.from) = fill.above ? from : to;
  // No more than `span` lines carry a number of [from, to); later ones are another portion's.
  MergedSlice slice = logger.read_lines_since(from, static_cast<std::size_t>(span));
  while (!slice.lines.empty() && slice.lines.back().number >= to) slice.lines.pop_back();
  // A member of a local is not moved on return by itself; without std::move the lines would be
  // copied.
  return std::move(slice.lines);
}

// Draws the fill's next portion above or below what is drawn; returns the
// lines it added. Once the fill is in, the pane is bounded.
std::size_t draw_fill_portion(TerminalTab& tab, const DualStreamLogger& logger) {
  auto& state = tab.redraw;
  TerminalFill& fill = state.fill;
  // Mode and search come from the last redraw, not from the Tcl variables, so all portions of one
  // fill use the same filter as the lines already drawn.
  const TerminalStreamMode mode = state._last_terminal_mode.value_or(TerminalStreamMode::both);
  // The width asked for, kept for the check after drawing. If 400 numbers yield only 150 lines,
  // fewer than half, the next portion spans 800; the growth stops at 64 times TERMINAL_FILL_SPAN.
  const std::uint64_t span = fill.span;
  const std::vector<NumberedLine> lines = take_fill_portion(logger, fill);
  std::size_t count = 0;
  // The filter can drop every line and leave the text empty; the fill has still moved on past
  // those numbers.
  const std::string text =
      terminal_insert_text(lines, mode, state._last_terminal_search, flag(tab.terminal_timestamp_enabled), count);
  if (!text.empty()) {
    Writable writable(tab.terminal_text);
    if (fill.above) {
      // Portions arrive newest first, and each goes in above the one before, so the pane stays in
      // log order.
      tk_checked({tab.terminal_text, "insert", "1.0", text});
    } else {
      // The mark stays before what goes in at it; it is moved past the portion.
      tk_checked({tab.terminal_text, "insert", FILL_MARK, text});
      tk_checked({tab.terminal_text, "mark", "set", FILL_MARK,
                  std::string(FILL_MARK) + " + " + std::to_string(count) + " lines"});
    }
    state.pane_lines += count;
  }
  // Numbers whose lines are gone (a bound, a clear): the next portion spans more of them.
  if (lines.size() < span / 2) fill.span = std::min<std::uint64_t>(span * 2, 64 * TERMINAL_FILL_SPAN);
  // Trimming waits for the end of the fill, because trim_pane deletes from the top, where a fill
  // going above is still adding lines.
  if (fill.from >= fill.to) {
    fill = TerminalFill();
    trim_pane(tab, logger, mode);
  }
  return count;
}

void continue_redraw(TerminalTab& tab) {
  if (tab.closed) return;
  auto& state = tab.redraw;
  // An unfinished fill goes first. New lines are not lost meanwhile: next_number stays where it
  // was until an append reads them.
  if (state.fill.active) {
    auto logger = get_global_dual_logger();
    if (!logger) state.fill = TerminalFill();
    if (state.fill.active && !state._updating_terminal) {
      // The same guard as in _update_terminal_display, so a redraw triggered from within this one
      // returns at once.
      state._updating_terminal = true;
      try {
        // Portions while the turn is short: fewer turns, none of them long.
        const auto until = std::chrono::steady_clock::now() + TERMINAL_FILL_TURN;
        // The time is checked after a portion, so each turn draws at least one and the fill moves
        // on even when Tk is slow.
        do {
          draw_fill_portion(tab, *logger);
        } while (state.fill.active && std::chrono::steady_clock::now() < until);
        // Lines drawn above a short pane: the end stays in view.
        if (state.fill.above) scroll_to_end(tab, false);
      } catch (...) {
        // Dropping the fill stops a failing portion from being tried again every turn. The lines
        // it had left stay out of the pane until the next full redraw.
        state.fill = TerminalFill();
        log_error("Ошибка обновления терминала: " + error_text(std::current_exception()));
      }
      // Has to be reset before the call at the end of this function, which would otherwise return
      // without drawing.
      state._updating_terminal = false;
    }
    if (state.fill.active) {
      schedule_rest(tab);
      return;
    }
  }
  // Lines that came meanwhile, and an append's further lines.
  _update_terminal_display(tab);
}

// Rebuilds the pane from the buffers: at once the lines the view shows, the
// rest a portion per turn.
void full_redraw(TerminalTab& tab, DualStreamLogger& logger, TerminalStreamMode mode) {
  auto& state = tab.redraw;
  // The number the next line will take (no line copied), and the oldest line held.
  const std::uint64_t top = logger.read_lines_since(0, 0).next_number;
  const MergedSlice oldest = logger.read_lines_since(0, 1);
  // Appends start exactly where the fill ends, so no line is drawn twice or left out between them,
  // even if it is logged during the rebuild.
  state.next_number = top;
  state.fill = TerminalFill();
  // With auto-scroll on the view shows the end, so the newest lines are drawn first and older ones
  // go above. With it off the view stays at the top, so the oldest come first and the fill runs
  // downward.
  state.fill.above = flag(tab.terminal_autoscroll_enabled);
  // A line logged between the two reads can be the oldest held while its number is already top or
  // higher. The min then gives an empty range, and that line arrives as an append. An empty buffer
  // gives an empty range as well.
  state.fill.from = oldest.lines.empty() ? top : std::min(oldest.lines.front().number, top);
  state.fill.to = top;
  state.fill.span = TERMINAL_FIRST_LINES;
  state.fill.active = state.fill.from < state.fill.to;
  {
    Writable writable(tab.terminal_text);
    tk_checked({tab.terminal_text, "delete", "1.0", "end"});
    tk_checked({tab.terminal_text, "mark", "set", FILL_MARK, "1.0"});
    // Text inserted at a left-gravity mark goes in after it. With Tk's default right gravity, a
    // line appended at the mark's place would push the mark along, and the older lines still to
    // come would land below the newer one.
    tk_checked({tab.terminal_text, "mark", "gravity", FILL_MARK, "left"});
  }
  state.pane_lines = 0;
  std::size_t drawn = 0;
  // Counts line numbers examined, not lines drawn. It bounds this first turn when a search matches
  // little and drawn stays low.
  std::uint64_t looked_at = 0;
  // Back (or on) until a window's worth is drawn, reading twice as far each time.
  while (state.fill.active && drawn < TERMINAL_FIRST_LINES && looked_at < TERMINAL_FIRST_TURN_SPAN) {
    // Taken before drawing, because draw_fill_portion narrows the range.
    looked_at += std::min(state.fill.span, state.fill.to - state.fill.from);
    drawn += draw_fill_portion(tab, logger);
    // With a first span of 100, the next is at least 200 and the one after, with 300 examined, at
    // least 600, so sparse matches are reached in few steps.
    state.fill.span = std::max(state.fill.span, 2 * looked_at);
  }
  if (state.fill.active) {
    // The loop may have widened the span a lot; later turns go back to the normal portion so that
    // each stays short.
    state.fill.span = TERMINAL_FILL_SPAN;
    schedule_rest(tab);
  } else {
    // Covers a range that was empty from the start. A fill finished in the loop has already been
    // trimmed, and trimming again changes nothing.
    trim_pane(tab, logger, mode);
  }
  scroll_to_end(tab, false);
}

void redraw(TerminalTab& tab, DualStreamLogger& logger) {
  auto& state = tab.redraw;
  // A value that names no known mode is treated as both streams.
  const TerminalStreamMode mode =
      terminal_stream_mode_from(variable(tab.terminal_stream_mode)).value_or(TerminalStreamMode::both);
  // Lower-cased before it is compared and stored, so changing "Error" to "error" does not count as
  // a new search.
  const std::string search = to_lower_utf8(variable(tab.terminal_search_var));
  const bool forced = tab._force_terminal_update.load();
  // On the first redraw no mode is stored yet, so the comparison fails and the settings count as
  // changed.
  const bool settings_same = !forced && state._last_terminal_mode == mode && state._last_terminal_search == search;

  MergedSlice fresh;
  bool has_new = false;
  // New lines are read here only when an append is possible; a full rebuild reads the buffers
  // itself.
  if (settings_same) {
    fresh = logger.read_lines_since(state.next_number, TERMINAL_REDRAW_PORTION);
    for (const auto& line : fresh.lines) has_new = has_new || terminal_mode_shows(mode, line.stream);
  }
  const TerminalRedraw kind = decide_terminal_redraw(state, mode, search, forced, has_new);
  if (kind == TerminalRedraw::none) {
    // Lines only of a stream not shown: looked at, nothing to draw.
    if (settings_same) {
      // Moves past the hidden stream's lines, so they are not read again at the next redraw.
      state.next_number = fresh.next_number;
      // A full portion means more lines may be waiting, perhaps some of the shown stream, so the
      // reading goes on next turn.
      if (fresh.lines.size() == TERMINAL_REDRAW_PORTION) schedule_rest(tab);
    }
    return;
  }
  tab._force_terminal_update = false;
  // Stored before full_redraw, because draw_fill_portion filters by these stored values.
  state._last_terminal_mode = mode;
  state._last_terminal_search = search;
  if (kind == TerminalRedraw::full) {
    full_redraw(tab, logger, mode);
    return;
  }
  state.next_number = fresh.next_number;
  std::size_t count = 0;
  const std::string text = terminal_insert_text(fresh.lines, mode, search, flag(tab.terminal_timestamp_enabled), count);
  {
    Writable writable(tab.terminal_text);
    if (!text.empty()) tk_checked({tab.terminal_text, "insert", "end", text});
    state.pane_lines += count;
  }
  // A fill still coming bounds the pane when it is in.
  if (!state.fill.active) trim_pane(tab, logger, mode);
  if (fresh.lines.size() == TERMINAL_REDRAW_PORTION) schedule_rest(tab);
  scroll_to_end(tab, true);
}

}  // namespace

TerminalTab::~TerminalTab() = default;

// Fills in just the clock and the file opener; the other sources keep what the caller gave, even
// if empty.
TerminalTab::TerminalTab(Window& w, TerminalTabSources s) : window(w), sources(std::move(s)) {
  if (!sources.clock) sources.clock = steady_seconds;
  if (!sources.open_file) sources.open_file = open_with_desktop_opener;
}

void TerminalTab::build() {
  frame = window.frame_of(TAB_TERMINAL);
  // Without a frame the tab stays unbuilt and terminal_search_var stays empty, which the clear and
  // paste handlers check for.
  if (frame.empty()) return;
  terminal_autoscroll_enabled = AUTOSCROLL_VAR;
  terminal_timestamp_enabled = TIMESTAMPS_VAR;
  terminal_stream_mode = STREAM_MODE_VAR;
  // The variables get their values before any widget is linked to them, so the check and radio
  // buttons start in a defined state.
  tk_checked({"set", AUTOSCROLL_VAR, "1"});
  tk_checked({"set", TIMESTAMPS_VAR, "0"});
  tk_checked({"set", STREAM_MODE_VAR, "both"});
  terminal_search_var = SEARCH_VAR;
  // Unset first: a trace left by an earlier window of this process goes with it.
  tcl_call({"unset", "-nocomplain", SEARCH_VAR});
  // The write trace is added later, in build_first_row, so setting the empty text here starts no
  // redraw.
  tk_checked({"set", SEARCH_VAR, ""});
  // The tab ends with its frame, which goes with the window.
  const std::string forget = window.add_callback([this](const std::vector<std::string>&) { closed = true; });
  tk_checked({"bind", frame, "<Destroy>", forget});
  build_pane(*this);
  create_terminal_control_panel(*this);
  start_terminal_monitoring(*this);
}

void create_terminal_control_panel(TerminalTab& tab) {
  if (tab.closed) return;
  build_first_row(tab);
  build_second_row(tab);
  create_replay_bar(tab);
}

// Starts no timer or thread: it just scrolls to the end. Later lines are drawn when the pump calls
// update_terminal_from_queue.
void start_terminal_monitoring(TerminalTab& tab) {
  if (tab.closed) return;
  try {
    scroll_to_end(tab, true);
  } catch (const std::exception& e) {
    universal_print(std::string("[WARNING] Ошибка запуска мониторинга: ") + e.what(), {"analysis", "WARNING", false});
  }
}

void update_terminal_from_queue(TerminalTab& tab, bool is_terminal_active, bool is_active_installation) {
  if (tab.closed) return;
  try {
    const double now = tab.sources.clock();
    if (!pump_may_redraw_terminal(is_terminal_active, is_active_installation, tab.redraw._last_terminal_update_time,
                                  now))
      return;
    _update_terminal_display(tab);
    // Stores the time read before the redraw. Redraws started by buttons or the search do not
    // touch it, so they do not delay the pump. A redraw that failed still counts, since
    // _update_terminal_display catches its errors.
    tab.redraw._last_terminal_update_time = now;
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка обновления терминала из очереди: ") + e.what());
  }
}

void _update_terminal_display(TerminalTab& tab) {
  if (tab.closed || tab.redraw._updating_terminal) return;
  tab.redraw._updating_terminal = true;
  try {
    // Without a logger the pane stays as it is. The local pointer keeps the logger alive for the
    // whole redraw.
    if (auto logger = get_global_dual_logger()) redraw(tab, *logger);
  } catch (...) {
    log_error("Ошибка обновления терминала: " + error_text(std::current_exception()));
  }
  // Reached after a caught failure too. If the flag stayed set, every later redraw would return at
  // once.
  tab.redraw._updating_terminal = false;
}

// Stamps are part of the inserted text, and the redraw decision is given the mode and the search
// but not the stamp setting, so the rebuild has to be forced.
void toggle_terminal_timestamps(TerminalTab& tab) { forced_redraw(tab); }

void switch_terminal_stream(TerminalTab& tab) {
  try {
    forced_redraw(tab);
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка переключения потока: ") + e.what());
  }
}

void filter_terminal_by_search(TerminalTab& tab) { forced_redraw(tab); }

void clear_terminal_search(TerminalTab& tab) {
  // The variable's write trace makes the filtered redraw.
  if (!tab.terminal_search_var.empty()) tk_checked({"set", tab.terminal_search_var, ""});
}

// Empties the view, not the logger's buffers. next_number is kept, so only newer lines follow the
// notice, while a later full redraw brings the buffered lines back.
void clear_terminal(TerminalTab& tab) {
  if (tab.closed) return;
  Writable writable(tab.terminal_text);
  tk_checked({tab.terminal_text, "delete", "1.0", "end"});
  tk_checked({tab.terminal_text, "insert", "end", "Терминал очищен\n"});
  tab.redraw.pane_lines = 1;
  // Drops the rest of an unfinished fill, or older lines would reappear after the clear. A timer
  // already waiting then finds no fill and just looks for new lines.
  tab.redraw.fill = TerminalFill();
}

void _manual_refresh_terminal(TerminalTab& tab) {
  if (tab.closed) return;
  forced_redraw(tab);
  scroll_to_end(tab, false);
}

void paste_terminal_search(TerminalTab& tab) {
  try {
    // Tk reports an error when the clipboard holds no text; that case, like an empty text, leaves
    // the search unchanged.
    TclResult clip = tcl_call({"clipboard", "get"});
    if (!clip.ok || clip.value.empty() || tab.terminal_search_var.empty()) return;
    // Both writes fire the trace, so the pane is rebuilt for the empty search and then for the
    // pasted one.
    tk_checked({"set", tab.terminal_search_var, ""});
    tk_checked({"set", tab.terminal_search_var, clip.value});
    universal_print("[SEARCH] Вставлено из буфера: " + utf8_head(clip.value, 50) + "...");
  } catch (const std::exception& e) {
    universal_print(std::string("[SEARCH] Ошибка вставки из буфера: ") + e.what(), {"analysis", "ERROR", false});
  }
}

void open_current_log_file(TerminalTab& tab) {
  if (tab.closed) return;
  try {
    auto logger = get_global_dual_logger();
    if (!logger) throw std::runtime_error("лог не открыт");
    // The "both" mode opens the analysis log, like "analysis"; just "raw" selects the raw one.
    const bool raw = variable(tab.terminal_stream_mode) == "raw";
    const std::string path = raw ? logger->raw_log_path() : logger->analysis_log_path();
    std::error_code ec;
    // The error_code form of exists does not throw, so an unreadable path is reported as not
    // found.
    if (path.empty() || !fs::exists(path, ec)) {
      universal_print("[WARNING] Файл лога не найден: " + path, {"analysis", "WARNING", false});
      return;
    }
    std::string error;
    // Copied into the callback by value, because the callback can run after this function has
    // returned.
    const std::string name = fs::path(path).filename().string();
    // Told once the opener has settled: "opened" only when it did.
    auto told = [name](bool opened, const std::string& why) {
      if (opened)
        universal_print("Открыт файл лога: " + name);
      else
        log_error(" Ошибка открытия файла лога: " + name + ": " + why);
    };
    // False means the opener did not start, and the error is logged below. A failure after the
    // start comes through the callback instead.
    if (!tab.sources.open_file(path, error, told))
      throw std::runtime_error(error.empty() ? "xdg-open не запущен" : error);
  } catch (const std::exception& e) {
    log_error(std::string(" Ошибка открытия файла лога: ") + e.what());
  }
}

std::optional<std::string> _get_log_file_path() {
  auto logger = get_global_dual_logger();
  if (!logger) return std::nullopt;
  return logger->analysis_log_path();
}

// The empty string stands for success, and open_with_desktop_opener relies on that. The signal and
// exit checks come first because WTERMSIG and WEXITSTATUS are meaningful only after them. On Linux
// a wait status of 0x0300 is a normal exit with code 3.
std::string desktop_opener_failure(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "xdg-open завершён сигналом " + std::to_string(WTERMSIG(wait_status));
  if (!WIFEXITED(wait_status)) return "xdg-open завершился неизвестным образом";
  switch (const int code = WEXITSTATUS(wait_status)) {
    case 0:
      return {};
    case 3:
      return "не найдена программа для открытия файла (xdg-open, код 3)";
    case 4:
      return "программа для открытия файла завершилась с ошибкой (xdg-open, код 4)";
    default:
      return "xdg-open завершился с кодом " + std::to_string(code);
  }
}

bool open_with_desktop_opener(const std::string& path, std::string& error, DesktopOpenerTold told) {
  ChildStart start;
  start.argv = {"xdg-open", path};
  // Other users, and root with no real user found, skip this block and start the opener without
  // switching accounts.
  if (::geteuid() == 0) {
    if (auto account = get_real_user_account()) {
      // The operator's desktop opens it: their account, home and display, not root's.
      auto credentials = credentials_of(*account);
      // Refuses to start the opener rather than run it with incomplete group rights or as root.
      if (!credentials) {
        error = "не удалось прочитать группы пользователя " + account->name;
        return false;
      }
      start.credentials = std::move(*credentials);
      // The environment is built anew instead of passed on: root's HOME and other variables stay
      // out, and the names listed below are added only if they are set.
      std::vector<std::string> env = {"HOME=" + account->home, "USER=" + account->name, "LOGNAME=" + account->name};
      for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "LC_ALL"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
      // For user id 1000 this is /run/user/1000. It is passed on only if the directory exists,
      // which it may not when that user has no login session.
      const std::string runtime_dir = "/run/user/" + std::to_string(account->uid);
      std::error_code ec;
      if (fs::is_directory(runtime_dir, ec)) env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
      start.env = std::move(env);
      if (fs::is_directory(account->home, ec)) start.working_dir = account->home;
    }
  }
  // An opener that fails does so within moments; one that stays with the
  // program it opened has opened the file.
  constexpr std::chrono::seconds OPENER_SETTLE{10};
  // No wait status means the opener was still running when the settle time ended; the reason is
  // then empty and the file counts as opened. An exit with code 4 gives a reason, so told gets
  // false.
  auto settled = [told = std::move(told)](std::optional<int> wait_status) {
    if (!told) return;
    const std::string why = wait_status ? desktop_opener_failure(*wait_status) : std::string();
    told(why.empty(), why);
  };
  // A result of zero or less means that nothing was started.
  return launch_for_operator(start, &error, OPENER_SETTLE, std::move(settled)) > 0;
}

}  // namespace qvt
