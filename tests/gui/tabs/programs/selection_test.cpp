// Ticking rows of the Programs tree on a real window: the tick-box click, the
// heading's tick-all, the action buttons' rule and the fitting of their
// captions to the width of their row.
#include "gui/tabs/programs/selection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_event.h"
#include "gui/widgets/button_state.h"
#include "support/window/app_window.h"
#include "support/window/layout_judge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// An installed Wine prefix with a template, a selectable missing program, one
// left out of the tick-all, a row without a tick box, a section header, an
// archive with a local file that follows the tick-all and one without either.
void load_selection_catalog(const fs::path& dir) {
  // An ofstream does not create directories, so this must come before the two files.
  fs::create_directories(dir);
  // These two files decide what counts as present. The paths "missing" and kit.tar.gz are named
  // below but not created, so their rows stay without files.
  std::ofstream(dir / "wine_ok") << "x";
  std::ofstream(dir / "tog.tar.gz") << "x";
  Json components = Json::array();
  // The check path exists, which makes this the installed component of the button tests.
  components.push_back({{"id", "wine"}, {"name", "Wine"}, {"category", "wine_environment"}, {"gui_selectable", true},
                        {"wineprefix_path", (dir / "prefix").string()},
                        {"check_paths", {(dir / "wine_ok").string()}}});
  // Leaves include_in_global_toggle out and still follows the tick-all: a component is in unless
  // it opts out, as "solo" does.
  components.push_back({{"id", "app"}, {"name", "Программа"}, {"dependencies", {"wine"}}, {"gui_selectable", true},
                        {"check_paths", {(dir / "missing").string()}}});
  components.push_back({{"id", "solo"}, {"name", "Отдельно"}, {"gui_selectable", true},
                        {"include_in_global_toggle", false}, {"check_paths", {(dir / "missing").string()}}});
  // Without gui_selectable the row gets no tick box and no entry in the tab's tick map.
  components.push_back({{"id", "plain"}, {"name", "Без галочки"}, {"check_paths", {(dir / "missing").string()}}});
  components.push_back({{"id", "hdr"}, {"name", "Раздел"}, {"section_header", true}, {"dependencies", {"wine"}}});
  // The tests make an instance of this template in the prefix "wine"; its row is wine__wine_app_t,
  // next to the row of the template itself.
  components.push_back({{"id", "wine_app_t"}, {"name", "Шаблон"}, {"template", true}, {"default_path", "drive_c/T"}, {"install_method", "installer"}, {"uninstall_method", "remove_files"}, {"default_uninstall_paths", Json::array()}});
  Json archives = Json::array();
  // Archives work the other way round from components: this one needs the flag to follow the
  // tick-all, and "kit", which lacks it, stays out. Their rows carry the prefix "archive:".
  archives.push_back({{"id", "tog"}, {"always_visible", true}, {"include_in_global_toggle", true},
                      {"local_path", (dir / "tog.tar.gz").string()}});
  archives.push_back({{"id", "kit"}, {"always_visible", true}, {"local_path", (dir / "kit.tar.gz").string()}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

ApplicationOptions selection_tab_options(const fs::path& dir) {
  ApplicationOptions options = test::window_options_in(dir);
  // Puts the real Programs tab into the window; the tests reach it through app.wine_tab once the
  // Application is constructed.
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  return options;
}

std::string mark(Application& app, const std::string& item) {
  // The cell's text is ☑, ☐ or two spaces for a row without a box. It is separate from the
  // wine_checkboxes map, so the tests compare both.
  return tk_value({app.wine_tab->tree, "set", item, "selected"});
}
std::string state(const std::string& button) { return tk_value({button, "cget", "-state"}); }

// Shows the Programs tab at `width` x 700 and waits until the window has it.
bool show_at(Application& app, int width) {
  // The tab is selected before the window is shown, because the tree cannot become viewable while
  // another tab covers it.
  tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
  tcl_call({"wm", "deiconify", "."});
  tcl_call({"wm", "geometry", ".", std::to_string(width) + "x700+0+0"});
  // Mapping and resizing finish only while events are processed, so the width is polled and not
  // taken as granted. The result is false if the window does not get there in time.
  return test::pump_until([&] {
    return tk_value({"winfo", "viewable", app.wine_tab->tree}) == "1" &&
           tk_value({"winfo", "width", "."}) == std::to_string(width);
  });
}

// A left click in the middle of the row's cell in `column`.
TkEvent click_at(Application& app, const std::string& item, const char* column) {
  TkEvent event;
  event.widget = app.wine_tab->tree;
  // Tk gives an empty box for a row that is not on screen. Then sscanf leaves the zeros and the
  // click lands at 0,0, so show_at has to succeed first.
  const std::string box = tk_value({app.wine_tab->tree, "bbox", item, column});
  int x = 0, y = 0, w = 0, h = 0;
  std::sscanf(box.c_str(), "%d %d %d %d", &x, &y, &w, &h);
  // A box of "10 40 30 20" gives x = 10 + 15 = 25 and y = 40 + 10 = 50.
  event.x = x + w / 2;
  event.y = y + h / 2;
  return event;
}

// The steps build on each other in one window: the clicks leave only "app" ticked, the first
// tick-all starts from that, and the second starts from all eligible rows ticked.
TEST(WineSelection, ClicksAndTickAllFollowTheirRules) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_selection_catalog(dir.path() / "cat");
    Application app(selection_tab_options(dir.path()));
    // Created before the refresh below, which builds the rows; otherwise wine__wine_app_t would
    // not be in the tree.
    app.component_installer->wine_app_manager.get_or_create_instance("wine", "wine_app_t");
    _update_wine_status(*app.wine_tab);
    checks.expect(show_at(app, 1100), "shown");
    // Lets Tk finish the pending layout, so that the cell boxes read by click_at are final.
    tcl_call({"update"});
    // A reference to the tab's own map. Indexing it with a missing key would insert an unticked
    // entry, which is why the click loop asks count() first.
    auto& ticks = app.wine_tab->wine_checkboxes;

    // Clicks: (row, column, process state, tick after).
    struct Click {
      const char* item;
      const char* column;
      // Set only for the duration of the click.
      ProcessState state;
      bool ticked_after;
    };
    // The order matters. "app" is clicked three times, and only the last click may flip it; it
    // then stays ticked for the selection and tick-all checks further down.
    const Click clicks[] = {
        {"app", "selected", ProcessState::installing, false},  // busy: nothing
        {"hdr", "selected", ProcessState::idle, false},        // a header has no box
        {"plain", "selected", ProcessState::idle, false},      // nor a row that is not selectable
        {"app", "component", ProcessState::idle, false},       // off the tick column: selection only
        {"app", "selected", ProcessState::idle, true},         // flips
    };
    for (const auto& c : clicks) {
      set_process_state(c.state);
      // The handler is called directly with a built event, so no real pointer or binding is
      // involved and the coordinates alone pick the row and column.
      on_wine_tree_click(*app.wine_tab, click_at(app, c.item, c.column));
      set_process_state(ProcessState::idle);
      // "hdr" and "plain" have no entry in the map; for them the check passes only if the table
      // expects no tick.
      checks.expect(ticks.count(c.item) ? ticks[c.item] == c.ticked_after : !c.ticked_after,
                    std::string("click ") + c.item + " " + c.column);
      if (ticks.count(c.item))
        checks.expect(mark(app, c.item) == (c.ticked_after ? "☑" : "☐"), std::string("mark ") + c.item);
      else
        checks.expect(mark(app, c.item) == "  ", std::string("no mark ") + c.item);
    }
    // "app" is ticked and its check path is missing, so there is something to install.
    checks.expect(state(app.wine_tab->install_wine_button) == "normal", "the buttons follow the click");
    checks.expect(get_selected_wine_components(*app.wine_tab) == std::vector<std::string>{"app"}, "selection");

    // Tick-all: "app" ticked, the rest of the eligible rows not: all on.
    const std::vector<std::string> eligible = {"wine", "app", "wine__wine_app_t", "wine_app_t", "archive:tog"};
    // One unticked eligible row is enough to turn all on. Here four of the five are unticked.
    toggle_all_wine_components(*app.wine_tab);
    for (const auto& item : eligible) checks.expect(ticks[item], "ticked by the heading: " + item);
    checks.expect(!ticks["solo"] && !ticks["archive:kit"], "rows out of the tick-all keep their state");
    checks.expect(tk_value({app.wine_tab->tree, "heading", "selected", "-text"}) == "☑", "heading ☑");
    // Compares the whole vector, so the order counts as well as the members: components, then the
    // instance and the template, then the archive.
    checks.expect(get_selected_wine_components(*app.wine_tab) == eligible, "selection in insertion order");
    // All eligible ticked: all off; rows out of it keep their tick.
    tcl_call({app.wine_tab->tree, "set", "archive:kit", "selected", "☑"});
    // A tick is held twice, in the cell and in this map. Setting it by hand has to change both,
    // since both are checked after the toggle.
    ticks["archive:kit"] = true;
    // All five eligible rows are ticked now, so the same call turns them off. The tick on
    // "archive:kit" neither counts towards that decision nor is cleared by it.
    toggle_all_wine_components(*app.wine_tab);
    for (const auto& item : eligible) checks.expect(!ticks[item] && mark(app, item) == "☐", "unticked: " + item);
    checks.expect(ticks["archive:kit"] && mark(app, "archive:kit") == "☑", "the archive keeps its tick");
    checks.expect(tk_value({app.wine_tab->tree, "heading", "selected", "-text"}) == "☐", "heading ☐");

    // No eligible row: the heading turns ☐ and no row changes.
    test::swap_catalog(app, [] {
      // The only row left is selectable but opted out of the tick-all, which leaves the set of
      // eligible rows empty.
      build_catalog_tables(Json{{"components", Json::array({{{"id", "solo"}, {"name", "Отдельно"}, {"gui_selectable", true},
                                                              {"include_in_global_toggle", false}}})},
                                {"archives", Json::array()}},
                           std::nullopt);
    });
    // The swap changes the catalog tables; this refresh brings the tree's rows in line with them.
    _update_wine_status(*app.wine_tab);
    // Set by hand to the opposite of the expected result, so the ☐ read afterwards must have been
    // written by the toggle.
    tcl_call({app.wine_tab->tree, "heading", "selected", "-text", "☑"});
    toggle_all_wine_components(*app.wine_tab);
    checks.expect(tk_value({app.wine_tab->tree, "heading", "selected", "-text"}) == "☐" && !ticks["solo"],
                  "nothing eligible");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Each table row ticks some rows, sets a status for "app" and reads the buttons back after one
// call of _update_wine_buttons. The busy state is tried last, on its own.
TEST(WineSelection, ActionButtonsFollowTheTickedRows) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_selection_catalog(dir.path() / "cat");
    Application app(selection_tab_options(dir.path()));
    app.component_installer->wine_app_manager.get_or_create_instance("wine", "wine_app_t");
    _update_wine_status(*app.wine_tab);
    // The buttons judge an archive by its file as the rebuild's local pass read it.
    checks.expect(test::pump_until([&] {
                    // The status cell shows when that pass is done. Without the wait,
                    // "archive:tog" could still be judged as having no file and the third case
                    // would fail.
                    return tk_value({app.wine_tab->tree, "set", "archive:tog", "status"}) == "[OK]";
                  }),
                  "archive files read");
    const std::string create = app.wine_tab->create_template_button;
    struct Case {
      const char* name;
      std::vector<std::string> ticked;
      ComponentTag app_status;  // status of "app" in the status manager, or none
      ProcessState process;
      // Whether each button is expected to be enabled.
      bool install, uninstall, reinstall;
    };
    // The enabled buttons are the sum over the ticked rows. "wine" is installed and allows
    // uninstall and reinstall, "app" is missing and allows install, so "both kinds" enables all
    // three. Pending takes install away from "app", while error leaves it.
    const Case cases[] = {
        {"only an instance", {"wine__wine_app_t"}, ComponentTag::none, ProcessState::idle, true, false, false},
        {"an archive without a local file", {"archive:kit"}, ComponentTag::none, ProcessState::idle, true, false, false},
        {"an archive with its file", {"archive:tog"}, ComponentTag::none, ProcessState::idle, false, true, true},
        {"an installed component", {"wine"}, ComponentTag::none, ProcessState::idle, false, true, true},
        {"a component left pending", {"app"}, ComponentTag::pending, ProcessState::idle, false, false, false},
        {"a component in error", {"app"}, ComponentTag::error, ProcessState::idle, true, false, false},
        {"both kinds", {"wine", "app"}, ComponentTag::none, ProcessState::idle, true, true, true},
        {"nothing ticked", {}, ComponentTag::none, ProcessState::idle, false, false, false},
    };
    for (const auto& c : cases) {
      // Clears the ticks of the previous case through the tab's own setter, which takes the tab
      // and the row to change.
      for (auto& [item, on] : app.wine_tab->wine_checkboxes) _set_component_checkbox(*app.wine_tab, item, false);
      for (const auto& cell : c.ticked) _set_component_checkbox(*app.wine_tab, cell, true);
      // Without this the error set for "app" in one case would still hold in "both kinds", which
      // is meant to run with no status.
      app.component_status_manager->clear_all_states();
      if (c.app_status != ComponentTag::none)
        app.component_status_manager->update_component_status("app", c.app_status);
      // Check and Create keep whatever they had.
      set_button_state_with_color(app.wine_tab->check_wine_button, "normal");
      // Check starts enabled and Create disabled, so an update that switched both the same way
      // would be caught on one of them.
      set_button_state_with_color(create, "disabled");
      // Called explicitly after all inputs are set, so the states read below belong to this case.
      _update_wine_buttons(*app.wine_tab);
      checks.expect(state(app.wine_tab->install_wine_button) == (c.install ? "normal" : "disabled"),
                    std::string(c.name) + ": install");
      checks.expect(state(app.wine_tab->uninstall_wine_button) == (c.uninstall ? "normal" : "disabled"),
                    std::string(c.name) + ": uninstall");
      checks.expect(state(app.wine_tab->reinstall_wine_button) == (c.reinstall ? "normal" : "disabled"),
                    std::string(c.name) + ": reinstall");
      checks.expect(state(app.wine_tab->check_wine_button) == "normal" && state(create) == "disabled",
                    std::string(c.name) + ": check and create untouched");
    }
    // Any other process state: all five off, whatever is ticked.
    _set_component_checkbox(*app.wine_tab, "wine", true);
    // Create was left disabled by the loop; it is enabled here so that its change to disabled can
    // be seen.
    set_button_state_with_color(create, "normal");
    // Must precede the update, which takes the process state into account at the time of the call.
    set_process_state(ProcessState::installing);
    _update_wine_buttons(*app.wine_tab);
    for (const auto& b : {app.wine_tab->install_wine_button, app.wine_tab->uninstall_wine_button,
                          app.wine_tab->reinstall_wine_button, app.wine_tab->check_wine_button, create})
      checks.expect(state(b) == "disabled", "busy: " + b + " off");
    // The colour is checked besides the state, since a button can be disabled and still keep its
    // enabled background.
    checks.expect(tk_value({app.wine_tab->install_wine_button, "cget", "-bg"}) == DISABLED_BUTTON_BACKGROUND, "grey");
    // The process state is not a member of the window, so it is put back to idle by hand.
    set_process_state(ProcessState::idle);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineSelection, CaptionSetFromTheRoomLeft) {
  // The room in pixels needed by the full, the short and the minimal captions, in that order.
  const WineCaptionSums sums{300, 200, 100};
  // The widest set that fits wins, and an exact fit counts: 300 takes full, 299 drops to short.
  // Below 200 minimal is taken even when the room is under its own 100, because nothing narrower
  // exists.
  const std::pair<int, WineCaptionSet> table[] = {
      {300, WineCaptionSet::full},   {299, WineCaptionSet::short_}, {200, WineCaptionSet::short_},
      {199, WineCaptionSet::minimal}, {0, WineCaptionSet::minimal},
  };
  for (const auto& [room, want] : table) EXPECT_EQ(choose_wine_caption_set(room, sums), want) << room;
}

TEST(WineSelection, CaptionsFitTheRowAtEachWidthAndNoCaptionIsClipped) {
  // A wide screen is asked for because the window is stretched up to 1900 pixels below.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1920x1080x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_selection_catalog(dir.path() / "cat");
    Application app(selection_tab_options(dir.path()));
    _update_wine_status(*app.wine_tab);
    checks.expect(show_at(app, 1000), "shown");
    // The sums depend on the captions and not on the window, so this one measurement at 1000
    // pixels supplies them for every width tried.
    const auto at_1000 = measure_wine_caption_fit(*app.wine_tab);
    checks.expect(at_1000.has_value(), "measured");
    // Without a measurement there is no base from which to work out the widths.
    if (!at_1000) return;
    const WineCaptionSums sums = at_1000->sums;
    // The room grows with the window pixel for pixel.
    auto width_for = [&](int room) { return 1000 + room - at_1000->room; };
    // Exactly S_full and S_short of room, one pixel less than S_short, and the minimum width.
    std::vector<int> widths = {width_for(sums.full), width_for(sums.short_), width_for(sums.short_) - 1, 1000};
    // With a room of 400 at width 1000 and S_full of 520, the width tried is 1000 + 520 - 400 =
    // 1120. Results under 1000 or over 1900 are dropped; 1000 itself stays in the list, so the
    // loop runs at least once.
    std::erase_if(widths, [](int w) { return w < 1000 || w > 1900; });
    std::set<WineCaptionSet> seen;
    for (int width : widths) {
      checks.expect(show_at(app, width), "at " + std::to_string(width));
      // Measured again at the actual width, so the expected set follows the room the row really
      // has and not the computed one.
      const auto fit = measure_wine_caption_fit(*app.wine_tab);
      if (!fit) continue;
      const auto set = choose_wine_caption_set(fit->room, sums);
      const auto want = wine_button_captions(set);
      // The test sets no captions itself: the tab has to refit them after the resize, which
      // happens while events are pumped. The texts are compared in the order install, uninstall,
      // reinstall.
      checks.expect(test::pump_until([&] {
                      return tk_value({app.wine_tab->install_wine_button, "cget", "-text"}) == want[0] &&
                             tk_value({app.wine_tab->uninstall_wine_button, "cget", "-text"}) == want[1] &&
                             tk_value({app.wine_tab->reinstall_wine_button, "cget", "-text"}) == want[2];
                    }),
                    "captions at " + std::to_string(width) + ": " +
                        tk_value({app.wine_tab->install_wine_button, "cget", "-text"}));
      seen.insert(set);
      // New captions change the buttons' sizes, so the layout must settle before it is judged.
      tcl_call({"update"});
      // The whole window is judged, but only problems whose text begins with the path of the
      // button row count; rfind with position 0 returns 0 exactly then.
      for (const auto& problem : test::judge_layout("."))
        checks.expect(problem.rfind(app.wine_tab->buttons_frame, 0) != 0, "at " + std::to_string(width) + ": " + problem);
    }
    // Full and short must both have been taken. Minimal is required only if its width was tried:
    // if S_short needs a width of 1000 or less, one pixel under it falls below 1000 and was
    // dropped.
    checks.expect(seen.count(WineCaptionSet::full) && seen.count(WineCaptionSet::short_) &&
                      (width_for(sums.short_) - 1 < 1000 || seen.count(WineCaptionSet::minimal)),
                  "each reachable set taken");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
