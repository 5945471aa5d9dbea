/*
 * Drives the main window from construction to shutdown and checks what a user or a worker thread
 * would notice on the way. Each test passes its body to with_window, which hands it a ChildChecks
 * to record failures in, and afterwards judges the exit code that comes back. Inside the body,
 * hooks and options are filled in first, because they are moved into the Application when it is
 * built. The tests then steer it through state shared by the whole process, namely the process
 * state, the cancel flag and the update summary slot, and read the results from recorded calls,
 * live Tk widgets and the log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/file_dialog.h"
#include "gui/tk/tk_bridge.h"
#include "core/download/downloader.h"
#include "core/process/process_runner.h"
#include "support/process/wait.h"
#include "support/window/app_window.h"
#include "support/files/log_capture.h"  // count_of
#include "support/peers/loopback_downloads.h"
#include "support/peers/smb_test_server.h"
#include "support/window/layout_judge.h"
#include "support/fakes/progress_fakes.h"
#include "support/peers/release_fixture.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"
#include "updater/update_summary_slot.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Works on its own copy, so a caller's vector keeps its order.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The timers armed at construction, by delay, condition and target: outside
// console mode the start-up table, in console mode only the show, the loss
// of the top-most flag, the pump and the system tab's timers.
TEST(ApplicationLifecycle, StartupTimelineArmsTheTableAndConsoleModeKeepsTheShow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  struct Case {
    const char* variant;
    bool console;
  };
  // The light variant also expects the packages step at 3000 ms and auto does not; the third case
  // is light again, so only console mode differs from the first.
  for (const Case c : {Case{"light", false}, Case{"auto", false}, Case{"light", true}}) {
    SCOPED_TRACE(std::string(c.variant) + (c.console ? " console" : ""));
    auto result = test::with_window(c.variant, [&](ChildChecks& checks) {
      test::start_window_logger(dir.path());
      // The scheduler runs on this hand-moved clock, so no real time passes. Clock readings are in
      // seconds while pending delays are in milliseconds: a 1500 ms timer is recorded at 1.5.
      test::ManualClock clock(0.0);
      auto timers = std::make_shared<test::FakeScheduler>(clock);
      std::vector<std::pair<double, std::string>> fired;
      // Builds a hook that notes its name and the clock reading. It holds references to fired and
      // clock, which are declared before the Application and therefore outlive it.
      auto record = [&](const char* what) {
        return [&fired, &clock, what](Application&) { fired.emplace_back(clock(), what); };
      };
      int resource_starts = 0;
      ApplicationOptions options = test::window_options_in(dir.path());
      // The defaults have to go in before the recorders below, since assigning the whole set later
      // would overwrite them.
      options.hooks = default_application_hooks();
      options.console_mode = c.console;
      options.timers = timers;
      options.hooks.welcome_check = record("welcome");
      options.hooks.update_wine_status = record("wine_status");
      options.hooks.check_updates_gui = record("update_check");
      options.hooks.load_available_packages = record("packages");
      options.hooks.auto_load_repositories = record("repos");
      options.hooks.start_background_resource_update = [&](Application&) { ++resource_starts; };
      // This start-up step has no hook of its own here, so the root query stands in as its marker.
      // A query at any other moment would add an entry to fired and break the comparison at the
      // end.
      options.is_root = [&] {
        fired.emplace_back(clock(), "smb_tools");
        return false;
      };
      // Without a window manager the top-most flag cannot be read back, so the
      // window's own `wm attributes` calls are recorded.
      std::string error;
      // Tk is started by hand because the trace below needs an interpreter before the
      // Application's constructor makes its first top-most call.
      checks.expect(tk_init(&error), "Tk: " + error);
      std::vector<std::pair<double, std::string>> topmost;
      // Tcl passes an execution trace the full command text first and the operation after it, so
      // args[0] is the whole line, such as "wm attributes . -topmost 1".
      const std::string tracer = tcl_register_callback([&](const std::vector<std::string>& args) {
        if (!args.empty() && args[0].find("-topmost") != std::string::npos) topmost.emplace_back(clock(), args[0]);
      });
      tcl_call({"trace", "add", "execution", "wm", "enter", tracer});
      Application app(std::move(options));
      // Checked before the clock moves, so the start must have come from the constructor itself
      // and not from a timer.
      checks.expect(resource_starts == 1, "the system tab's timers started");
      checks.expect(topmost.size() == 1 && topmost[0].second == "wm attributes . -topmost 1", "top-most at first");
      checks.expect(tk_value({"winfo", "ismapped", "."}) == "0", "hidden at first");

      // The pump's own timers are what console mode keeps beside the show and the top-most loss.
      std::vector<int> delays = sorted(timers->pending_delays());
      // Has to agree with the variant in the case table; it decides both the 3000 ms timer here
      // and the "packages" entry expected below.
      const bool packages = std::string(c.variant) == "light";
      std::vector<int> startup = {1500, 2000, 2500, 3500};
      if (packages) startup.push_back(3000);
      // Each delay found is erased once, so equal delays are counted separately. Outside console
      // mode 2000 is looked up here and again in the next loop, which takes two pending timers of
      // 2000 ms; a single one would fail the second lookup.
      if (!c.console) {
        for (int d : startup) {
          auto it = std::find(delays.begin(), delays.end(), d);
          checks.expect(it != delays.end(), "armed: " + std::to_string(d));
          if (it != delays.end()) delays.erase(it);
        }
      }
      // These two are due in both modes: 0 for showing the window and 2000 for dropping the
      // top-most flag.
      for (int d : {0, 2000}) {
        auto it = std::find(delays.begin(), delays.end(), d);
        checks.expect(it != delays.end(), "armed: " + std::to_string(d));
        if (it != delays.end()) delays.erase(it);
      }
      checks.expect(app.tab_update_manager->has_task("terminal"), "the pump is registered");
      checks.expect(app.tab_update_manager->has_task("apt_progress"), "the apt output parser's task is registered");
      // Besides the pump, the parser's task and the packages tab's table task,
      // which wait 5000 ms while idle.
      for (int d : delays)
        checks.expect(d == 0 || d == 200 || d == 2000 || d == 5000,
                      "only the pump's, the parser's and the update table's timers remain: " + std::to_string(d));

      // Moving to time zero releases the timers with no delay. The mapping itself is then reported
      // by Tk, so real events must be pumped until it shows.
      timers->advance_to(0.0);
      checks.expect(test::pump_until([] { return tk_value({"winfo", "ismapped", "."}) == "1"; }),
                    "shown on the loop's first turn");
      // 4.0 s lies past the last start-up delay of 3.5 s, so the whole table has had its turn.
      timers->advance_to(4.0);
      checks.expect(topmost.size() == 2 && std::abs(topmost[1].first - 2.0) < 1e-6 &&
                        topmost[1].second == "wm attributes . -topmost 0",
                    "top-most lost at 2000 ms");
      std::vector<std::pair<double, std::string>> expected;
      if (!c.console) {
        // 1.6 has no counterpart among the delays at construction: a pending 1600 would have
        // failed the leftover check above, so this timer is armed later. The list must stay in
        // time order, because it is compared position by position.
        expected = {{1.5, "welcome"}, {1.6, "repos"}, {2.0, "wine_status"}, {2.5, "update_check"}};
        if (packages) expected.emplace_back(3.0, "packages");
        expected.emplace_back(3.5, "smb_tools");
      }
      // Gathered only for the failure message, to show which target ran when.
      std::string seen;
      for (const auto& [t, what] : fired) seen += std::to_string(t) + " " + what + "; ";
      // The sizes are compared first, which keeps expected[i] within range in the loop; in console
      // mode both lists must be empty.
      bool same = fired.size() == expected.size();
      for (std::size_t i = 0; same && i < fired.size(); ++i)
        same = std::abs(fired[i].first - expected[i].first) < 1e-6 && fired[i].second == expected[i].second;
      checks.expect(same, "targets in order: " + seen);
    });
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

// On real Tk: mapped and focused after the show, no longer top-most after
// 2000 ms; grown from its minimum, the notebook asks for the window's height
// less 250 px and the bottom panel stays wholly inside the window.
TEST(ApplicationLifecycle, ShowFocusTopmostAndTabHeightOnRealTk) {
  // The screen must hold the largest size tried below, 1200x950.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1280x1024x24");
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    ApplicationOptions options = test::window_options_in(dir.path());
    std::string error;
    checks.expect(tk_init(&error), "Tk: " + error);
    std::vector<std::string> topmost;
    const std::string tracer = tcl_register_callback([&](const std::vector<std::string>& args) {
      if (!args.empty() && args[0].find("-topmost") != std::string::npos) topmost.push_back(args[0]);
    });
    tcl_call({"trace", "add", "execution", "wm", "enter", tracer});
    Application app(std::move(options));
    checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "mapped");
    checks.expect(test::pump_until([] { return tk_value({"focus"}) != ""; }), "focused: " + tk_value({"focus"}));
    // Two recorded calls are awaited: the one that sets the flag and the one that clears it.
    checks.expect(test::pump_until([&] { return topmost.size() == 2; }), "top-most lost");
    checks.expect(topmost.back() == "wm attributes . -topmost 0", topmost.back());
    for (const char* size : {"1000x600+0+0", "1100x800+0+0", "1200x950+0+0"}) {
      tcl_call({"wm", "geometry", ".", size});
      // Takes the text after the 'x' and lets stoi stop at the first '+': "1000x600+0+0" gives
      // "600+0+0" and then 600, so the notebook should ask for 350. The other two sizes give 550
      // and 700.
      const int height = std::stoi(std::string(size).substr(std::string(size).find('x') + 1));
      // Window height and notebook request are awaited together, because the resize takes effect
      // through Tk events and the notebook follows the window.
      checks.expect(test::pump_until([&] {
                      return tk_value({"winfo", "height", "."}) == std::to_string(height) &&
                             tk_value({app.notebook, "cget", "-height"}) == std::to_string(height - 250);
                    }),
                    std::string(size) + ": notebook asks " + tk_value({app.notebook, "cget", "-height"}));
      // Both rectangles are in screen coordinates, so the panel's top and bottom edges can be
      // compared directly with the window's.
      const auto window = test::screen_rect(".");
      const auto panel = test::screen_rect(app.panel.frame);
      checks.expect(panel.y >= window.y && panel.y + panel.height <= window.y + window.height,
                    std::string(size) + ": panel inside the window");
      // Every problem the layout judge reports becomes a failed check of its own, labelled with
      // the window size.
      for (const auto& problem : test::judge_layout(".")) checks.expect(false, std::string(size) + ": " + problem);
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Hand-off from the background update check over recording dialogs.
TEST(ApplicationLifecycle, UpdateHandOffOffersOncePerRun) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    std::vector<std::string> dialogs;
    int choices = 0;
    ApplicationOptions options = test::window_options_in(dir.path());
    // Returns an empty choice, as if the user had cancelled. The case with two sources then shows
    // that the best source is offered all the same.
    options.hooks.show_source_selection_dialog = [&](Application&, const std::string& parent,
                                                     const std::vector<UpdateSourceInfo>& sources) {
      ++choices;
      checks.expect(parent == "." && sources.size() == 2, "choice over the main window");
      return std::optional<UpdateSourceInfo>();
    };
    // Parent, source and version are joined into one string, so a case can state its whole
    // expected dialog as ". http-main 2.0".
    options.hooks.show_update_dialog = [&](Application&, const std::string& parent, std::shared_ptr<SelfUpdater>,
                                           const std::string& version, const UpdateSourceInfo& source) {
      dialogs.push_back(parent + " " + source.id + " " + version);
    };
    Application app(std::move(options));
    test::TestReleaseTrust trust;
    auto updater = std::make_shared<SelfUpdater>("1.0");
    // The version is optional so that one case can build a source without any.
    auto source = [](const char* id, std::optional<std::string> version) {
      UpdateSourceInfo info;
      info.id = id;
      info.version = std::move(version);
      return info;
    };
    // The complete summary that leads to an offer. Its two sources bring up the choice, and its
    // best source is the second in the list, so taking simply the first would yield smb-office 1.9
    // and fail.
    UpdateSummary offered;
    offered.has_update = true;
    offered.updater = updater;
    offered.best_source = source("http-main", "2.0");
    offered.update_sources = {source("smb-office", "1.9"), source("http-main", "2.0")};

    struct Case {
      const char* name;
      std::optional<UpdateSummary> summary;
      bool already_offered;
      std::vector<std::string> dialogs;
      int choices;
    };
    // The variants start as copies of the complete summary and change only the fields their case
    // is about, so a missing dialog can be traced to that change.
    UpdateSummary no_update = offered;
    no_update.has_update = false;
    no_update.reason = "network_unavailable";
    UpdateSummary no_updater = offered;
    no_updater.updater = nullptr;
    UpdateSummary no_best = offered;
    no_best.best_source.reset();
    no_best.update_sources = {};
    // With no source list there is nothing to choose from, and the best source has no version, so
    // the dialog must show current_version, 1.5.
    UpdateSummary version_from_summary = offered;
    version_from_summary.best_source = source("ftp", std::nullopt);
    version_from_summary.update_sources = {};
    version_from_summary.current_version = "1.5";
    const Case cases[] = {
        {"no summary", std::nullopt, false, {}, 0},
        {"no update", no_update, false, {}, 0},
        {"no updater", no_updater, false, {}, 0},
        {"already offered", offered, true, {}, 0},
        {"no source at all", no_best, false, {}, 0},
        {"two sources, choice cancelled: the best one", offered, false, {". http-main 2.0"}, 1},
        {"no version on the source: the summary's", version_from_summary, false, {". ftp 1.5"}, 0},
    };
    // All cases share one Application, so the recorders and the shown flag are set anew each time;
    // a flag left over from an earlier offer would silence the cases after it.
    for (const auto& c : cases) {
      dialogs.clear();
      choices = 0;
      app._update_notification_shown = c.already_offered;
      set_update_summary(c.summary);
      app.on_update_check_finished();
      checks.expect(dialogs == c.dialogs && choices == c.choices, c.name);
    }
    // Offered once per run: the second hand-off shows nothing.
    app._update_notification_shown = false;
    dialogs.clear();
    set_update_summary(offered);
    app.on_update_check_finished();
    app.on_update_check_finished();
    checks.expect(dialogs.size() == 1 && app._update_notification_shown, "offered once");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The toolkit's message box as it stands: title, text and button captions.
struct LifecycleBoxSeen {
  std::string title, text, yes, no;
};

// Answers the next message box with `button` ("yes" or "no") once it is up,
// calling `while_open` first; runs from Tk timers while the box waits.
void answer_lifecycle_box(const std::string& button, std::vector<LifecycleBoxSeen>& seen, std::function<void()> while_open = {}) {
  std::function<void()> poll;
  poll = [button, &seen, while_open, poll_ref = &poll] {
    const std::string box = ".__tk__messagebox";
    // The box may exist before it is on screen, so both conditions must hold; otherwise the check
    // is tried again 20 ms later.
    if (tk_value({"winfo", "exists", box}) != "1" || tk_value({"winfo", "ismapped", box}) != "1") {
      ui_after(20, *poll_ref);
      return;
    }
    // The texts are read before the button is pressed, because the press closes the box and its
    // widgets go with it.
    seen.push_back({tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"}),
                    tk_value({box + ".yes", "cget", "-text"}), tk_value({box + ".no", "cget", "-text"})});
    if (while_open) while_open();
    // The button name is the last part of the widget path, so "yes" invokes .__tk__messagebox.yes.
    tcl_call({box + "." + button, "invoke"});
  };
  // The poller lives as long as the box is answered; kept by the caller's frame.
  static std::function<void()> keep;
  keep = poll;
  ui_after(20, keep);
}

// Compared as a whole with the box's text, so line breaks and punctuation count too.
const std::string ASK =
    "В данный момент выполняется процесс.\n\nПроцесс установки еще не завершен.\n\nПрервать процесс и закрыть программу?";

// Closing while idle runs the save callbacks in order (a failing one logged)
// and asks nothing; while reinstalling it asks, No keeps the window and the
// next close asks again, a close while the box is open is ignored, Yes sets
// the cancel flag, says why it waits and destroys the window.
TEST(ApplicationLifecycle, ClosingIdleAndWithConfirmation) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto idle = test::with_window("light", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    std::vector<std::string> order;
    // The throwing callback sits in the middle: "c" in the recorded order proves that the failure
    // did not stop the ones after it.
    app._on_close_save_callbacks = {[&] { order.push_back("a"); },
                                    [&] {
                                      order.push_back("b");
                                      throw std::runtime_error("диск полон");
                                    },
                                    [&] { order.push_back("c"); }};
    set_process_state(ProcessState::idle);
    app._on_closing();
    checks.expect(order == std::vector<std::string>({"a", "b", "c"}), "callbacks in order");
    checks.expect(tk_value({"winfo", "exists", ".__tk__messagebox"}) != "1", "no question");
    checks.expect(!app.window_exists(), "window destroyed");
    bool logged = false;
    // The line searched for ends with the exception's own text, so the log must carry the reason
    // and not just the fact of a failure.
    for (const auto& line : logger->get_analysis_buffer())
      logged |= line.find("Ошибка колбэка сохранения при закрытии: диск полон") != std::string::npos;
    checks.expect(logged, "the failing callback logged");
  });
  EXPECT_EQ(idle.exit_code, 0) << idle.all();

  auto asked = test::with_window("light", [&](ChildChecks& checks) {
    ::setenv("LANG", "C", 1);
    ::setenv("LC_ALL", "C", 1);
    auto logger = test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "shown");
    set_process_state(ProcessState::reinstalling);
    // Starts from a cleared flag, so a set flag later can only come from answering Yes.
    set_cancel_operation(false);
    std::vector<LifecycleBoxSeen> seen;
    int saves = 0;
    app._on_close_save_callbacks = {[&] { ++saves; }};
    // The answer has to be arranged before _on_closing() is called, since that call does not
    // return while the box is open. The inner call runs before No is pressed and so meets the open
    // box.
    answer_lifecycle_box("no", seen, [&] { app._on_closing(); /* a second close while the box is open */ });
    app._on_closing();
    checks.expect(seen.size() == 1, "one box for two close requests");
    checks.expect(app.window_exists() && !get_cancel_operation(), "No keeps the window, no cancel");
    if (!seen.empty()) {
      checks.expect(seen[0].title == "Активный процесс", "title " + seen[0].title);
      checks.expect(seen[0].text == ASK, "text " + seen[0].text);
      checks.expect(seen[0].yes == "Да" && seen[0].no == "Нет", "buttons " + seen[0].yes + "/" + seen[0].no);
    }
    answer_lifecycle_box("yes", seen);
    app._on_closing();
    checks.expect(seen.size() == 2, "asked again");
    // Two answered closes give one save each. A count of 3 would mean that the ignored request
    // made while the box was open had saved as well.
    checks.expect(saves == 2, "saved on every close");
    checks.expect(get_cancel_operation(), "cancel flag set");
    checks.expect(!app.window_exists(), "window destroyed");
    bool waited = false;
    for (const auto& line : logger->get_analysis_buffer())
      waited |= line.find("[CLOSE] Ожидаем завершения потоков установки...") != std::string::npos;
    checks.expect(waited, "the wait is logged");
    set_process_state(ProcessState::idle);
  });
  EXPECT_EQ(asked.exit_code, 0) << asked.all();
}

// Yes while a worker runs a child through the window's runner and another
// waits for a file dialog: run() returns, the child is
// ended, the dialog wait ends as a cancel, the shutdown line is in the file
// and the writer has stopped; a second run() returns at once, and a worker's
// dialog request fails at once.
TEST(ApplicationThreads, CloseDuringOperationEndsRunAndShutsLoggingDown) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    reset_file_dialogs_for_tests();
    Application app(test::window_options_in(dir.path()));
    set_process_state(ProcessState::reinstalling);
    set_cancel_operation(false);

    // The flags are atomic because the threads share them. The plain results beside them are
    // written before the flag is set and read after a join or after the flag is seen.
    std::atomic<bool> runner_done{false};
    int run_result = 0;
    std::thread runner_worker([&] {
      RunOptions options;
      // Both the child and its time limit last 600 s, so an early return of run_process can only
      // be the work of the close.
      options.timeout = 600;
      run_result = app.universal_runner()->run_process({"sleep", "600"}, options);
      runner_done = true;
    });
    std::atomic<bool> dialog_done{false};
    bool dialog_cancelled = false;
    // An empty answer and an exception both count as a cancel; what matters is that the waiting
    // worker is released.
    std::thread dialog_worker([&] {
      try {
        FileDialogRequest request;
        request.title = "Выберите файл";
        dialog_cancelled = !ask_open_file(request).has_value();
      } catch (const std::exception&) {
        dialog_cancelled = true;
      }
      dialog_done = true;
    });
    // The file dialog holds the Tk thread in its own loop, so the close is
    // asked from a timer once the dialog and the child are up.
    std::vector<LifecycleBoxSeen> seen;
    // Declared before it is assigned so that the lambda can arm itself again by name. It lives in
    // this frame, which outlasts run().
    std::function<void()> close_when_busy;
    close_when_busy = [&] {
      // Waits for the dialog's widget and for a registered child; closing earlier would miss one
      // of the two operations the test is about.
      if (tk_value({"winfo", "exists", ".__tk_filedialog"}) != "1" ||
          app.universal_runner()->get_running_processes().empty()) {
        ui_after(20, close_when_busy);
        return;
      }
      // Arranged first, because _on_closing() waits for the answer.
      answer_lifecycle_box("yes", seen);
      app._on_closing();
    };
    ui_after(20, close_when_busy);
    app.run();
    checks.expect(seen.size() == 1, "asked once");
    runner_worker.join();
    checks.expect(runner_done && run_result == -1, "the runner's child was ended: " + std::to_string(run_result));
    checks.expect(test::wait_until([&] { return dialog_done.load(); }), "the dialog wait ended");
    checks.expect(dialog_cancelled, "as a cancel");
    dialog_worker.join();
    checks.expect(!logger->is_file_logging_running(), "the writer has stopped");
    // Read only after the writer has stopped, so no line can still be on its way to the file.
    const std::string file = test::TempDir::read(dir.path() / "analysis.log");
    checks.expect(file.find("[INFO] Программа завершена") != std::string::npos, "shutdown line in the file");

    const auto start = std::chrono::steady_clock::now();
    app.run();
    checks.expect(std::chrono::steady_clock::now() - start < std::chrono::seconds(1), "second run returns at once");

    std::string error;
    // Asked from a fresh thread after the window is gone. If nothing were thrown, error would stay
    // empty and the prefix check would fail; only the prefix is compared, and the reason after it
    // is left open.
    std::thread late([&] {
      try {
        app.run_on_ui_thread_result([] { return 1; });
      } catch (const UiUnavailableError& e) {
        error = e.what();
      }
    });
    late.join();
    checks.expect(error.starts_with("UI root недоступен для показа диалога: "), "late dialog request: " + error);
    set_process_state(ProcessState::idle);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A worker's download meets smbd refusing the stored login while the window
// has no login dialog: the prompt fails at once with its reason, the
// passes without interaction follow, and nothing hangs.
TEST(ApplicationThreads, SmbPromptWithoutLoginDialogFallsBackAtOnce) {
  QVT_XVFB_OR_SKIP(display);
  test::SmbTestServer server;
  if (!server.ok()) GTEST_SKIP() << "smbd test server unavailable: " << server.error();
  // The folder and name match the source's path "dist" and the requested file_name, so the file is
  // there and the refusal comes from the login, not from a missing file.
  server.put(server.user_dir() / "dist/f.tgz", "user share file");
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    test::LoopbackDownloads net(dir.path());
    net.globals = Json::array({Json{{"id", "smb_main"},
                                    {"name", "SMB user"},
                                    {"type", "smb"},
                                    {"priority", 1},
                                    {"params", {{"server", "127.0.0.1"}, {"share", "user"}, {"path", "dist"}}}}});
    set_cancel_operation(false);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.show_smb_auth_dialog = nullptr;  // a window without the login dialog
    Application app(std::move(options));
    reset_smb_auth_dialog_declined();
    std::atomic<bool> done{false};
    // Starts as true, so the later check passes only if the download itself reported failure.
    bool ok = true;
    std::string log;
    std::thread worker([&] {
      // On Linux a thread can be in a network namespace of its own, so the scope is opened in the
      // worker that connects, not in the Tk thread.
      test::SmbTestServer::NetnsScope in_ns(server);
      UniversalDownloader downloader(net.settings());
      ok = download_component_with_smb_gui(downloader, Json{{"file_name", "f.tgz"}}, "tovrix", dir.path() / "out/f.tgz",
                                           nullptr, std::nullopt, net.hooks())
               .ok;
      done = true;
    });
    // Tk must be pumped while the worker runs, because the login prompt goes through the UI
    // thread; joining first could leave both threads waiting for each other.
    checks.expect(test::pump_until([&] { return done.load(); }), "the download ended");
    worker.join();
    // Joined into one string so that single messages can be both searched for and counted.
    for (const auto& line : logger->get_analysis_buffer()) log += line + "\n";
    checks.expect(!ok, "refused");
    checks.expect(log.find("[WARNING] Не удалось открыть SMB-диалог через UI-поток: диалог входа SMB недоступен в этой "
                           "сборке") != std::string::npos,
                  "the prompt's failure: " + log);
    // Exactly two attempts: fewer would mean the fallback was skipped, more that the refused login
    // kept being retried.
    checks.expect(test::count_of(log, "[INFO] Попытка скачивания") == 2, "two passes: " + log);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
