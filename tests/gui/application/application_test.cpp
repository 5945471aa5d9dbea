/*
 * Starts the real main window in child processes on a test X display and reads the result back
 * through Tcl, the log files and hooks. Each body starts the logger first and then builds the
 * Application from options that point into a temporary folder, so start-up messages are caught and
 * two starts can share settings. Workers hand their results to the Tk thread, so checks either
 * pump events until the expected value appears or, in one test, advance a scheduler with a
 * hand-driven clock. Variables changed in a child stay there; ChildChecks and the exit code carry
 * the verdict to the test.
 */
#include "gui/application/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/base/identity.h"
#include "core/config/settings_store.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/task_marker.h"
#include "core/process/process_runner.h"
#include "core/progress/progress_manager.h"
#include "gui/gui_log.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/size_manager.h"
#include "handlers/component_handler.h"
#include "managers/component_status_manager.h"
#include "support/apt/apt_scenarios.h"
#include "support/window/layout_judge.h"
#include "support/fakes/progress_fakes.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/apt/upgrade_table.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Round brackets are needed: with braces, 65 would be taken as a character and the string would be
// "A=". The length is that of the default banner.
const std::string RULE(65, '=');

// A file that cannot be opened gives an empty string, so a later search fails as an ordinary check
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process-wide log of a child, writing its files into `dir`.
std::shared_ptr<DualStreamLogger> start_logger(const fs::path& dir) {
  auto logger = std::make_shared<DualStreamLogger>(DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                                                   (dir / "apt_raw.log").string(), (dir / "analysis.log").string());
  // File logging is on before the logger becomes global, so the first line sent through the global
  // logger can already reach the files.
  logger->start_file_logging();
  set_global_dual_logger(logger);
  return logger;
}

// A window over a temporary start folder; the standard streams stay as they are.
ApplicationOptions options_in(const fs::path& dir) {
  // Everything the window reads or writes on disk follows from the folder, so two starts with the
  // same folder see the same settings file.
  ApplicationOptions options;
  options.settings_file = (dir / SETTINGS_FILE_NAME).string();
  options.kelmora_dir = (dir / "Kelmora").string();
  options.resource_dir = dir / "resources";
  // The redirect step is replaced by nothing, which keeps the child's check output where the
  // parent collects it.
  options.redirect_output = [] {};
  options.repo_paths = repo_paths_under((dir / "apt-root").string(), false);
  return options;
}

// Runs `body` in a forked child whose Tcl is up (Tk is the window's to start),
// with QVT_UI_VARIANT set to `variant`.
test::SubprocessResult with_window_child(const std::string& variant, const std::function<void(ChildChecks&)>& body) {
  // The environment changes only inside the child, so variants tested one after another do not
  // affect each other or the test process.
  return test::run_tk_child(
      [&](ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", variant.c_str(), 1);
        set_toolkit_loaded(true);
        body(checks);
        // Runs after the body has returned and its Application is destroyed, so the window does
        // not lose the manager while it is alive.
        set_global_progress_manager(nullptr);
      },
      false);
}

// A window becomes viewable only through events, so asking once after construction would be too
// early; this keeps pumping until it is.
bool shown(const Application& app) {
  return test::pump_until([&] { return tk_value({"winfo", "viewable", app.root}) == "1"; });
}

// What one variant is expected to show. The captions include the padding spaces, as they are
// compared exactly.
struct VariantCase {
  const char* variant;
  const char* build_time;
  std::vector<std::string> captions;
  // Ends the title and brings its own leading space, so an empty suffix leaves no trailing blank.
  const char* suffix;
};

// Tabs in variant order with their padded captions and index fields, empty
// pages for the tabs of other systems, the title and welcome lines with and
// without a build time, and the bottom panel's captions and first values.
TEST(ApplicationWindow, VariantsBuildTheirNotebookTitleWelcomeAndPanel) {
  QVT_XVFB_OR_SKIP(display);
  const VariantCase cases[] = {
      {"light", "2026-03-04 05:06",
       {" Установка Программ ", " Обновление ОС ", " Пакеты ", " Репозитории ", " Терминал ", " О системе "},
       " [Min]"},
      {"auto", "", {" Установка Программ ", " Обновление ОС ", " О системе "}, " [Auto]"},
      {"full", "",
       {" Установка Программ ", " Обновление ОС ", " Мониторинг ", " Пакеты ", " Репозитории ", " Файловая система ",
        " Терминал ", " О системе "},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    test::TempDir dir;
    // Each variant gets its own child, because the variant setting and the Tcl interpreter are
    // shared by a whole process.
    auto result = with_window_child(c.variant, [&](ChildChecks& checks) {
      auto logger = start_logger(dir.path());
      ApplicationOptions options = options_in(dir.path());
      options.app_build_time = c.build_time;
      Application app(std::move(options));
      // The leading space belongs to the optional part. With the light case the title ends in "
      // (2026-03-04 05:06) [Min]", while without a build time neither brackets nor a double space
      // remain.
      const std::string time_part = std::string(c.build_time).empty() ? "" : std::string(" (") + c.build_time + ")";
      const std::string title = std::string(APP_NAME) + " " + APP_VERSION + time_part + c.suffix;
      checks.expect(tk_value({"wm", "title", "."}) == title, "title: " + tk_value({"wm", "title", "."}));
      checks.expect(get_gui_instance() == &app, "published as the GUI instance");

      std::vector<std::string> captions;
      // For a notebook, the index "end" is the number of tabs, one past the last valid index.
      for (int i = 0; i < std::stoi(tk_value({app.notebook, "index", "end"})); ++i)
        captions.push_back(tk_value({app.notebook, "tab", std::to_string(i), "-text"}));
      checks.expect(captions == c.captions, "captions in variant order");
      // The index fields must agree with the configured order, since other code can select a tab
      // by its number.
      for (std::size_t i = 0; i < app._ui_config.tabs.size(); ++i) {
        const std::string& key = app._ui_config.tabs[i];
        checks.expect(app.tab_index_of(key) == static_cast<int>(i), key + ": index field");
      }
      for (const char* other : {TAB_PROCESSES, TAB_FILESYSTEM}) {
        // An empty frame path means that this variant has no such tab, so there is no page to
        // examine.
        if (app.frame_of(other).empty()) continue;
        checks.expect(tk_value({"winfo", "children", app.frame_of(other)}).empty(), std::string(other) + ": empty page");
      }
      if (std::string(c.variant) == "auto") {
        // An absent tab must show up as absent in both lookups: no frame path and no index.
        for (const char* absent : {TAB_PACKAGES, TAB_REPOS, TAB_TERMINAL})
          checks.expect(app.frame_of(absent).empty() && !app.tab_index_of(absent), std::string(absent) + " absent");
        checks.expect(app.wine_tab_index() == 0 && app.main_tab_index() == 1 && app.system_info_tab_index() == 2,
                      "auto: indices 0, 1, 2");
        // The pump runs without a tab, at its active period.
        checks.expect(app.tab_update_manager->_get_update_interval("terminal") == 200, "auto pump at 200 ms");
      } else {
        checks.expect(app.tab_update_manager->_get_update_interval("terminal") == 2000, "pump at 2000 ms, tab hidden");
      }

      const std::string welcome = RULE + "\nДобро пожаловать в " + APP_NAME + " " + APP_VERSION + time_part + "!\n" + RULE + "\n";
      // Tk text widgets keep one extra newline at the end. Reading up to end-1c drops that one and
      // leaves the newline that belongs to the message.
      checks.expect(tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}) == welcome,
                    "welcome lines: " + tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}));

      checks.expect(tk_value({app.panel.frame, "cget", "-text"}) == "Прогресс установки", "panel caption");
      std::vector<std::string> row;
      const std::string info = app.panel.frame + ".info";
      // Tk lists children in stacking order, which is creation order for widgets that were not
      // raised or lowered, so the row can be compared as a sequence.
      std::istringstream children(tk_value({"winfo", "children", info}));
      for (std::string child; children >> child;) {
        // Not each kind of widget has a -text option. A failed query is skipped, so separators and
        // the like would not disturb the row.
        TclResult text = tcl_call({child, "cget", "-text"});
        if (text.ok) row.push_back(text.value);
      }
      const std::vector<std::string> expected_row = {"Время:", "0 сек", "Диск:", "0 MB", "CPU:", "0%",
                                                     "Сеть:",  "0.0 MB/s", "Этап:", "Ожидание..."};
      checks.expect(row == expected_row, "panel row and first values");
      checks.expect(tk_value({app.panel.wine_progress, "cget", "-value"}) == "0", "bar at 0");

      if (std::string(c.variant) == "full")
        checks.expect(test::pump_until([&] { return app.tab_update_manager->has_task("wine_processes"); }),
                      "wine_processes registered after construction");
      checks.expect(shown(app), "window shown by its timer");
    });
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

// At 1024x768 with the window at its minimum 1000x600, no tab caption or
// panel text is clipped and the bottom panel lies wholly on screen; the next
// start puts the window back where the operator left it.
TEST(ApplicationWindow, LayoutAtMinimumSizeAndGeometryRestored) {
  // The size is fixed because the panel check below is written against 1024 by 768.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  // The first child leaves its settings in the shared folder and the second one, a new process,
  // can know the position only from there.
  auto first = with_window_child("full", [&](ChildChecks& checks) {
    start_logger(dir.path());
    Application app(options_in(dir.path()));
    checks.expect(shown(app), "shown");
    checks.expect(tk_value({"wm", "minsize", "."}) == "1000 600", "minimum " + tk_value({"wm", "minsize", "."}));
    tcl_call({"wm", "geometry", ".", "1000x600+10+20"});
    // A geometry request takes effect only once events have been handled, so both dimensions are
    // polled before the layout is judged.
    checks.expect(test::pump_until([] { return tk_value({"winfo", "width", "."}) == "1000" && tk_value({"winfo", "height", "."}) == "600"; }),
                  "resized to the minimum");
    // The Programs tab fits its button captions a moment after a resize.
    test::pump_until([] { return test::judge_layout(".").empty(); });
    // The wait above only gives the layout time to settle and its result is not used. Here each
    // remaining problem becomes a failed check with its own text.
    for (const auto& problem : test::judge_layout(".")) checks.expect(false, problem);
    // Taken in screen coordinates, so the window's offset of 10, 20 counts too. With the bottom
    // limit at 768, a panel 90 high must start at y 678 or above.
    const auto panel = test::screen_rect(app.panel.frame);
    checks.expect(panel.y + panel.height <= 768 && panel.x >= 0 && panel.x + panel.width <= 1024,
                  "panel on screen at y " + std::to_string(panel.y) + " h " + std::to_string(panel.height));
    std::string error;
    checks.expect(test::ScreenShot::take(display.display(), "main_window_1000x600", &error).has_value(), error);
    // The move is saved after its debounce.
    checks.expect(test::pump_until([&] {
                    // The file is read anew on each round, because the save happens some time
                    // after the move.
                    return json_text(json_object(json_object(read_settings_file((dir.path() / SETTINGS_FILE_NAME).string()).content,
                                                             "windows"),
                                                 "main_window"),
                                     "geometry", "") == "1000x600+10+20";
                  }),
                  "geometry saved");
  });
  // A fatal check: without a saved geometry the second start would have nothing to restore and its
  // failure would mislead.
  ASSERT_EQ(first.exit_code, 0) << first.all();
  auto second = with_window_child("full", [&](ChildChecks& checks) {
    start_logger(dir.path());
    Application app(options_in(dir.path()));
    checks.expect(shown(app), "shown");
    // Read as soon as the window is visible, with no wait for the value, so the position has to be
    // restored by the time it is shown.
    checks.expect(tk_value({"wm", "geometry", "."}) == "1000x600+10+20", "restored: " + tk_value({"wm", "geometry", "."}));
  });
  EXPECT_EQ(second.exit_code, 0) << second.all();
}

// The self-updater reaches the window through its interface: a worker sets
// the stage label through the Tk thread, the restart posts its close with a
// delay, and the close takes dialogs and the main window down; nothing can be
// posted afterwards.
TEST(ApplicationWindow, SelfUpdaterSeesStageLabelDelayedPostsAndClose) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = with_window_child("full", [&](ChildChecks& checks) {
    start_logger(dir.path());
    Application app(options_in(dir.path()));
    checks.expect(shown(app), "shown");
    SelfUpdateWindow* window = self_update_window();
    checks.expect(window == &app, "the application is the self-updater's window");
    // The calls below go through this pointer, so the body stops here if it is null or belongs to
    // something else.
    if (window != &app) return;
    checks.expect(window->has_stage_label(), "stage label present");

    std::thread worker([window] {
      // The label is set inside the posted function, not by the worker itself, so the widget is
      // touched on the Tk thread only.
      window->post_to_tk([window] { window->set_stage_label("Проверка обновлений...", "blue"); }, 0);
    });
    // Joined before any event is pumped. This works because posting does not wait for the posted
    // function; otherwise both threads would block each other.
    worker.join();
    checks.expect(test::pump_until([&] { return tk_value({app.panel.wine_stage_label, "cget", "-text"}) ==
                                                 "Проверка обновлений..."; }),
                  "stage text set from a worker");
    // Needs no wait of its own, since text and colour are set by the same call and the text has
    // been seen.
    checks.expect(tk_value({app.panel.wine_stage_label, "cget", "-foreground"}) == "blue", "stage colour");

    const std::string dialog = tk_value({"toplevel", ".update_dialog"});
    // The mark is a Tcl variable, not a widget, so it can still be read after the windows are
    // gone.
    tcl_call({"bind", dialog, "<Destroy>", "set ::dialog_gone 1"});
    bool closed = false;
    // A steady clock does not jump when the system time is adjusted, and starting before the post
    // means the measured delay cannot come out too short.
    const auto posted_at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    checks.expect(window->post_to_tk([&] {
                    waited = std::chrono::steady_clock::now() - posted_at;
                    window->close_root_window();
                    // Set last, so once the flag is seen, the close has returned and its effects
                    // can be checked. The captured locals stay valid because the body pumps until
                    // then.
                    closed = true;
                  }, 100),
                  "delayed post accepted");
    checks.expect(test::pump_until([&] { return closed; }), "the delayed close ran");
    checks.expect(waited >= std::chrono::milliseconds(100), "not before its delay");
    checks.expect(tk_value({"set", "::dialog_gone"}) == "1", "dialog destroyed");
    // Compared with "1" rather than "0", because Tk's commands may answer with an error once the
    // main window is destroyed; that counts as gone.
    checks.expect(tk_value({"winfo", "exists", "."}) != "1", "main window destroyed");
    checks.expect(!app.window_exists() && !window->has_stage_label(), "window gone for its readers");
    checks.expect(get_gui_instance() == nullptr, "no GUI instance after the close");
    // Both ways of posting are tried, at once and with a delay, and each must report the refusal
    // through its return value.
    checks.expect(!window->post_to_tk([] {}, 0) && !window->post_to_tk([] {}, 50), "nothing posts after the close");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Task bars and window lists name a window by the class the X server holds
// for it (WM_CLASS): the main window and Tk's message boxes carry the
// program's name, not Tk's defaults "Tk" and "Dialog".
TEST(ApplicationWindow, WindowsCarryTheProgramsClass) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = with_window_child("light", [&](ChildChecks& checks) {
    start_logger(dir.path());
    Application app(options_in(dir.path()));
    checks.expect(shown(app), "shown");
    // xprop prints class strings in double quotes. Searching with the quotes demands the whole
    // string and not a longer one that contains the name.
    const std::string quoted = std::string("\"") + APP_NAME + "\"";
    checks.expect(tk_value({"winfo", "class", "."}) == APP_NAME, "main window class: " + tk_value({"winfo", "class", "."}));
    // The class hint sits on the wrapper Tk puts around each top-level window.
    tcl_call({"proc", "::wm_class_of", "w",
              "if {[catch {exec xwininfo -tree -id [winfo id $w]} tree]} { return \"xwininfo: $tree\" }\n"
              "if {![regexp {Parent window id: (0x[0-9a-f]+)} $tree -> wrapper]} { return \"no wrapper: $tree\" }\n"
              "catch {exec xprop -id $wrapper WM_CLASS} hint\n"
              "return $hint"});
    // The procedure returns a failure of the X tools as text, so the reason appears in the message
    // of the failed check.
    const std::string main_class = tk_value({"::wm_class_of", "."});
    checks.expect(main_class.find(quoted) != std::string::npos, "main window WM_CLASS: " + main_class);

    // The box is modal: once it is shown, read its class and press its button.
    tcl_call({"proc", "::read_box", "",
              "set w .__tk__messagebox\n"
              "if {![winfo exists $w] || ![winfo viewable $w]} { after 20 ::read_box; return }\n"
              "set ::box_class [winfo class $w]\n"
              "set ::box_wm [::wm_class_of $w]\n"
              "catch {set ::box_font [$w.msg cget -font]}\n"
              "$w.ok invoke"});
    // Must be scheduled before the box opens, because the next call returns only when the box has
    // been answered. The box runs the event loop meanwhile, so the timer fires and repeats every
    // 20 ms until the box is visible.
    tcl_call({"after", "20", "::read_box"});
    tcl_call({"tk_messageBox", "-parent", ".", "-type", "ok", "-title", "Проверка", "-message", "Класс окна"});
    // By now ::read_box has pressed the button, so the global variables it filled are ready to be
    // read.
    checks.expect(tk_value({"set", "::box_class"}) == APP_NAME, "message box class: " + tk_value({"set", "::box_class"}));
    checks.expect(tk_value({"set", "::box_wm"}).find(quoted) != std::string::npos,
                  "message box WM_CLASS: " + tk_value({"set", "::box_wm"}));
    // The font is read under catch, as an error at that point would leave the box open and the
    // test waiting. A failed read shows up here as a mismatch.
    checks.expect(tk_value({"set", "::box_font"}) == "TkCaptionFont", "Tk's look of the box kept: " + tk_value({"set", "::box_font"}));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Without a display nothing is built and the six lines reach the analysis
// log file at once; a failing tab builder destroys the window and leaves its
// message and trace lines in the file.
TEST(ApplicationFailures, NoDisplayAndFailingTabBuilder) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto no_display = with_window_child("full", [&](ChildChecks& checks) {
    // The logger starts while DISPLAY is still set, and the variable is emptied only in this
    // child, so the second child still has its display.
    auto logger = start_logger(dir.path());
    ::setenv("DISPLAY", "", 1);
    std::string error;
    try {
      Application app(options_in(dir.path()));
    } catch (const ApplicationError& e) {
      error = e.what();
    }
    // Checks the start of the message, up to and including its first line break; the line count
    // below covers its length.
    checks.expect(error.starts_with("X11 дисплей недоступен (переменная DISPLAY не установлена).\n"), "error: " + error);
    // Five line breaks separate six lines, as the message does not end with one.
    checks.expect(std::count(error.begin(), error.end(), '\n') == 5, "six lines");
    checks.expect(!tk_loaded(), "no window");
    checks.expect(get_gui_instance() == nullptr, "nothing published");
    // Read while the logger is still running, with no stop or flush in between, so the lines must
    // have been written at once.
    const std::string file = read_file(dir.path() / "analysis.log");
    // The file carries each text line of the message with its own prefix.
    std::istringstream lines(error);
    // The message is split the same way the log splits it: a line "abc" is looked for as "[ERROR]
    // abc". Blank lines carry nothing to search for and are passed over.
    for (std::string line; std::getline(lines, line);)
      if (!line.empty())
        checks.expect(file.find("[ERROR] " + line + "\n") != std::string::npos, "in the file: " + line + "\n" + file);
  });
  EXPECT_EQ(no_display.exit_code, 0) << no_display.all();

  // A new folder, so that error lines left by the first child cannot satisfy the searches of the
  // second.
  test::TempDir dir2;
  auto failing = with_window_child("light", [&](ChildChecks& checks) {
    auto logger = start_logger(dir2.path());
    ApplicationOptions options = options_in(dir2.path());
    // Replaces just one builder, so the failure comes from the middle of building the tabs, when
    // the window already exists.
    options.hooks.tab_builders[TAB_WINE] = [](Application&) { throw std::runtime_error("сбой вкладки"); };
    std::string error;
    try {
      // No finished object comes out of a constructor that throws, so the destroyed window and the
      // withdrawn instance checked below cannot be left to the end of this scope.
      Application app(std::move(options));
    } catch (const ApplicationError& e) {
      error = e.what();
    }
    checks.expect(error == "Ошибка при создании виджетов GUI: сбой вкладки", "error: " + error);
    checks.expect(tk_value({"winfo", "exists", "."}) != "1", "window destroyed");
    checks.expect(get_gui_instance() == nullptr, "instance withdrawn");
    const std::string file = read_file(dir2.path() / "analysis.log");
    // The last line names the tab by its key, which tells a reader of the log which builder
    // failed.
    for (const char* line : {"[ERROR] Ошибка при создании виджетов GUI: сбой вкладки\n", "[ERROR] Traceback:\n",
                             "[ERROR]   вкладка 'wine'\n"})
      checks.expect(file.find(line) != std::string::npos, std::string("file holds ") + line + file);
  });
  EXPECT_EQ(failing.exit_code, 0) << failing.all();
}

// Status messages from eight workers: a row refresh on the Tk thread for
// "UPDATE_COMPONENT:" (everything after the first colon), a "[COMPONENT]"
// line otherwise, and one pump pass 1000 ms after each. The handlers keep the
// constructor's runner after the GUI run mode swaps universal_runner.
TEST(ApplicationThreads, StatusMessagesFromWorkersAndHandlersKeepTheirRunner) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = with_window_child("light", [&](ChildChecks& checks) {
    auto logger = start_logger(dir.path());
    // Time stands still unless the test advances it, so delays of a second are checked exactly and
    // cost no waiting. The clock is declared before the scheduler that uses it.
    test::ManualClock clock(0.0);
    auto timers = std::make_shared<test::FakeScheduler>(clock);
    // Filled and read without a lock, because the refresh hook runs on the Tk thread, which the
    // hook itself checks.
    std::vector<std::string> refreshed;
    int pump_passes = 0;
    ApplicationOptions options = options_in(dir.path());
    options.timers = timers;
    options.hooks.update_single_component_row = [&](Application&, const std::string& id) {
      checks.expect(on_ui_thread(), "row refresh on the Tk thread");
      refreshed.push_back(id);
    };
    // Counts passes instead of doing their work; the test only asks how many there are.
    options.hooks.update_terminal_from_queue = [&](Application&, bool, bool) { ++pump_passes; };
    Application app(std::move(options));

    const std::vector<std::string> order = {"wine_packages", "wine_environment", "winetricks", "system_config",
                                            "application",   "desktop_shortcut", "apt_packages", "wine_application",
                                            "wine_config"};
    std::vector<std::string> keys;
    for (const auto& [key, handler] : app.component_handlers.entries()) keys.push_back(key);
    checks.expect(keys == order, "nine handlers in order");
    // Noted before the swap, as afterwards the window no longer gives out this runner.
    UniversalProcessRunner* own = app.universal_runner();
    app.set_universal_runner(&get_global_universal_runner());
    checks.expect(app.universal_runner() == &get_global_universal_runner(), "runner swapped");
    for (const auto& [key, handler] : app.component_handlers.entries())
      checks.expect(handler->universal_runner() == own, key + " keeps the constructor's runner");
    checks.expect(app.component_installer && app.component_installer->universal_runner == own,
                  "the installer keeps the constructor's runner");
    checks.expect(app.component_installer->component_handlers.entries() == app.component_handlers.entries(),
                  "the installer works over the same handlers");
    checks.expect(app.component_installer->status_manager == app.component_status_manager, "and the same status manager");
    // The instance is published under another type, so the cast asks whether the object also
    // serves as installer host. If it did not, the cast would give null and the check would fail.
    checks.expect(dynamic_cast<InstallerGuiHost*>(get_gui_instance()) == &app, "the window serves the installer");

    timers->advance_to(0.5);  // the show timer and the first pump scheduling settle
    // Start-up may have caused passes of its own, so later counts are taken relative to this
    // value.
    const int before = pump_passes;
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&app, w] {
        // Odd workers ask for a row and even ones send plain text. Worker 3 sends
        // "UPDATE_COMPONENT:a:b3", and cutting at the first colon leaves the id "a:b3", colon
        // included.
        app._component_status_callback(w % 2 ? "UPDATE_COMPONENT:a:b" + std::to_string(w) : "готово " + std::to_string(w));
      });
    for (auto& t : workers) t.join();
    // The queued refreshes run here, on this thread, after all workers have finished.
    timers->run_posted();
    // The eight threads finish in any order, so the ids are sorted before they are compared.
    std::sort(refreshed.begin(), refreshed.end());
    checks.expect(refreshed == std::vector<std::string>({"a:b1", "a:b3", "a:b5", "a:b7"}), "rows refreshed");
    int component_lines = 0;
    // The comparison adds 0 or 1 per line; workers 0, 2, 4 and 6 account for the four.
    for (const auto& line : logger->get_analysis_buffer()) component_lines += line.find("[COMPONENT] готово ") != std::string::npos;
    checks.expect(component_lines == 4, "four [COMPONENT] lines");
    // The messages were sent at 0.5, so their passes fall due at 1.5, just before this time. The
    // exact count of 8 also demands that no other pass runs in between.
    timers->advance_to(1.55);
    checks.expect(pump_passes - before == 8, "one pump pass per message: " + std::to_string(pump_passes - before));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Worker output reaches the real window: progress reports on the panel, 100
// GUI-log lines in order, a status that moves the stage line but not the bar,
// and data that would be Tcl syntax shown as it is. Banners and markers from
// the Tk thread, as one table.
TEST(ApplicationThreads, WorkerReportsLogLinesBannersAndMarkers) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // The file exists only if some text was run as a command, which makes its absence the proof
  // checked further down.
  const std::string canary = (dir.path() / "canary").string();
  auto result = with_window_child("light", [&](ChildChecks& checks) {
    start_logger(dir.path());
    Application app(options_in(dir.path()));
    // Both helpers read the widget afresh on each call, which lets them be used as conditions
    // while events are pumped.
    auto stage = [&] { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); };
    auto pane = [&] { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); };

    std::thread reporter([] {
      auto manager = get_global_progress_manager();
      manager->update_progress("start", "Установка", 0, 0);
      // Only this second report is waited for. Its text and its 42 percent replace those of the
      // first one.
      manager->update_progress("download", "Загрузка: file.tar.gz", 10, 42, "5 MB / 10 MB");
    });
    reporter.join();
    checks.expect(test::pump_until([&] { return stage().find("file.tar.gz") != std::string::npos; }), "stage: " + stage());
    checks.expect(test::pump_until([&] { return tk_value({app.panel.wine_progress, "cget", "-value"}) == "42"; }), "bar at 42");

    // Extra spaces surround the text, while the wait below looks for the trimmed words. The bar
    // has to stay at 42, as a status carries no percentage.
    std::thread status([&] { update_status(&app, "  Проверка зависимостей  ", "деталь"); });
    status.join();
    checks.expect(test::pump_until([&] { return stage().find("Проверка зависимостей") != std::string::npos; }),
                  "status moved the stage line: " + stage());
    checks.expect(tk_value({app.panel.wine_progress, "cget", "-value"}) == "42", "bar left where it was");

    // Run on the Tk thread before the worker starts, so the pane holds just the heading when the
    // first line arrives.
    prepare_gui_task_log(&app, "Лог", std::nullopt);
    std::thread lines([&] {
      for (int i = 0; i < 100; ++i) universal_print("строка " + std::to_string(i), {"analysis", "INFO", true});
      // Square brackets, a dollar sign and an open brace each mean something to Tcl, so a line
      // pasted into a script would run a command, read a variable or fail to parse.
      universal_print("[exec touch " + canary + "] $HOME {", {"analysis", "INFO", true});
    });
    lines.join();
    // Waits for the last line only. The lines come from one thread, so the comparison that follows
    // also shows whether any were lost or swapped.
    checks.expect(test::pump_until([&] { return pane().ends_with("$HOME {\n"); }), "lines arrived: " + pane());
    std::string expected = RULE + "\nЛог\n" + RULE + "\n";
    for (int i = 0; i < 100; ++i) expected += "строка " + std::to_string(i) + "\n";
    expected += "[exec touch " + canary + "] $HOME {\n";
    checks.expect(pane() == expected, "100 lines in order, the last shown literally");
    checks.expect(!fs::exists(canary), "no command ran");

    // The expected text leaves out the final newline, which the loop below adds for each case.
    struct BannerCase {
      const char* name;
      std::function<void()> print;
      std::string pane;
    };
    const std::string rule10(10, '=');
    // The cases share one pane and run one after another. Each begins with a call that clears it,
    // so nothing from the case before remains.
    const BannerCase cases[] = {
        {"empty title, prefix", [&] { prepare_gui_task_log(&app, "", std::string("SYSTEM")); },
         RULE + "\n[SYSTEM] Выполнение задачи\n" + RULE},
        {"width 0 is 65", [&] { prepare_gui_task_log(&app, "Обновление системы", std::nullopt, true, 0); },
         RULE + "\nОбновление системы\n" + RULE},
        {"own width, trimmed prefix", [&] { prepare_gui_task_log(&app, "T", std::string(" REPOS "), true, 10); },
         rule10 + "\n[REPOS] T\n" + rule10},
        {"no clearing keeps earlier lines",
         [&] {
           prepare_gui_task_log(&app, "A", std::nullopt, true, 10);
           // With clearing off, the second banner is added below the first, so both appear in the
           // expected text.
           prepare_gui_task_log(&app, "B", std::nullopt, false, 10);
         },
         rule10 + "\nA\n" + rule10 + "\n" + rule10 + "\nB\n" + rule10},
        {"marker trimmed and upper-cased",
         [&] {
           prepare_gui_task_log(&app, "M", std::nullopt, true, 10);
           print_task_marker("  start ", "  сборка  ");
           // An empty action falls back to STAGE, whereas "  start " in the line above is trimmed
           // and becomes START.
           print_task_marker("", "этап");
         },
         rule10 + "\nM\n" + rule10 + "\n[TASK][START] сборка\n[TASK][STAGE] этап"},
    };
    for (const auto& c : cases) {
      c.print();
      // No events are pumped between printing and reading, so banners and markers sent from the Tk
      // thread must appear in the pane at once.
      checks.expect(pane() == c.pane + "\n", std::string(c.name) + ": " + pane());
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// In the variant without a terminal tab the pump still drives the real apt
// output parser: while a worker writes the recorded dist-upgrade into RAW,
// the package table climbs to the full upgrade with no status message sent.
TEST(ApplicationThreads, AutoVariantPumpDrivesTheParser) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // Read in the parent before the child is forked, so the child starts with its own copy of the
  // lines.
  std::vector<std::string> lines;
  {
    std::istringstream in(test::read_apt_recording("dist_upgrade.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // With more than 30 lines the writer has at least three slices of 15, for instance 15, 15 and 1,
  // which gives the table room to climb in steps.
  ASSERT_GT(lines.size(), 30u);
  auto result = with_window_child("auto", [&](ChildChecks& checks) {
    auto logger = start_logger(dir.path());
    Application app(options_in(dir.path()));
    SystemUpdateParser& parser = app.system_updater()->system_update_parser();
    // The worker writes a slice, then waits until the pump has parsed it.
    std::mutex mutex;
    // Together with the mutex it guards parsed, which the Tk thread writes and the writer thread
    // reads.
    std::condition_variable parsed_cv;
    std::uint64_t parsed = 0;
    // Rows plus the stages they have passed: it climbs as the run goes on.
    std::vector<std::size_t> progress;
    // Each package counts 1, plus 1 for each flag set: a row that is downloaded and unpacked adds
    // 3. Called on the Tk thread only, so it needs no lock.
    auto progress_now = [&] {
      std::size_t n = parser.packages_table().size();
      for (const auto& row : parser.packages_table())
        n += row.flags.downloaded + row.flags.unpacked + row.flags.configured + row.flags.removed;
      return n;
    };
    // Declared as std::function so that the body can name itself and schedule the next round. It
    // refers to the locals above, which outlive the events pumped here.
    std::function<void()> watch = [&] {
      {
        // The lock has a block of its own, so it is released before the writer is woken and the
        // writer need not wait for it again.
        std::lock_guard lock(mutex);
        parsed = parser._last_processed_buffer_index();
      }
      parsed_cv.notify_all();
      // Equal readings are stored once, so the size counts real steps, and a step backwards would
      // stay visible to the sorting check.
      if (progress.empty() || progress.back() != progress_now()) progress.push_back(progress_now());
      ui_after(20, watch);
    };
    ui_after(20, watch);
    // Set by the writer and polled by the Tk thread outside the mutex, hence atomic.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // Lines may have been received before the recording starts, so the targets are counted from
      // here.
      const std::uint64_t start = logger->raw_received_count();
      for (std::size_t i = 0; i < lines.size(); i += 15) {
        for (std::size_t j = i; j < std::min(lines.size(), i + 15); ++j) logger->write_raw(lines[j]);
        // An absolute position in the received lines. Starting at 7 with 40 lines, the targets are
        // 22, 37 and 47, the last slice being shorter.
        const std::uint64_t target = start + std::min(lines.size(), i + 15);
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping and after each wake-up, so a slice parsed early
        // does not block. The time limit keeps a stalled parser from hanging the writer; the table
        // checks then show what is missing.
        parsed_cv.wait_for(lock, std::chrono::seconds(120), [&] { return parsed >= target; });
      }
      done = true;
    });
    // Events have to be pumped while the writer runs, since the parser's pump and the watch both
    // live in the event loop. Joining first would leave each slice waiting for its time limit.
    checks.expect(test::pump_until([&] { return done.load(); }), "writer finished");
    writer.join();
    // Each fault is reported separately, and an empty list means the upgrade was parsed to its
    // end.
    for (const auto& fault : test::upgrade_table_faults(parser)) checks.expect(false, fault);
    // A single jump from an empty table to the full one would give too few values, so this shows
    // that parsing happened while the output was arriving.
    checks.expect(progress.size() >= 4, "the table climbed in steps: " + std::to_string(progress.size()));
    checks.expect(std::is_sorted(progress.begin(), progress.end()), "never went back");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
