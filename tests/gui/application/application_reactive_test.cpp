/*
 * Puts a real application window through its process states and checks what each state does to the
 * buttons, the tree bindings and a column heading. Tab builders set up by window_options create
 * plain Tk widgets and store their paths in the tab structs, while hooks count or record what the
 * window calls into a Reached. Test bodies run in a child through in_window_child, and the exit
 * code brings the verdict back. A state is set either on a short-lived worker, after which
 * drain_posted must run the queued passes, or directly on the Tk thread. The hooks hold the
 * Reached by reference, so it has to be declared before the Application.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/config/settings_store.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tabs/system/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Stand-ins for the tabs' buttons: each button a colour of its own, so that
// the colour given back at idle can be told from the grey.
struct ButtonSpec {
  // Key of the tab whose builder creates the button. It is turned into a std::string before
  // comparing, since two const char* would compare addresses.
  const char* tab;
  // Serves as the last part of the widget path, as the caption, as the key in set_field and as the
  // name given to reactive_button_path, so all four must agree.
  const char* name;
  // Set as the background at creation and compared as text at idle, so the spelling counts, not
  // just the shade.
  const char* colour;
};
// Both the tab builders and the seven-state check walk this table. A new row also needs an entry
// in set_field, which throws for a name it does not know.
const ButtonSpec BUTTONS[] = {
    {TAB_MAIN, "sync_time_button", "#a0c0e0"},
    {TAB_MAIN, "cleanup_space_button", "#a0c0e1"},
    {TAB_MAIN, "start_button", "#a0c0e2"},
    {TAB_MAIN, "stop_button", "#a0c0e3"},
    {TAB_SYSTEM, "update_check_button", "#a0c0e4"},
    {TAB_WINE, "check_wine_button", "#a0c0e5"},
    {TAB_WINE, "install_wine_button", "#a0c0e6"},
    {TAB_WINE, "uninstall_wine_button", "#a0c0e7"},
    {TAB_WINE, "reinstall_wine_button", "#a0c0e8"},
    {TAB_WINE, "cancel_operation_button", "#a0c0e9"},
    {TAB_REPOS, "load_repos_button", "#a0c0ea"},
    {TAB_REPOS, "check_repos_button2", "#a0c0eb"},
    {TAB_REPOS, "auto_check_repos_button", "#a0c0ec"},
    {TAB_REPOS, "update_repos_button", "#a0c0ed"},
    {TAB_PACKAGES, "packages_install_selected_button", "#a0c0ee"},
    {TAB_PACKAGES, "packages_remove_selected_button", "#a0c0ef"},
    {TAB_PACKAGES, "packages_update_lists_button", "#a0c0f0"},
};

// These two buttons are enabled by rules of their own while the program is busy, and the test does
// not compare their colour.
bool is_special(const std::string& name) { return name == "cancel_operation_button" || name == "stop_button"; }

// What the Programs and repositories tabs give back at idle, as the pass reaches it.
struct Reached {
  // Grows over the whole run, so a check compares it with the value noted before the state change.
  int wine_button_updates = 0;
  // Raised by the command behind the "selected" heading of the Programs tree.
  int toggles = 0;
  std::vector<std::string> events;  // "<hook> <widget> <x> <y>"
};

// Stores a widget path in the tab field of the same name. The tab struct must already exist,
// because its pointer is dereferenced without a check; an unknown name throws, so a typing error
// in the table does not pass unnoticed.
void set_field(Application& app, const std::string& name, const std::string& path) {
  // Pointers to members let a text name choose a field. The maps belong to no particular window,
  // so they are built once and reused for each call.
  static const std::map<std::string, std::string OsUpdateTab::*> os_update_fields = {
      {"sync_time_button", &OsUpdateTab::sync_time_button},
      {"cleanup_space_button", &OsUpdateTab::cleanup_space_button},
      {"start_button", &OsUpdateTab::start_button},
      {"stop_button", &OsUpdateTab::stop_button},
  };
  static const std::map<std::string, std::string PackagesTab::*> packages_fields = {
      {"packages_install_selected_button", &PackagesTab::packages_install_selected_button},
      {"packages_remove_selected_button", &PackagesTab::packages_remove_selected_button},
      {"packages_update_lists_button", &PackagesTab::packages_update_lists_button},
  };
  static const std::map<std::string, std::string ReposTab::*> repos_fields = {
      {"load_repos_button", &ReposTab::load_repos_button},
      {"check_repos_button2", &ReposTab::check_repos_button2},
      {"auto_check_repos_button", &ReposTab::auto_check_repos_button},
      {"update_repos_button", &ReposTab::update_repos_button},
  };
  static const std::map<std::string, std::string WineTab::*> wine_fields = {
      {"check_wine_button", &WineTab::check_wine_button},
      {"install_wine_button", &WineTab::install_wine_button},
      {"uninstall_wine_button", &WineTab::uninstall_wine_button},
      {"reinstall_wine_button", &WineTab::reinstall_wine_button},
      {"cancel_operation_button", &WineTab::cancel_operation_button},
  };
  // The arrow binds tighter than the member-pointer operator, so field->second is read first and
  // then applied to the tab struct.
  if (auto field = os_update_fields.find(name); field != os_update_fields.end())
    (*app.os_update_tab).*field->second = path;
  else if (auto field = packages_fields.find(name); field != packages_fields.end())
    (*app.packages_tab).*field->second = path;
  else if (auto wine = wine_fields.find(name); wine != wine_fields.end())
    (*app.wine_tab).*(wine->second) = path;
  else if (auto field = repos_fields.find(name); field != repos_fields.end())
    (*app.repos_tab).*field->second = path;
  else if (name == "update_check_button")
    app.system_tab->update_check_button = path;
  else
    throw std::out_of_range("no button field " + name);
}

// A window whose tab builders put real buttons at the registered names (and
// the two trees) into their pages, with the pass's idle targets recorded.
ApplicationOptions window_options(const fs::path& dir, Reached& reached) {
  // Each path below lies under the test's own folder, so settings and repository files of the
  // machine are not used.
  ApplicationOptions options;
  options.settings_file = (dir / SETTINGS_FILE_NAME).string();
  options.kelmora_dir = (dir / "Kelmora").string();
  options.resource_dir = dir / "resources";
  // A callable that does nothing, so building the window leaves the standard streams alone.
  options.redirect_output = [] {};
  options.repo_paths = repo_paths_under((dir / "apt-root").string(), false);
  // Copied before the loop replaces this entry. Looked up later, the entry would be the wrapper
  // itself, which would then call itself without end.
  auto main_builder = options.hooks.tab_builders[TAB_MAIN];
  for (const char* tab : {TAB_MAIN, TAB_WINE, TAB_REPOS, TAB_PACKAGES, TAB_SYSTEM}) {
    // The tab key and the original builder are captured by value, because the wrapper runs after
    // this function has returned.
    options.hooks.tab_builders[tab] = [tab, main_builder](Application& app) {
      // The original builder goes first, since set_field afterwards writes through os_update_tab
      // and replaces the button paths stored there.
      if (std::string(tab) == TAB_MAIN) main_builder(app);
      if (std::string(tab) == TAB_WINE) app.wine_tab = std::make_shared<WineTab>(app);
      // The tabs that own their buttons get an unbuilt struct to hold them.
      if (std::string(tab) == TAB_REPOS) app.repos_tab = std::make_shared<ReposTab>(app, *app.options().repo_paths);
      // An empty set of sources is enough, as the tests only need the struct to hold the button's
      // path.
      if (std::string(tab) == TAB_SYSTEM) app.system_tab = std::make_shared<SystemTab>(app, SystemTabSources{});
      const std::string frame = app.frame_of(tab);
      for (const auto& b : BUTTONS) {
        // One wrapper body serves five tabs, so each run picks just the rows of its own tab.
        if (std::string(b.tab) != tab) continue;
        const std::string path = frame + "." + b.name;
        tcl_call({"button", path, "-text", b.name, "-background", b.colour});
        tcl_call({"pack", path});
        // From here on the window works on this button: the pass and the checks both find it
        // through the stored path.
        set_field(app, b.name, path);
      }
      if (std::string(tab) == TAB_WINE) {
        // The tree must have a column called "selected", because the test reads and runs the
        // command of that heading.
        app.wine_tab->tree = frame + ".wine_tree";
        tcl_call({"ttk::treeview", app.wine_tab->tree, "-columns", "selected name"});
        tcl_call({"pack", app.wine_tab->tree});
      }
      if (std::string(tab) == TAB_REPOS) {
        app.repos_tab->tree = frame + ".repos_tree";
        tcl_call({"ttk::treeview", app.repos_tab->tree, "-columns", "uri"});
        tcl_call({"pack", app.repos_tab->tree});
      }
    };
  }
  // The stand-in Programs tab has no rows for the start-up refresh to rebuild.
  options.hooks.update_wine_status = nullptr;
  // Only counts the call. A test can then tell one refresh at idle from none while busy.
  options.hooks.update_wine_buttons = [&reached](Application&) { ++reached.wine_button_updates; };
  options.hooks.toggle_all_wine_components = [&reached](Application&) { ++reached.toggles; };
  // Makes one recorder per hook. The inner lambda keeps its own copy of the hook's label and
  // refers to the Reached itself, so it stays valid after this helper goes out of scope. A click
  // at 7, 9 on .f.wine_tree is stored as "click .f.wine_tree 7 9".
  auto record = [&reached](const char* hook) {
    return [&reached, hook](Application&, const TkEvent& e) {
      reached.events.push_back(std::string(hook) + " " + e.widget + " " + std::to_string(e.x) + " " +
                               std::to_string(e.y));
    };
  };
  options.hooks.on_wine_tree_click = record("click");
  options.hooks.on_wine_tree_double_click = record("double");
  options.hooks.show_repo_context_menu = record("menu");
  options.hooks.show_repo_details = record("details");
  return options;
}

// The variant is put in the environment before the body builds its window. The body's locals, the
// Application among them, are gone when the global progress manager is cleared, so the window does
// not lose it while still alive.
test::SubprocessResult in_window_child(const std::string& variant, const std::function<void(ChildChecks&)>& body) {
  return test::run_tk_child(
      [&](ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", variant.c_str(), 1);
        set_toolkit_loaded(true);
        body(checks);
        set_global_progress_manager(nullptr);
      },
      false);
}

// Built without file paths and made global before the window exists, so lines from construction
// onwards can be searched in its buffer.
std::shared_ptr<DualStreamLogger> memory_logger() {
  auto logger = std::make_shared<DualStreamLogger>();
  set_global_dual_logger(logger);
  return logger;
}

// A state change made on a worker thread, as operations make them.
void change_on_worker(ProcessState state) {
  std::thread worker([state] { set_process_state(state); });
  // Joining makes successive changes happen in a fixed order. It does not mean the widgets have
  // followed: the pass still waits for the Tk thread.
  worker.join();
}

// Runs a binding as Tk would, with the event's fields filled in.
void fire(const std::string& widget, const std::string& sequence) {
  // Asking bind for a widget and a sequence without a script returns the script bound there.
  std::string script = tk_value({"bind", widget, sequence});
  const std::string fields = " %W %x %y %X %Y";
  // Tk would replace the percent fields itself. Here the whole group is swapped at once, so "cb %W
  // %x %y %X %Y" on .t becomes "cb .t 7 9 0 0"; a script without the group runs unchanged.
  if (auto at = script.find(fields); at != std::string::npos) script.replace(at, fields.size(), " " + widget + " 7 9 0 0");
  // Tk evaluates bindings at global level, so the script is run there too.
  tcl_call({"uplevel", "#0", script});
}

// Looks for the text that a failed button pass leaves in the log, which is how the tests notice a
// failure that does not reach them otherwise.
bool has_error_line(const DualStreamLogger& logger) {
  for (const auto& line : logger.get_analysis_buffer())
    if (line.find("Ошибка реактивного обновления кнопок") != std::string::npos) return true;
  return false;
}

// Every state from a worker on real buttons: blocked buttons grey while busy
// and in their own colour at idle, Cancel and Stop by their rules, the trees'
// clicks taken away while busy and given back at idle, where the Programs tab
// also re-derives its buttons.
TEST(ApplicationReactiveThreads, SevenStatesOnRealButtons) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = in_window_child("light", [&](ChildChecks& checks) {
    auto logger = memory_logger();
    Reached reached;
    Application app(window_options(dir.path(), reached));
    checks.expect(app.reactive_buttons.has_value(), "registry built with the window");

    // The two flags say whether Cancel and Stop are expected to be enabled; the other buttons need
    // no column, as they are enabled just at idle.
    struct Case {
      ProcessState state;
      bool cancel, stop;
    };
    // Idle comes last so that it is checked after busy states, and so that the bindings are in
    // place when events are fired below.
    const Case cases[] = {
        {ProcessState::automation, false, true},   {ProcessState::updating, false, true},
        {ProcessState::installing, true, false},   {ProcessState::uninstalling, true, false},
        {ProcessState::reinstalling, true, false}, {ProcessState::offline_archive, true, true},
        {ProcessState::idle, false, false},
    };
    for (const auto& c : cases) {
      const std::string label = std::string(to_string(c.state)) + ": ";
      // Taken before the change, so that exactly one more call at idle, or none while busy, can be
      // demanded.
      const int updates_before = reached.wine_button_updates;
      change_on_worker(c.state);
      // Runs the queued pass on this thread. Without it the widgets would still show the previous
      // state.
      test::drain_posted();
      const bool idle = c.state == ProcessState::idle;
      for (const auto& b : BUTTONS) {
        // The path comes from the window, not from the table, so the lookup by name is checked
        // along with the button.
        const std::string path = app.reactive_button_path(b.name);
        const std::string state = tk_value({path, "cget", "-state"});
        const std::string colour = tk_value({path, "cget", "-background"});
        bool enabled = !idle;
        // While installing, for example, Cancel is expected normal, Stop disabled and the
        // remaining buttons disabled; at idle Cancel and Stop are disabled and the rest normal.
        if (std::string(b.name) == "cancel_operation_button") enabled = c.cancel;
        else if (std::string(b.name) == "stop_button") enabled = c.stop;
        else enabled = idle;
        checks.expect(state == (enabled ? "normal" : "disabled"), label + b.name + " is " + state);
        if (!is_special(b.name))
          checks.expect(colour == (idle ? b.colour : DISABLED_BUTTON_BACKGROUND), label + b.name + " colour " + colour);
      }
      checks.expect(reached.wine_button_updates == updates_before + (idle ? 1 : 0), label + "Programs buttons re-derived");
      for (const auto& [tree, sequence] : std::vector<std::pair<std::string, std::string>>{
               {app.wine_tab->tree, "<Button-1>"}, {app.wine_tab->tree, "<Double-1>"},
               {app.repos_tab->tree, "<Button-3>"}, {app.repos_tab->tree, "<Double-1>"}})
        checks.expect(tk_value({"bind", tree, sequence}).empty() == !idle, label + tree + " " + sequence);
      checks.expect(tk_value({app.wine_tab->tree, "heading", "selected", "-command"}).empty() == !idle,
                    label + "heading command");
    }

    // At idle the bindings reach the tabs' handlers with the event.
    fire(app.wine_tab->tree, "<Button-1>");
    fire(app.wine_tab->tree, "<Double-1>");
    fire(app.repos_tab->tree, "<Button-3>");
    fire(app.repos_tab->tree, "<Double-1>");
    // Running the heading's own command at global level does what a press on the heading would.
    tcl_call({"uplevel", "#0", tk_value({app.wine_tab->tree, "heading", "selected", "-command"})});
    // The coordinates are the fixed 7 and 9 put in by fire, and the order is that of the four
    // calls above. A handler called twice or bound to the wrong tree breaks the equality.
    const std::vector<std::string> events = {"click " + app.wine_tab->tree + " 7 9",
                                             "double " + app.wine_tab->tree + " 7 9", "menu " + app.repos_tab->tree + " 7 9",
                                             "details " + app.repos_tab->tree + " 7 9"};
    checks.expect(reached.events == events, "events reach the handlers");
    checks.expect(reached.toggles == 1, "heading toggles all");
    checks.expect(!has_error_line(*logger), "no pass failed");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Fifty changes from workers, made before the Tk thread gets to run any pass:
// the passes run there afterwards in the order of the changes, each with its
// own change's state (seen through the state changes Stop and Cancel receive).
TEST(ApplicationReactiveThreads, PassesRunInTheOrderOfTheChanges) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = in_window_child("light", [&](ChildChecks& checks) {
    auto logger = memory_logger();
    Reached reached;
    Application app(window_options(dir.path(), reached));

    std::map<std::string, std::vector<std::string>> received;  // button -> "-state" values in order
    for (const std::string& button : {app.os_update_tab->stop_button, app.wine_tab->cancel_operation_button}) {
      // The callback keeps its own copy of the button path, because the list the loop walks is
      // gone when the trace fires.
      const std::string name = tcl_register_callback([&received, button](const std::vector<std::string>& args) {
        // args: the command as run, then "enter"
        const std::string command = args.empty() ? "" : args[0];
        // The trailing space matters: a "cget -state" query ends right after the option and is not
        // counted as a change. The pattern is 8 characters long, so the value starts at offset 8
        // and runs to the next space, or to the end if there is none.
        const auto at = command.find(" -state ");
        if (at != std::string::npos) received[button].push_back(command.substr(at + 8, command.find(' ', at + 8) - at - 8));
      });
      // An enter trace fires before the command runs and is handed its full text, so even a value
      // that is soon overwritten gets recorded.
      tcl_call({"trace", "add", "execution", button, "enter", name});
    }

    const ProcessState order[] = {ProcessState::idle,       ProcessState::automation,   ProcessState::updating,
                                  ProcessState::installing, ProcessState::uninstalling, ProcessState::reinstalling,
                                  ProcessState::offline_archive};
    // A pass configures a button only when its state changes, so each button
    // receives the changes of the sequence, starting from its state now.
    std::map<std::string, std::string> last = {
        {app.os_update_tab->stop_button, tk_value({app.os_update_tab->stop_button, "cget", "-state"})},
        {app.wine_tab->cancel_operation_button, tk_value({app.wine_tab->cancel_operation_button, "cget", "-state"})}};
    // Models one button: a state equal to the last one adds nothing. Automation followed by
    // updating, for instance, gives Stop a single "normal".
    auto add_change = [&last](std::vector<std::string>& expected, const std::string& button, const char* state) {
      if (last[button] == state) return;
      last[button] = state;
      expected.push_back(state);
    };
    std::vector<std::string> stop_expected, cancel_expected;
    for (int i = 0; i < 50; ++i) {
      // As 3 and 7 share no factor, each seven rounds visit all seven states and neighbours
      // differ. The indices run 1, 4, 0, 3, 6, 2, 5 and then start over.
      const ProcessState state = order[(i * 3 + 1) % 7];
      change_on_worker(state);
      // The same Stop and Cancel rules as in the seven-state table, written out here to build the
      // expected sequences.
      const bool stop = state == ProcessState::automation || state == ProcessState::updating ||
                        state == ProcessState::offline_archive;
      const bool cancel = state == ProcessState::installing || state == ProcessState::uninstalling ||
                          state == ProcessState::reinstalling || state == ProcessState::offline_archive;
      add_change(stop_expected, app.os_update_tab->stop_button, stop ? "normal" : "disabled");
      add_change(cancel_expected, app.wine_tab->cancel_operation_button, cancel ? "normal" : "disabled");
    }
    // Proves that the workers only queued their passes. If one had run already, the order checked
    // below would say nothing about the queue.
    checks.expect(received.empty(), "no pass before the Tk thread runs");
    test::drain_posted();
    checks.expect(received[app.os_update_tab->stop_button] == stop_expected,
                  "Stop: " + std::to_string(received[app.os_update_tab->stop_button].size()) + " passes in order");
    checks.expect(received[app.wine_tab->cancel_operation_button] == cancel_expected,
                  "Cancel: " + std::to_string(received[app.wine_tab->cancel_operation_button].size()) + " passes in order");
    // The last round, 49 * 3 + 1 = 148, leaves 1 modulo 7 and so ends in automation. The state is
    // put back to idle before the window is destroyed.
    store_process_state(ProcessState::idle);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// In the auto variant the packages and repositories buttons do not exist; the
// pass skips them without a word and still handles the rest.
TEST(ApplicationReactive, AbsentButtonsAreSkippedSilently) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = in_window_child("auto", [&](ChildChecks& checks) {
    auto logger = memory_logger();
    Reached reached;
    Application app(window_options(dir.path(), reached));
    // Confirms the precondition first: with the tab present, the rest of the test would not
    // exercise absent buttons.
    checks.expect(app.reactive_button_path("update_repos_button").empty() && !app.repos_tab,
                  "auto has no repositories tab");
    // Set on the Tk thread itself, so the result is read straight away with no drain in between.
    set_process_state(ProcessState::installing);
    checks.expect(tk_value({app.wine_tab->install_wine_button, "cget", "-state"}) == "disabled",
                  "Programs button disabled");
    checks.expect(tk_value({app.wine_tab->cancel_operation_button, "cget", "-state"}) == "normal", "Cancel enabled");
    set_process_state(ProcessState::idle);
    checks.expect(tk_value({app.wine_tab->install_wine_button, "cget", "-state"}) == "normal", "enabled again");
    // The same search as in the other tests, here showing that a missing button does not count as
    // a failed pass.
    checks.expect(!has_error_line(*logger), "nothing logged for the absent buttons");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
