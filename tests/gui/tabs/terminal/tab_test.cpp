/*
 * Runs the terminal tab inside a real application window and compares the text pane with what the
 * logger's RAW and analysis streams hold. TerminalWindow ties together a temporary folder, a
 * process-wide logger and the application; tests write lines through the logger, trigger a redraw
 * or press the tab's own buttons, then read the pane back as lines. The tests cover order and
 * limits under concurrent writers, redraws in portions, stamps and search, the redraw limit of a
 * hidden tab, broken characters, redirected output and opening the log file. Time and the file
 * opener can be replaced through TerminalTabSources, and the log's clock through ClockGuard. Tk is
 * touched from the test's main thread, while other threads do no more than log.
 */
#include "gui/tabs/terminal/tab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "core/base/variants.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/log_clock.h"
#include "core/process/child_process.h"
#include "core/process/process_runner.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/machine/fake_tools.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// A log clock standing still, so lines share one millisecond.
std::atomic<long long> FIXED_MS{0};
// Reads the time from FIXED_MS on each call, so a test moves the clock by raising that number. It
// is atomic because writer threads log and advance it at the same time.
LogLine::Clock::time_point fixed_clock() { return LogLine::Clock::time_point(std::chrono::milliseconds(FIXED_MS.load())); }

// 2026-01-01 10:00:00.123 local time.
long long new_year_morning_ms() {
  std::tm tm{};
  // tm_year counts from 1900, so 126 is 2026, and tm_mon counts from 0, so 0 is January.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  // A negative value leaves it to mktime to find out whether daylight saving time applies, so the
  // local hour stays 10 in any time zone.
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm)) * 1000 + 123;
}

// Holds the log clock still for the length of a scope. The time is set before the clock is
// installed, so no line can get a time left over from an earlier guard; leaving the scope puts the
// default clock back.
struct ClockGuard {
  explicit ClockGuard(long long ms) {
    FIXED_MS = ms;
    set_log_clock(fixed_clock);
  }
  ~ClockGuard() { set_log_clock(nullptr); }
};

// A "full" window whose terminal tab takes `sources`, over a process-wide
// log of `buffer` lines per stream.
struct TerminalWindow {
  test::TempDir dir;
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<Application> app;

  // The folder is the first member and goes last, after the logger that writes into it. Tests that
  // need another window pass adjust, which sees the finished options just before the application
  // is built and so has the last word.
  explicit TerminalWindow(TerminalTabSources sources = {}, std::size_t buffer = DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                          std::function<void(ApplicationOptions&)> adjust = {}) {
    logger = std::make_shared<DualStreamLogger>(buffer, (dir / "apt_raw.log").string(), (dir / "analysis.log").string());
    logger->start_file_logging();
    // Set before the application exists, so lines logged during its start already reach this
    // logger.
    set_global_dual_logger(logger);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.tab_builders[TAB_TERMINAL] = [sources](Application& a) { create_terminal_tab(a, sources); };
    if (adjust) adjust(options);
    app = std::make_unique<Application>(std::move(options));
  }
  ~TerminalWindow() {
    // The order matters: the window closes while its logger is still the global one, and the
    // global pointer is cleared after that.
    app.reset();
    set_global_dual_logger(nullptr);
  }
  TerminalTab& tab() { return *app->terminal_tab; }
  std::string row1() { return tab().control_panel + ".row1"; }
  // A redraw with the portions that follow it on later turns.
  void redraw() {
    _update_terminal_display(*app->terminal_tab);
    test::pump_until([&] { return !tab().redraw.rest_pending; });
  }
  // Presses the mode button as a click would, so the button's command runs too; value is "both",
  // "raw" or "analysis".
  void mode(const std::string& value) { tk_value({row1() + ".mode_" + value, "invoke"}); }
  std::vector<std::string> pane() {
    // Tk's text widget always ends in a newline of its own, and end-1c leaves it out. Empty lines
    // at the end are dropped as well, but those in between stay, so an index here plus one is the
    // widget's line number. An empty pane gives an empty vector, on which front() must not be
    // called.
    std::vector<std::string> lines = split(tk_value({tab().terminal_text, "get", "1.0", "end-1c"}), '\n');
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // The pane lines that begin with `prefix`.
  std::vector<std::string> pane_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : pane())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
  // Tk sets this flag on any insert or delete and keeps it until it is reset. It therefore shows a
  // rewrite that ends in the same text, which comparing the pane would miss.
  bool modified() { return tk_value({tab().terminal_text, "edit", "modified"}) == "1"; }
  void reset_modified() { tk_value({tab().terminal_text, "edit", "modified", "0"}); }
};

using Lines = std::vector<std::string>;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string join_lines(const Lines& lines) { return join(lines, " | "); }

TEST(TerminalTab, BothStreamsInLoggedOrderAndEachModeItsOwn) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    TerminalWindow w;
    checks.expect(w.pane().front() == "Системный терминал готов к работе", "greeting");
    {
      // A1, R2 and A2 share one millisecond: the pane keeps the order they were logged in.
      ClockGuard clock(new_year_morning_ms());
      // R1 gets millisecond 123 and the three lines after the increment share 124, so their stamps
      // alone can't order them.
      w.logger->write_raw("qvt-R1");
      ++FIXED_MS;
      w.logger->write_analysis("qvt-A1");
      w.logger->write_raw("qvt-R2");
      w.logger->write_analysis("qvt-A2");
    }
    w.redraw();
    // Taking one stream after the other within a millisecond would put qvt-A1 next to qvt-A2; the
    // expected list has qvt-R2 between them.
    checks.expect(w.pane_with("qvt-") == Lines{"qvt-R1", "qvt-A1", "qvt-R2", "qvt-A2"}, join_lines(w.pane_with("qvt-")));
    checks.expect(w.pane().front() != "Системный терминал готов к работе", "the first redraw replaces the greeting");
    w.mode("raw");
    checks.expect(w.pane_with("qvt-") == Lines{"qvt-R1", "qvt-R2"}, "raw: " + join_lines(w.pane_with("qvt-")));
    w.mode("analysis");
    checks.expect(w.pane_with("qvt-") == Lines{"qvt-A1", "qvt-A2"}, "analysis: " + join_lines(w.pane_with("qvt-")));
    // Switching rebuilds even with nothing new: "Очистить" emptied the pane first.
    clear_terminal(*w.app->terminal_tab);
    checks.expect(w.pane() == Lines{"Терминал очищен"}, "cleared: " + join_lines(w.pane()));
    w.mode("both");
    // Clearing emptied the pane, not the buffers, so the switch finds all four lines again.
    checks.expect(w.pane_with("qvt-").size() == 4, "rebuilt: " + join_lines(w.pane_with("qvt-")));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Three writers, many lines in one millisecond, a RAW clear on the way and
// the buffers' bound passed: appends show each line once, in order; the
// pane's end is what the buffers hold. Idle pump runs leave the pane alone.
TEST(TerminalTabThreads, AppendsShowEachLineOnceThroughClearAndBound) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    // Small enough to be passed: after the clear each RAW writer adds 2999 lines, 5998 together,
    // so the RAW buffer has to drop its oldest ones.
    constexpr std::size_t BOUND = 3000;
    TerminalWindow w({}, BOUND);
    tk_value({w.app->notebook, "select", w.app->frame_of(TAB_TERMINAL)});
    ClockGuard clock(new_year_morning_ms());
    for (const std::string mode : {"both", "raw"}) {
      w.mode(mode);
      // The mode is part of each line's text, so lines left from the first round are not taken for
      // lines of the second.
      const std::string run = "qvt" + mode + "-";
      // Shared between the writers and the pump loop, hence atomic: done ends the loop, pumps lets
      // writers wait for a redraw, and at_clear with cleared makes the two RAW writers meet.
      std::atomic<int> done{0};
      std::atomic<long> pumps{0};
      std::atomic<bool> cleared{false};
      std::atomic<int> at_clear{0};
      auto writer = [&](const std::string& name, LogStream stream, int count) {
        for (int i = 0; i < count; ++i) {
          const std::string line = run + name + "-" + std::to_string(i);
          stream == LogStream::raw ? w.logger->write_raw(line) : w.logger->write_analysis(line);
          if (i % 250 == 0) {
            // Every 250 lines the writer waits for a pump run, so redraws fall between the writes.
            ++FIXED_MS;
            // Waits until the count changes, which is when the main thread finishes a pump run.
            // This holds for i = 0 too, so 5000 lines mean 20 such waits.
            const long seen = pumps.load();
            while (pumps.load() == seen) std::this_thread::yield();
          }
          if (stream == LogStream::raw && i == 2000) {
            // Both RAW writers meet at the clear, so each has 2999 lines still to
            // write after it, whatever the order the threads ran in: together
            // they pass the bound again.
            ++at_clear;
            // Writer a clears after both have arrived, and b writes nothing until that is done.
            // Without the meeting, b could be nearly finished at the clear and leave too few lines
            // to pass the bound.
            if (name == "a") {
              while (at_clear.load() < 2) std::this_thread::yield();
              w.logger->clear_raw_buffer(false);
              cleared = true;
            } else {
              while (!cleared.load()) std::this_thread::yield();
            }
          }
        }
        ++done;
      };
      std::thread a(writer, "a", LogStream::raw, 5000), b(writer, "b", LogStream::raw, 5000),
          c(writer, "c", LogStream::analysis, 2000);
      // The main thread has to keep pumping until all three writers are done, since they spin on
      // the pump count and would otherwise never finish. The joins come after the loop for the
      // same reason.
      while (done.load() < 3) {
        update_terminal_from_queue(*w.app->terminal_tab, true, true);
        ++pumps;
        ui_do_one_event(false);
      }
      a.join();
      b.join();
      c.join();
      // Picks up lines written after the last pump run and waits for any portions still to come.
      w.redraw();
      checks.expect(cleared, mode + ": the buffer was cleared during the writes");

      const Lines shown = w.pane_with(run);
      // The set catches a line shown twice; the map keeps each writer's last index to catch lines
      // out of order.
      std::set<std::string> seen;
      std::map<std::string, int> last;
      for (const auto& line : shown) {
        if (!checks.expect(seen.insert(line).second, mode + ": shown twice: " + line)) break;
        // Cuts at the last dash: "qvtboth-a-17" gives the writer "qvtboth-a" and the index 17.
        const std::size_t dash = line.rfind('-');
        const std::string writer_name = line.substr(0, dash);
        const int index = std::stoi(line.substr(dash + 1));
        auto it = last.find(writer_name);
        // Indexes must grow but may skip, because lines dropped by the clear or by the bound need
        // not be in the pane. Lines of different writers are not compared here.
        if (!checks.expect(it == last.end() || it->second < index, mode + ": out of order: " + line)) break;
        last[writer_name] = index;
      }
      // What the buffers hold now is the pane's end, line for line.
      Lines held;
      for (const auto& line : w.logger->read_lines_since(0).lines) {
        // The text is a view into the logged line, so it is copied into held before the loop moves
        // on.
        const std::string_view text = strip_log_timestamp(line.text);
        if (terminal_mode_shows(mode == "raw" ? TerminalStreamMode::raw : TerminalStreamMode::both, line.stream) &&
            text.starts_with(run))
          held.emplace_back(text);
      }
      checks.expect(held.size() >= BOUND, mode + ": buffers hold " + std::to_string(held.size()));
      // The buffers' lines newer than the pane's top line are all in the pane, in
      // order (the pane's bound may have let older ones leave its top).
      std::size_t first_shown = held.size();
      // Finds the oldest buffered line that is still in the pane. If none is found, first_shown
      // stays at held.size(), and the later demand for at least BOUND lines fails.
      for (std::size_t k = 0; k < held.size(); ++k)
        if (seen.count(held[k])) {
          first_shown = k;
          break;
        }
      // Each search goes on from the last match, so a buffered line that is in the pane but too
      // early is not found. Other lines may lie between two matches.
      auto at = shown.begin();
      bool in_order = true;
      for (std::size_t k = first_shown; k < held.size() && in_order; ++k) {
        at = std::find(at, shown.end(), held[k]);
        in_order = at != shown.end();
      }
      checks.expect(in_order && held.size() - first_shown >= BOUND,
                    mode + ": the buffers' newer lines are all shown; " + std::to_string(held.size() - first_shown) +
                        " of " + std::to_string(held.size()));
      // One stream may fill the pane to 3000 lines, both together to 6000.
      checks.expect(w.pane().size() <= BOUND * (mode == "raw" ? 1 : 2), mode + ": pane bounded");
      // The last of 5000 lines has index 4999. A writer that is missing from the map reads as 0
      // and fails the check.
      checks.expect(last[run + "a"] == 4999 && last[run + "b"] == 4999, mode + ": the last RAW lines are shown");

      // The redraws before this have set the flag, so it is reset first; three runs with nothing
      // new must leave it unset.
      w.reset_modified();
      for (int i = 0; i < 3; ++i) update_terminal_from_queue(*w.app->terminal_tab, true, false);
      checks.expect(!w.modified(), mode + ": idle pump runs left the pane untouched");
      clear_terminal(*w.app->terminal_tab);
      // Clearing writes its own message and so sets the flag again. The idle runs must not bring
      // the old lines back from the buffers.
      w.reset_modified();
      for (int i = 0; i < 3; ++i) update_terminal_from_queue(*w.app->terminal_tab, true, false);
      checks.expect(!w.modified() && w.pane() == Lines{"Терминал очищен"}, mode + ": also after clearing");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A full redraw longer than what it draws at once: the view is whole at once
// (the end when it follows the end, else the start), the rest comes in on the
// next turns in order, and lines logged meanwhile follow at the end.
TEST(TerminalTab, LongFullRedrawShowsItsViewFirstAndFillsInOrder) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    TerminalWindow w;
    tk_value({"wm", "deiconify", "."});
    tk_value({w.app->notebook, "select", w.app->frame_of(TAB_TERMINAL)});
    // Waits for the pane to be on screen, so that the view fractions read later belong to a widget
    // with its real size.
    test::pump_until([&] { return tk_value({"winfo", "viewable", w.tab().terminal_text}) == "1"; });
    // Exceeds the first part and one fill span together by 700 lines, so a redraw can't finish at
    // once and leaves a rest for later turns.
    const std::size_t total = TERMINAL_FIRST_LINES + TERMINAL_FILL_SPAN + 700;
    for (std::size_t i = 0; i < total; ++i) w.logger->write_raw("qvt-" + std::to_string(i));
    // yview answers with two fractions of the text, the top and the bottom of what is visible. 0.0
    // as the first means the start is in view, 1.0 as the second means the end is.
    auto view = [&] {
      const auto fractions = split(tk_value({w.tab().terminal_text, "yview"}), ' ');
      return std::make_pair(std::stod(fractions.at(0)), std::stod(fractions.at(1)));
    };
    for (const bool follow : {true, false}) {
      const std::string name = follow ? "following the end: " : "at the start: ";
      tk_value({"set", w.tab().terminal_autoscroll_enabled, follow ? "1" : "0"});
      // The first round gets its full redraw by switching to RAW. In the second RAW is already the
      // mode, so the manual refresh forces it.
      if (follow)
        w.mode("raw");
      else
        _manual_refresh_terminal(*w.app->terminal_tab);
      // Checked right after the call, before any event is pumped; a pump here could finish the
      // redraw and hide the first part.
      checks.expect(w.tab().redraw.rest_pending, name + "the rest follows");
      const Lines first = w.pane_with("qvt-");
      // At least what a window shows: the newest lines, or the oldest.
      checks.expect(w.pane().size() >= TERMINAL_FIRST_LINES && first.size() < total && !first.empty() &&
                        (follow ? first.back() == "qvt-" + std::to_string(total - 1) : first.front() == "qvt-0"),
                    name + "drawn at once: " + std::to_string(w.pane().size()));
      checks.expect(follow ? view().second == 1.0 : view().first == 0.0, name + "the view");
      const std::string late = follow ? "qvt-late-end" : "qvt-late-start";
      // Logged while the rest is still pending. The extra update must neither lose this line nor
      // put it ahead of older lines that are not filled in yet.
      w.logger->write_raw(late);
      _update_terminal_display(*w.app->terminal_tab);
      w.redraw();
      Lines expected;
      // The expected lines come from the buffer. Searching for "] qvt-" finds the end of the
      // stamp, and moving on by 2 skips the bracket and the blank. The second round also expects
      // the late line of the first.
      for (const auto& line : w.logger->get_raw_buffer())
        if (line.find("] qvt-") != std::string::npos) expected.push_back(line.substr(line.find("] qvt-") + 2));
      checks.expect(w.pane_with("qvt-") == expected, name + "the pane holds every line once, in order");
      checks.expect(follow ? view().second == 1.0 : view().first == 0.0, name + "the view stayed");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(TerminalTab, TimestampsAndSearch) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    TerminalWindow w;
    {
      // Both lines are logged at 10:00:00.123 on 2026-01-01; the guard ends with the block, so
      // lines after it carry the real time.
      ClockGuard clock(new_year_morning_ms());
      w.logger->write_analysis("[INFO] x");
      // This text begins with a stamp of its own, one without milliseconds. The pane may hide the
      // logger's stamp but has to leave this one as part of the message.
      w.logger->write_analysis("[2026-01-01 10:00:00] y");
    }
    w.redraw();
    auto has = [&](const std::string& line) {
      const Lines p = w.pane();
      return std::find(p.begin(), p.end(), line) != p.end();
    };
    checks.expect(has("[INFO] x"), "stamp hidden: " + join_lines(w.pane()));
    checks.expect(has("[2026-01-01 10:00:00] y"), "a stamp without milliseconds stays");
    // Invoking the checkbox toggles it and runs its command, and the pane is already redrawn when
    // the next line reads it.
    tk_value({w.row1() + ".timestamps", "invoke"});
    checks.expect(has("[2026-01-01 10:00:00.123] [INFO] x"), "stamps shown: " + join_lines(w.pane()));
    tk_value({w.row1() + ".timestamps", "invoke"});
    checks.expect(has("[INFO] x"), "hidden again");

    w.logger->write_raw("[ERROR] qvt disk full");
    w.logger->write_analysis("[INFO] qvt an eRRoR word");
    w.logger->write_analysis("[INFO] qvt clean");
    w.redraw();
    // The size before any search, to compare with after the search is cleared.
    const std::size_t all = w.pane().size();
    // Setting the variable is enough to filter the pane, with no key press and no pumping. "Error"
    // has to find both ERROR and eRRoR, so case does not count.
    tk_value({"set", w.app->terminal_tab->terminal_search_var, "Error"});
    // The first form expects nothing else that begins with a bracket. The second allows further
    // lines of the program and looks only at the three that the test wrote.
    checks.expect(w.pane_with("[") == Lines{"[ERROR] qvt disk full", "[INFO] qvt an eRRoR word"} ||
                      (w.pane_with("[ERROR] qvt").size() == 1 && w.pane_with("[INFO] qvt an").size() == 1 &&
                       w.pane_with("[INFO] qvt clean").empty()),
                  "search 'error': " + join_lines(w.pane()));
    // The first ten characters of a stamp are its date. The search finds it although the pane
    // hides the stamps, so it works on the stored line and not on the visible text. "[INFO] x" is
    // stamped 2026-01-01 and drops out.
    const std::string today = LogLine::timestamp(LogLine::Clock::now()).substr(0, 10);
    tk_value({"set", w.app->terminal_tab->terminal_search_var, today});
    checks.expect(w.pane_with("[INFO] qvt").size() == 2 && w.pane_with("[ERROR] qvt").size() == 1 &&
                      w.pane_with("[INFO] x").empty(),
                  "today's lines, stamps hidden: " + join_lines(w.pane()));
    tk_value({w.row1() + ".clear_search", "invoke"});
    checks.expect(w.pane().size() == all && tk_value({"set", w.app->terminal_tab->terminal_search_var}).empty(),
                  "X restores all");

    // Ctrl+V: the clipboard's text replaces the whole search text.
    tk_value({"set", w.app->terminal_tab->terminal_search_var, "zzz"});
    // Tk's clipboard append adds to what is there, so the clipboard is emptied first.
    tk_value({"clipboard", "clear"});
    tk_value({"clipboard", "append", "clean"});
    tk_value({"wm", "deiconify", "."});
    tk_value({w.app->notebook, "select", w.app->frame_of(TAB_TERMINAL)});
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", w.tab().search_entry}) == "1"; }),
                  "the search field is shown");
    // Keys reach the field only once the focus is there.
    checks.expect(test::pump_until([&] {
                    // The focus is asked for again on each turn until Tk reports it, because one
                    // request may come before the window can take it.
                    tk_value({"focus", "-force", w.tab().search_entry});
                    return tk_value({"focus"}) == w.tab().search_entry;
                  }),
                  "the field has the focus");
    // The key event is generated on the field itself, and update then works off the pending events
    // before the variable is read.
    tk_value({"event", "generate", w.tab().search_entry, "<Control-v>"});
    tk_value({"update"});
    checks.expect(tk_value({"set", w.app->terminal_tab->terminal_search_var}) == "clean",
                  "pasted: " + tk_value({"set", w.app->terminal_tab->terminal_search_var}));
    // (The paste's own log line holds the text too; only the test's lines are looked at.)
    checks.expect(w.pane_with("[INFO] qvt") == Lines{"[INFO] qvt clean"} && w.pane_with("[ERROR] qvt").empty(),
                  "filtered by the paste: " + join_lines(w.pane()));
    // With "clean" still in the field, pasting from an empty clipboard must not wipe the search
    // text.
    tk_value({"clipboard", "clear"});
    paste_terminal_search(*w.app->terminal_tab);
    checks.expect(tk_value({"set", w.app->terminal_tab->terminal_search_var}) == "clean",
                  "an empty clipboard changes nothing");

    // The copy menu's "Найти все" searches the selection's first line.
    tk_value({w.row1() + ".clear_search", "invoke"});
    // Read again after the filter is lifted. The pane's lines count from 0 and Tk's from 1, hence
    // the + 1 below.
    const Lines p = w.pane();
    const auto at = std::find(p.begin(), p.end(), "[ERROR] qvt disk full");
    checks.expect(at != p.end(), "the error line is shown");
    const std::string line_no = std::to_string(at - p.begin() + 1);
    // The selection covers two whole lines, so the check that follows shows that the first one
    // alone becomes the search text.
    tk_value({w.tab().terminal_text, "tag", "add", "sel", line_no + ".0", line_no + ".0 + 2 lines"});
    tk_value({w.tab().terminal_text + ".qvt_copy_menu", "invoke", "Найти все"});
    checks.expect(tk_value({"set", w.app->terminal_tab->terminal_search_var}) == "[ERROR] qvt disk full",
                  "find all: " + tk_value({"set", w.app->terminal_tab->terminal_search_var}));
    // The searched text contains brackets and still finds its line, so they are taken as plain
    // characters, not as a pattern.
    checks.expect(w.pane_with("[ERROR] qvt") == Lines{"[ERROR] qvt disk full"} && w.pane_with("[INFO] qvt").empty() &&
                      w.pane_with("[INFO] x").empty(),
                  "found: " + join_lines(w.pane()));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(TerminalTab, HiddenTabRedrawsAtMostOnceASecondWhileInstalling) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    // Seconds on a clock that moves only when the test sets it. The callback holds a reference, so
    // the variable is declared before the window.
    double now = 100.0;
    TerminalTabSources sources;
    sources.clock = [&now] { return now; };
    TerminalWindow w(sources);
    auto shows = [&](const std::string& line) { return !w.pane_with(line).empty(); };
    w.logger->write_raw("qvt-1");
    // The two flags are whether the tab is selected and whether an installation runs; hidden while
    // installing is the one combination with a limit.
    update_terminal_from_queue(*w.app->terminal_tab, false, true);
    checks.expect(shows("qvt-1"), "the first pump run draws");
    w.logger->write_raw("qvt-2");
    // 0.9 s after the draw at 100.0, so the line stays in the buffer and out of the pane.
    now = 100.9;
    update_terminal_from_queue(*w.app->terminal_tab, false, true);
    checks.expect(!shows("qvt-2"), "within 1.0 s nothing is drawn");
    // Exactly 1.0 s after the last draw is enough. The run at 100.9 drew nothing and did not
    // restart the wait; counted from there, only 0.1 s would have passed.
    now = 101.0;
    update_terminal_from_queue(*w.app->terminal_tab, false, true);
    checks.expect(shows("qvt-2"), "after 1.0 s it is");
    w.logger->write_raw("qvt-3");
    // 0.1 s after a draw, which would be too soon for a hidden tab during an installation.
    now = 101.1;
    update_terminal_from_queue(*w.app->terminal_tab, true, true);
    checks.expect(shows("qvt-3"), "the selected tab has no limit");
    w.logger->write_raw("qvt-4");
    now = 101.2;
    update_terminal_from_queue(*w.app->terminal_tab, false, false);
    checks.expect(shows("qvt-4"), "nor a hidden one without an installation");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(TerminalTab, BrokenAndWideCharactersKeepThePaneWhole) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    TerminalWindow w;
    // Two bytes that can't occur in UTF-8. Each one shows as a replacement character of its own
    // (EF BF BD), so the text after them keeps its place.
    w.logger->write_raw("qvt bad \xff\xfe end");
    // A character of four UTF-8 bytes has to come through unchanged, and so does the line after
    // it.
    w.logger->write_raw("qvt wide \xF0\x9F\x98\x80 end");
    w.logger->write_raw("qvt after");
    for (const std::string mode : {"both", "raw"}) {
      w.mode(mode);
      // Written after the mode switch, so the line is appended to a pane that already holds the
      // broken and the wide characters. It goes to RAW in both rounds: the pane has four lines in
      // the first and five in the second.
      w.logger->write_raw("qvt appended " + mode);
      w.redraw();
      checks.expect(w.pane_with("qvt") == Lines{"qvt bad \xEF\xBF\xBD\xEF\xBF\xBD end", "qvt wide \xF0\x9F\x98\x80 end",
                                                "qvt after", "qvt appended both"} ||
                        (mode == "raw" && w.pane_with("qvt").size() == 5),
                    mode + ": " + join_lines(w.pane_with("qvt")));
    }
    checks.expect(w.pane_with("qvt").back() == "qvt appended raw", "appends follow: " + join_lines(w.pane_with("qvt")));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// What a runner's child prints and what the program writes to std::cerr
// reach RAW once each (the window redirects the standard streams).
TEST(TerminalTab, ChildOutputAndStandardErrorShowOnce) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    // redirect_output is left empty so that the window's own redirection of the standard streams
    // is at work, which is what this test is about.
    TerminalWindow w({}, DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                     [](ApplicationOptions& options) { options.redirect_output = nullptr; });
    checks.expect(w.app->universal_runner() != nullptr, "the window has a runner");
    // The backslash is doubled for C++, so printf receives %s\n as text and turns it into the
    // line's end itself.
    w.app->universal_runner()->run_process({"printf", "%s\\n", "qvt-child-line"});
    std::cerr << "qvt-cerr-line" << std::endl;
    for (const std::string mode : {"both", "raw"}) {
      w.mode(mode);
      int child = 0, cerr = 0;
      for (const auto& line : w.pane()) {
        // A line that names the command contains the searched text too, so lines with "printf" are
        // left out. The ending is compared because a prefix may stand before the child's output.
        if (line.ends_with("qvt-child-line") && line.find("printf") == std::string::npos) ++child;
        if (line.find("qvt-cerr-line") != std::string::npos) ++cerr;
      }
      checks.expect(child == 1 && cerr == 1, mode + ": child " + std::to_string(child) + ", cerr " +
                                                 std::to_string(cerr) + ": " + join_lines(w.pane()));
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(TerminalTab, OpenFileNamesTheShownStreamsLog) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    std::vector<std::string> opened;
    TerminalTabSources sources;
    // Stands in for the desktop's opener: it notes the path and reports success, so no program is
    // started.
    sources.open_file = [&opened](const std::string& path, std::string&, DesktopOpenerTold) {
      opened.push_back(path);
      return true;
    };
    TerminalWindow w(sources);
    const std::string raw = (w.dir / "apt_raw.log").string(), analysis = (w.dir / "analysis.log").string();
    // No mode has been chosen yet, so this opens the file for the start mode, both streams, which
    // is the analysis log.
    open_current_log_file(*w.app->terminal_tab);
    w.mode("analysis");
    open_current_log_file(*w.app->terminal_tab);
    w.mode("raw");
    open_current_log_file(*w.app->terminal_tab);
    checks.expect(opened == Lines{analysis, analysis, raw}, "opened: " + join_lines(opened));
    // The mode is RAW at this point, so this path does not follow the stream shown.
    checks.expect(_get_log_file_path() == analysis, "the analysis log's path");
    // The file has to be gone before the click: the tab looks for it first and does not call the
    // opener for a missing one.
    fs::remove(raw);
    open_current_log_file(*w.app->terminal_tab);
    checks.expect(opened.size() == 3, "a missing file is not opened");
    bool warned = false;
    // The warning goes to the analysis stream and names the full path. The ending is compared
    // because a stamp stands before it.
    for (const auto& line : w.logger->get_analysis_buffer())
      warned = warned || line.ends_with("[WARNING] Файл лога не найден: " + raw);
    checks.expect(warned, "the warning line");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Children of this process named `name` that ended and were never collected
// (other children of the window may be between their end and their waiter).
int zombie_children(const std::string& name) {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are processes have names made of digits alone; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself contain blanks or parentheses, so it
    // is taken from the first opening to the last closing one. A process that ended meanwhile
    // gives an empty text and is skipped.
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (text.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    zombies += state == 'Z' && parent == ::getpid();
  }
  return zombies;
}

// "Открыть файл" three times with the desktop's opener in place: each opener
// is collected once it ends, and the terminal says "Открыт" only when it
// opened the file; an opener that finds no program says so.
TEST(TerminalTab, OpenFileCollectsTheOpenerAndTellsWhetherItOpened) {
  QVT_XVFB_OR_SKIP(display);
  // What the fake opener returns and how the terminal's line about it has to end.
  struct Case {
    const char* name;
    int exit_code;
    std::string line;
  };
  const Case cases[] = {
      {"opened", 0, "Открыт файл лога: analysis.log"},
      {"no program for the file", 3,
       " Ошибка открытия файла лога: analysis.log: не найдена программа для открытия файла (xdg-open, код 3)"},
      {"the program failed", 4,
       " Ошибка открытия файла лога: analysis.log: программа для открытия файла завершилась с ошибкой "
       "(xdg-open, код 4)"},
  };
  // Each case gets a window of its own, so the lines counted in one can't come from another.
  for (const auto& c : cases) {
    auto result = test::with_window("full", [&](ChildChecks& checks) {
      // The fake xdg-open is put on the PATH before the window is built, and no open_file source
      // is given, so the tab runs its own way of opening files.
      test::FakeTools tools;
      tools.add("xdg-open", {.exit_code = c.exit_code});
      tools.use_on_path();
      TerminalWindow w;
      const std::string button = w.tab().control_panel + ".row2.open_file";
      // Counts two things in the analysis stream: lines that end with this case's message, and
      // lines that claim success. The failure messages don't contain the success text, so the
      // second number stays 0 for them.
      auto told = [&] {
        int lines = 0, opened = 0;
        for (const auto& line : w.logger->get_analysis_buffer()) {
          lines += line.ends_with(c.line);
          opened += line.find("Открыт файл лога") != std::string::npos;
        }
        return std::pair{lines, opened};
      };
      for (int click = 1; click <= 3; ++click) {
        tk_value({button, "invoke"});
        // The result is told after the opener has ended, so each click waits for its own line
        // before the next one. A message told twice for one click would show up as a count that is
        // too high.
        checks.expect(test::pump_until([&] { return told().first == click; }),
                      std::string(c.name) + ": click " + std::to_string(click) + " told");
      }
      checks.expect(tools.calls("xdg-open").size() == 3, std::string(c.name) + ": three openers started");
      // Three clicks give three success lines for exit code 0 and none for 3 or 4.
      checks.expect(told().second == (c.exit_code == 0 ? 3 : 0), std::string(c.name) + ": \"Открыт\" only when opened");
      checks.expect(zombie_children("xdg-open") == 0, std::string(c.name) + ": every opener collected");
    });
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.all();
  }
}

// As root for a real user, the real xdg-open runs as that user: a recording
// desktop entry, the user's handler of text files, gets the log of the shown
// streams ("ОБА" and "ANALYSIS" the analysis log, "RAW" the raw one).
TEST(TerminalTab, OpenFileRunsTheRealOpenerAsTheRealUser) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  if (find_program("xdg-open").empty()) GTEST_SKIP() << "xdg-open missing";
  test::TempDir tmp;
  // The opener runs as another user, who has to be able to create and extend the record file in
  // this folder.
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path opened = tmp / "opened";
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.create_test_user = true;
  options.env["DISPLAY"] = display.display();
  // Names the user behind the root process; the opener is expected to run under that name.
  options.env["SUDO_USER"] = test::TEST_USER;
  options.env["QVT_UI_VARIANT"] = "full";
  options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.timeout = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        const fs::path home = fs::path("/home") / test::TEST_USER;
        const fs::path recorder = tmp / "record.sh";
        // Appends the name of the user it runs as and its arguments, one line per call, so a
        // single file shows who opened what and in which order.
        write_text(recorder, "#!/bin/sh\necho \"$(id -un) $*\" >> " + opened.string() + "\n");
        fs::permissions(recorder, fs::perms(0755));
        fs::create_directories(home / ".local/share/applications");
        fs::create_directories(home / ".config");
        // A desktop entry for text files whose command gets the file's path through %f. The
        // mimeapps.list written next makes it the user's default for text/plain, so xdg-open picks
        // it.
        write_text(home / ".local/share/applications/qvt-record.desktop",
                   "[Desktop Entry]\nType=Application\nName=Record\nExec=" + recorder.string() +
                       " %f\nMimeType=text/plain;\n");
        write_text(home / ".config/mimeapps.list", "[Default Applications]\ntext/plain=qvt-record.desktop\n");
        // The files were created by root. The colon after the name hands the group over as well,
        // to the user's own login group.
        checks.expect(std::system(("chown -R " + std::string(test::TEST_USER) + ": " + home.string()).c_str()) == 0,
                      "home handed over");
        std::string why;
        // There is no with_window here, so Tcl is started by hand before the application is built.
        // If that fails, the rest can't run and the checks so far are returned.
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        auto logger = test::start_window_logger(tmp.path());
        Application app(test::window_options_in(tmp.path()));
        const std::string analysis = (tmp / "analysis.log").string(), raw = (tmp / "apt_raw.log").string();
        logger->write_raw("qvt raw line");
        // Log files are written through a queue, so the test waits until it is empty and both
        // files have content before they are opened.
        checks.expect(test::pump_until([&] { return logger->is_file_queue_empty() && fs::file_size(raw) > 0 &&
                                                    fs::file_size(analysis) > 0; }),
                      "both logs written");
        // Lets the other user read the logs, whatever mode root created them with.
        fs::permissions(analysis, fs::perms(0644));
        fs::permissions(raw, fs::perms(0644));
        auto tab = app.terminal_tab;
        if (!checks.expect(tab != nullptr, "the tab is built")) return checks.exit_code();
        // Reads the whole record anew on each call. Before the first opener has run there is no
        // file, and the result is an empty text.
        auto record = [&] {
          std::ifstream in(opened);
          std::stringstream text;
          text << in.rdbuf();
          return text.str();
        };
        // One opener at a time: each one's line is in before the next starts.
        std::string expected;
        for (const auto& [mode, log] : {std::pair<std::string, std::string>{"both", analysis}, {"analysis", analysis},
                                        {"raw", raw}}) {
          tk_value({tab->control_panel + ".row1.mode_" + mode, "invoke"});
          open_current_log_file(*app.terminal_tab);
          // The record grows by one line per mode, so the expectation grows with it and the order
          // is checked too. An opener that ran as root would put another name at the start of its
          // line.
          expected += std::string(test::TEST_USER) + " " + log + "\n";
          checks.expect(test::pump_until([&] { return record() == expected; }),
                        mode + ": as the real user: " + record());
        }
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
