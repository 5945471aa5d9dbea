/*
 * Drives the terminal tab's log replay through a real Tk window on a virtual display and compares
 * what a user would see (status, colours, buttons, progress) with the RAW lines, the analysis
 * lines and the parser's rows; one plain test covers the dialog's start folder. LineGate is passed
 * to the tab as its sleep function, so a test can hold the replay's thread in a line's delay while
 * it looks at the window. ReplayWindow builds the application around that gate and a scripted file
 * dialog. A test writes a log, chooses it, closes the gate if the pass must stand still, starts
 * the replay and pumps Tk events until the expected state shows. The gate is declared before the
 * window, which keeps a reference to it.
 */
#include "gui/tabs/terminal/log_replay_bar.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base/variants.h"
#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/terminal/tab.h"
#include "gui/tk/tk_bridge.h"
#include "interactive/log_replay_simulator.h"
#include "managers/system_update_parser.h"
#include "support/apt/apt_scenarios.h"
#include "support/window/app_window.h"
#include "support/window/layout_judge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// The temporary stream is closed at the end of the statement, so the whole text is on disk when
// this returns. An existing file is overwritten, and binary mode keeps the bytes as given, broken
// UTF-8 included.
void write_file_log_replay_bar(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The folders are added one by one over the same base: with neither present the base itself comes
// back, then Log, then LogLinux although Log still exists beside it.
TEST(LogReplayBar, DialogFolderPrefersLogLinuxThenLog) {
  test::TempDir dir;
  EXPECT_EQ(replay_dialog_folder(dir.path().string()), dir.path().string());
  fs::create_directories(dir / "Log");
  EXPECT_EQ(replay_dialog_folder(dir.path().string()), (dir / "Log").string());
  fs::create_directories(dir / "LogLinux");
  EXPECT_EQ(replay_dialog_folder(dir.path().string()), (dir / "LogLinux").string());
}

// Line delays wait until the test opens the gate (pause steps pass at once).
struct LineGate {
  // Guards open and waiting, which the replay's thread and the test's thread both touch.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;
  // Runs on the replay's thread in place of a real sleep. The length of the delay decides its
  // kind: 0.1 s or more counts as a pause step and costs 1 ms, anything shorter waits at the gate.
  // A line delay of 0.1 s or more would therefore slip past a closed gate.
  void sleep(double seconds) {
    if (seconds >= 0.1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    std::unique_lock lock(mutex);
    // Counted before the wait and under the lock, so once waiters() returns 1 the replay's thread
    // is inside this delay. With the gate open the count goes up and straight down again.
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  // Opening releases whoever waits now; closing affects the next delay, not a thread that has
  // already left the wait.
  void set(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    cv.notify_all();
  }
  int waiters() {
    std::lock_guard lock(mutex);
    return waiting;
  }
};

// One application window with its own folder and logger. The file dialog's callback captures this,
// so the object has to stay at one address; its unique_ptr member rules out copies.
struct ReplayWindow {
  test::TempDir dir;
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<Application> app;
  // What the scripted file dialog returns next: a path for a choice, nullopt for a cancel.
  std::optional<std::string> answer;
  std::vector<FileDialogRequest> asked;

  explicit ReplayWindow(LineGate& gate) {
    // The logger is started before the application is built, and start/Log is created so that the
    // dialog has a Log folder to prefer over start itself.
    logger = test::start_window_logger(dir.path());
    fs::create_directories(dir / "start/Log");
    TerminalTabSources sources;
    sources.start_dir = (dir / "start").string();
    sources.pick_file = [this](const FileDialogRequest& request) {
      asked.push_back(request);
      return answer;
    };
    sources.replay_sleep = [&gate](double seconds) { gate.sleep(seconds); };
    ApplicationOptions options = test::window_options_in(dir.path());
    // The sources are copied into the builder, because the constructor's local is gone by the time
    // later clicks use the callbacks.
    options.hooks.tab_builders[TAB_TERMINAL] = [sources](Application& a) { create_terminal_tab(a, sources); };
    app = std::make_unique<Application>(std::move(options));
    // Shown with the terminal tab selected: a scale calls its command only while mapped.
    tcl_call({"wm", "deiconify", "."});
    tcl_call({app->notebook, "select", app->frame_of(TAB_TERMINAL)});
    // Mapping takes several turns of the event loop, so the constructor returns once the
    // terminal's text widget is really on screen.
    test::pump_until([&] { return tk_value({"winfo", "viewable", tab().terminal_text}) == "1"; });
  }
  // The application goes first, while the global logger is still set, and the global pointer is
  // cleared after it. The other order would leave the closing window without the global logger.
  ~ReplayWindow() {
    app.reset();
    set_global_dual_logger(nullptr);
  }
  TerminalTab& tab() { return *app->terminal_tab; }
  // The answer is stored first because the dialog callback reads it while open_replay_dialog runs.
  void choose(const std::optional<std::string>& file) {
    answer = file;
    open_replay_dialog(*app->terminal_tab);
  }
  std::string status() { return tk_value({tab().replay_status_label, "cget", "-text"}); }
  std::string colour() { return tk_value({tab().replay_status_label, "cget", "-foreground"}); }
  // "Play Pause Stop" as n (normal) or d (disabled).
  std::string buttons() {
    std::string out;
    // Any state other than "disabled" gives n, so a button under the pointer ("active") still
    // reads as usable. Right after a load the result is "ndd": Play usable, Pause and Stop not.
    for (const auto& b : {tab().replay_play_button, tab().replay_pause_button, tab().replay_stop_button})
      out += tk_value({b, "cget", "-state"}) == "disabled" ? 'd' : 'n';
    return out;
  }
  std::size_t analysis_count(const std::string& text) {
    std::size_t n = 0;
    // Each comparison adds 0 or 1, so a line that holds the text twice still counts once.
    for (const auto& line : logger->get_analysis_buffer()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool analysis_has(const std::string& text) { return analysis_count(text) > 0; }
  SystemUpdateParser& parser() { return app->system_updater()->system_update_parser(); }
  // The parser has read every RAW line written so far.
  bool parser_caught_up() { return parser()._last_processed_buffer_index() == logger->raw_received_count(); }
  // The parser as a reset leaves it: no rows, no list begun, reading from the stream's first line.
  bool parser_at_start() {
    return parser().packages_table().empty() && !parser().parsing_table_started() &&
           parser()._last_processed_buffer_index() == 0;
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& row : parser().packages_table()) out.push_back(row.package_name);
    return out;
  }
  std::vector<std::string> raw() {
    std::vector<std::string> out;
    // Cuts the logger's stamp: "[2026-01-01 10:00:00.123] " is 23 characters of date and time, two
    // brackets and a blank, 26 in all. A line shorter than that would make substr throw.
    for (const auto& line : logger->get_raw_buffer()) out.push_back(line.substr(26));
    return out;
  }
};

// The checks run inside with_window and are collected in ChildChecks; a failed one reaches the
// test through the exit code, with its text in result.all().
TEST(LogReplayBarThreads, LoadPlayAndFinish) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    LineGate gate;
    ReplayWindow w(gate);
    checks.expect(tk_value({"winfo", "ismapped", w.tab().replay_controls_frame}) == "0", "the bar starts hidden");
    // A cancelled dialog must still have been asked for with the right folder and title, yet
    // create no simulator and leave the status alone.
    w.choose(std::nullopt);
    checks.expect(w.asked.size() == 1 && w.asked[0].initial_dir == (w.dir / "start/Log").string() &&
                      w.asked[0].title == "Выберите RAW лог для воспроизведения",
                  "the dialog offers Log: " + (w.asked.empty() ? "" : w.asked[0].initial_dir));
    checks.expect(!w.tab().replay_simulator && w.status() == "Готово к воспроизведению", "a cancel changes nothing");

    // Three lines for three cases: a stamp that is cut off, an empty line, and a bracket that
    // never closes and stays as text. All three count as loaded and as replayed (3/3), but the
    // empty one writes nothing, so RAW ends with two lines.
    write_file_log_replay_bar(w.dir / "f.log", "[2026-01-01 10:00:00.123] [INFO] text\n\n[abc\n");
    w.choose((w.dir / "f.log").string());
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "ismapped", w.tab().replay_controls_frame}) == "1"; }),
                  "the bar is shown");
    checks.expect(w.status() == "Загружено: f.log (3 строк)" && w.colour() == "green", "loaded: " + w.status());
    checks.expect(w.buttons() == "ndd", "loaded buttons: " + w.buttons());

    // This line must be gone afterwards: the exact comparison of RAW below fails unless starting
    // the replay empties the stream.
    w.logger->write_raw("before the replay");
    start_replay(*w.app->terminal_tab);
    // The gate is open from the start here, so the pass runs through. The bar is updated from the
    // Tk event loop, hence the pumping instead of a direct check.
    checks.expect(test::pump_until([&] { return w.status() == "Завершено"; }), "finished: " + w.status());
    checks.expect(w.colour() == "green" && w.buttons() == "ndd", "finished state: " + w.buttons());
    checks.expect(std::stod(tk_value({"set", w.tab().replay_progress_var})) == 100.0, "bar at 100");
    checks.expect(w.raw() == std::vector<std::string>{"[INFO] text", "[abc"}, "two new RAW lines");
    checks.expect(w.analysis_has("[REPLAY] Завершено: 3/3 строк"), "the end line");
    checks.expect(w.analysis_has("[REPLAY] Скорость: 1.0x"), "the speed line");

    // A file that is not UTF-8 leaves the bar as it was.
    write_file_log_replay_bar(w.dir / "bad.log", "\xff\xfe\n");
    w.choose((w.dir / "bad.log").string());
    checks.expect(w.analysis_has("[REPLAY_ERROR] Ошибка загрузки лога: ") &&
                      w.analysis_has("[REPLAY_ERROR] Не удалось загрузить файл или файл пустой"),
                  "the error lines");
    checks.expect(w.status() == "Завершено" && w.buttons() == "ndd", "the bar as it was: " + w.status());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The button table through pause, a pace change while paused, resume, stop;
// Play after the end and Play after Stop each starting over from line 1 with
// an emptied RAW and the parser back at its start; a load during a pass stops
// it first. The file is a list the parser makes rows of.
TEST(LogReplayBarThreads, ButtonStatesThroughPauseResumeStopAndReload) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    const std::string start = "Расчёт обновлений…";
    const std::string header = "Следующие пакеты будут обновлены:";
    const std::string names = "qvt-a qvt-b";
    const std::vector<std::string> first_line = {start};
    LineGate gate;
    ReplayWindow w(gate);
    write_file_log_replay_bar(w.dir / "f.log", start + "\n" + header + "\n  " + names + "\n");
    w.choose((w.dir / "f.log").string());
    gate.set(false);
    start_replay(*w.app->terminal_tab);
    // Looked at without pumping: Play sets the buttons, text and colour before it returns.
    checks.expect(w.buttons() == "dnn" && w.status().starts_with("Воспроизведение") && w.colour() == "blue",
                  "playing: " + w.buttons() + " " + w.status());
    checks.expect(test::pump_until([&] { return gate.waiters() == 1; }), "the first line is written");
    pause_replay(*w.app->terminal_tab);
    checks.expect(w.buttons() == "ndn" && w.status() == "Приостановлено" && w.colour() == "orange",
                  "paused: " + w.buttons() + " " + w.status());
    // Moving the scale's slider must reach the simulator even though the pass is paused, so its
    // speed is polled until the scale's command has run.
    tk_value({w.tab().replay_speed_scale, "set", "5.0"});
    checks.expect(test::pump_until([&] { return w.tab().replay_simulator->speed() == 5.0; }), "the scale sets the pace");
    checks.expect(tk_value({w.tab().replay_speed_value_label, "cget", "-text"}) == "5.0x", "the speed label");
    checks.expect(w.analysis_has("[REPLAY] Скорость изменена: 5.0x"), "the speed change is logged");
    gate.set(true);
    checks.expect(test::pump_until([&] { return w.status() == "Приостановлено (1 / 3 строк)"; }),
                  "the timer's paused text: " + w.status());
    start_replay(*w.app->terminal_tab);  // Play while paused resumes
    checks.expect(w.analysis_has("[REPLAY] Воспроизведение продолжено"), "resumed");
    checks.expect(test::pump_until([&] { return w.status() == "Завершено"; }), "finished: " + w.status());
    // Each line appears once, so the resumed pass did not begin again. The file's third line is
    // indented by two blanks, and RAW holds it without them.
    checks.expect(w.raw() == std::vector<std::string>{start, header, names}, "resumed where it stood");
    checks.expect(test::pump_until([&] { return w.rows() == std::vector<std::string>{"qvt-a", "qvt-b"}; }),
                  "the parser made the rows");

    // Play after the end. The reset runs inside Play, before any line of the
    // new pass, so the parser's state is looked at as Play returns; later the
    // parser has read the new pass's first line and nothing of the old pass.
    gate.set(false);
    start_replay(*w.app->terminal_tab);
    checks.expect(w.parser_at_start(), "Play after the end resets the parser");
    checks.expect(test::pump_until([&] { return gate.waiters() == 1 && w.parser_caught_up(); }), "restarted");
    checks.expect(w.raw() == first_line, "RAW emptied before the pass");
    checks.expect(w.parser().parsing_table_started() && w.rows().empty(), "the parser read line 1 only");

    // Stopped after its first line; a row comes from elsewhere meanwhile.
    stop_replay(*w.app->terminal_tab);
    checks.expect(w.buttons() == "ndd" && w.status() == "Остановлено" && w.colour() == "red",
                  "stopped: " + w.buttons() + " " + w.status());
    gate.set(true);
    checks.expect(test::pump_until([&] { return w.analysis_has("[REPLAY] Завершено: 1/3 строк"); }), "stop counted");
    checks.expect(w.status() == "Остановлено", "the timer left the stopped bar alone");
    // Gives the parser a row that the next Play has to clear; without it the check for an empty
    // table would pass even if nothing were reset.
    w.logger->write_raw("  qvt-left");
    checks.expect(test::pump_until([&] { return w.rows() == std::vector<std::string>{"qvt-left"}; }),
                  "the parser took the row written after the stop");

    // Play after Stop: from line 1 again, over an emptied RAW, the parser reset.
    gate.set(false);
    start_replay(*w.app->terminal_tab);
    checks.expect(w.parser_at_start(), "Play after Stop resets the parser");
    checks.expect(test::pump_until([&] { return gate.waiters() == 1 && w.parser_caught_up(); }), "playing again");
    checks.expect(w.buttons() == "dnn" && w.status().starts_with("Воспроизведение"), "playing: " + w.status());
    checks.expect(w.raw() == first_line, "restarted at line 1 over an emptied RAW");
    checks.expect(w.parser().parsing_table_started() && w.rows().empty(), "the parser read the new line 1 only");

    // Play after Stop while paused: the stopped pass, still waiting in its
    // pause as the new one begins, writes nothing into the new pass's stream.
    pause_replay(*w.app->terminal_tab);
    gate.set(true);
    checks.expect(test::pump_until([&] { return w.tab().replay_simulator->get_progress().current == 1; }),
                  "paused after line 1");
    // The stopped pass may still write and count the line it waited on
    // before the new one begins; either way each pass logs its end.
    const std::string end_line = "[REPLAY] Завершено: ";
    // Taken before Stop, while the paused pass has not logged its end. That pass and the new one
    // then add one line each, which makes ends + 2.
    const std::size_t ends = w.analysis_count(end_line);
    stop_replay(*w.app->terminal_tab);
    start_replay(*w.app->terminal_tab);
    checks.expect(test::pump_until([&] { return w.status() == "Завершено" && w.analysis_count(end_line) == ends + 2; }),
                  "both passes ended: " + w.status());
    checks.expect(w.raw() == std::vector<std::string>{start, header, names}, "only the new pass's lines");

    // A load during a pass stops it first.
    gate.set(false);
    start_replay(*w.app->terminal_tab);
    checks.expect(test::pump_until([&] { return gate.waiters() == 1; }), "playing once more");
    write_file_log_replay_bar(w.dir / "g.log", "x\ny\n");
    w.choose((w.dir / "g.log").string());
    // The load is complete when choose returns, although the old pass's thread is still held at
    // the gate.
    checks.expect(!w.tab().replay_simulator->is_playing() && w.buttons() == "ndd" &&
                      w.status() == "Загружено: g.log (2 строк)",
                  "loaded over the pass: " + w.buttons() + " " + w.status());
    gate.set(true);
    // The old pass reports 0/3 here, not the 1/3 seen after a plain Stop. The total is still that
    // of f.log; g.log has two lines.
    checks.expect(test::pump_until([&] { return w.analysis_has("[REPLAY] Завершено: 0/3 строк"); }), "old pass ended");
    // Also shows that loading a file leaves RAW alone: it is emptied by Play, not by the dialog.
    checks.expect(w.raw() == first_line, "the old pass wrote nothing more");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A recorded dist-upgrade replayed into RAW drives the window's parser as the
// live run did: the same rows in the update table, and all three bars full.
TEST(LogReplayBarThreads, RecordedUpgradeFillsTheUpdateTableAndTheBars) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [](ChildChecks& checks) {
    LineGate gate;
    ReplayWindow w(gate);
    const std::string recording = test::read_apt_recording("dist_upgrade.txt");
    write_file_log_replay_bar(w.dir / "apt_raw_20260101_100000.log", recording);
    std::vector<std::string> expected;
    {
      // A second parser, fed line by line without window or logger, supplies the expected rows.
      // Package and status are joined into one string, so the comparison covers both as well as
      // the order.
      SystemUpdateParser direct;
      std::istringstream in(recording);
      for (std::string line; std::getline(in, line);) direct.parse_line(line);
      for (const auto& row : direct.packages_table()) expected.push_back(row.package_name + " " + row.status);
    }
    // Keeps the comparison meaningful: with an empty recording, two empty tables would be equal.
    checks.expect(expected.size() >= 6, "the recording has its packages");
    w.choose((w.dir / "apt_raw_20260101_100000.log").string());
    start_replay(*w.app->terminal_tab);
    // The end of the replay does not mean the parser is done, so the rows, the table and the bars
    // are each polled afterwards.
    checks.expect(test::pump_until([&] { return w.status() == "Завершено"; }), "replayed: " + w.status());
    auto rows = [&] {
      std::vector<std::string> out;
      for (const auto& row : w.app->system_updater()->system_update_parser().packages_table())
        out.push_back(row.package_name + " " + row.status);
      return out;
    };
    checks.expect(test::pump_until([&] { return rows() == expected; }), "the parser's rows are the live run's");
    checks.expect(
        test::pump_until([&] { return w.app->packages_tab->_packages_table_order.size() == expected.size(); }),
        "the update table shows them: " + std::to_string(w.app->packages_tab->_packages_table_order.size()));
    // The leading "0" lets stod accept an empty answer: "" becomes 0 and "100.0" becomes "0100.0",
    // still 100. A bar without a widget name counts as not full.
    auto full = [&] {
      for (const auto* bar : {&w.app->os_update_tab->download_progress, &w.app->os_update_tab->unpack_progress,
                              &w.app->os_update_tab->config_progress})
        if (bar->empty() || std::stod("0" + tk_value({*bar, "cget", "-value"})) != 100.0) return false;
      return true;
    };
    checks.expect(test::pump_until(full),
                  "bars at 100/100/100: " + tk_value({w.app->os_update_tab->download_progress, "cget", "-value"}) +
                      " " + tk_value({w.app->os_update_tab->unpack_progress, "cget", "-value"}) + " " +
                      tk_value({w.app->os_update_tab->config_progress, "cget", "-value"}));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(LogReplayBar, NothingClippedAt1024x768) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  auto result = test::with_window("full", [](ChildChecks& checks) {
    LineGate gate;
    ReplayWindow w(gate);
    // The window is 740 high on a screen of 768, which leaves 28 pixels of the height outside it.
    tcl_call({"wm", "geometry", ".", "1024x740+0+0"});
    tcl_call({"wm", "deiconify", "."});
    tcl_call({w.app->notebook, "select", w.app->frame_of(TAB_TERMINAL)});
    write_file_log_replay_bar(w.dir / "f.log", "a\n");
    w.choose((w.dir / "f.log").string());
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", w.tab().replay_status_label}) == "1"; }),
                  "the bar is shown");
    checks.expect(test::pump_until([&] { return test::judge_layout(".").empty(); }), "layout settles");
    // Judged once more so that each remaining problem is reported under its own text; a settled
    // layout gives no turns of this loop.
    for (const auto& problem : test::judge_layout(".")) checks.expect(false, problem);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
