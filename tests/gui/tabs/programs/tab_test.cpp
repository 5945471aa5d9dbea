// The Programs tab on a real window: the tree rendered from the row list,
// its first-start columns and buttons, the layout at the minimum width, the
// one-row refresh, ticks across rebuilds, archive marks from a worker, the
// saved expansion and the automatic clean-up.
#include "support/files/test_paths.h"
#include "gui/tabs/programs/tab.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/size_manager.h"
#include "gui/widgets/tool_tip.h"
#include "support/window/app_window.h"
#include "support/window/layout_judge.h"
#include "support/fakes/progress_fakes.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"
#include "utils/kits/archive_row_marks.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Splits a Tcl list by asking Tcl itself: llength for the count, then one lindex per element.
// Braced elements come back unbraced, so "{a b} c" gives "a b" and "c". An empty string has length
// 0 and gives an empty vector.
std::vector<std::string> tcl_list_items(const std::string& list) {
  std::vector<std::string> out;
  const int n = std::stoi(tk_value({"llength", list}));
  for (int i = 0; i < n; ++i) out.push_back(tk_value({"lindex", list, std::to_string(i)}));
  return out;
}

// A snapshot of one row as the widget holds it, taken so that it can be compared with the row list
// or with a later snapshot. has_children is read apart from open because the first-rebuild check
// compares the two.
struct ShownRow {
  std::string id, parent;
  std::vector<std::string> values, tags;
  bool open = false;
  bool has_children = false;
};

// Collects the rows below item depth first. A row is appended before the recursion into its
// children, so parents come before their children and siblings keep the widget's order; the row
// list can then be compared index by index.
void walk(const std::string& tree, const std::string& item, std::vector<ShownRow>& out) {
  for (const auto& child : tcl_list_items(tk_value({tree, "children", item}))) {
    ShownRow row;
    row.id = child;
    row.parent = tk_value({tree, "parent", child});
    row.values = tcl_list_items(tk_value({tree, "item", child, "-values"}));
    row.tags = tcl_list_items(tk_value({tree, "item", child, "-tags"}));
    row.open = tk_value({tree, "item", child, "-open"}) == "1";
    row.has_children = tk_value({tree, "children", child}) != "";
    out.push_back(row);
    walk(tree, child, out);
  }
}

// Starts at "", the treeview's invisible root, which is not itself reported. An empty tree gives
// an empty vector.
std::vector<ShownRow> shown_rows(const std::string& tree) {
  std::vector<ShownRow> out;
  walk(tree, "", out);
  return out;
}

// The treeview's "set" with an item and a column but no value reads the cell and changes nothing.
std::string value_of(const std::string& tree, const std::string& item, const char* column) {
  return tk_value({tree, "set", item, column});
}

// The fixture catalog: a Wine prefix that is installed, an application under
// it whose name is Tcl syntax, a header, and one catalog archive.
void load_tab_catalog(const fs::path& dir, const std::string& canary, bool app_visible = true) {
  // Must come first: opening an ofstream does not create missing folders, and without wine_ok the
  // prefix would not count as installed.
  fs::create_directories(dir);
  std::ofstream(dir / "wine_ok") << "x";
  Json components = Json::array();
  components.push_back({{"id", "wine"}, {"name", "Wine"}, {"category", "wine_environment"},
                        {"check_paths", {(dir / "wine_ok").string()}}, {"sort_order", 1}});
  // The name holds a command substitution, a variable and an unbalanced brace. If a script ever
  // evaluated it, the touch would leave the canary file behind, which a test can look for. Its
  // check path app_missing is not created here, so the row counts as not installed.
  components.push_back({{"id", "app"}, {"name", "[exec touch " + canary + "] $HOME {"}, {"dependencies", {"wine"}},
                        {"gui_selectable", true}, {"visible_in_gui", app_visible},
                        {"check_paths", {(dir / "app_missing").string()}}});
  components.push_back({{"id", "hdr"}, {"name", "Раздел"}, {"section_header", true}, {"dependencies", {"wine"}}});
  components.push_back({{"id", "other"}, {"name", "Другое"}, {"gui_selectable", true}, {"sort_order", 5}});
  Json archives = Json::array();
  // The archive is listed through always_visible although kit1.tar.gz is not written here. The
  // refresh test creates the file later to see the status change.
  archives.push_back({{"id", "kit1"}, {"display_name", "Набор"}, {"always_visible", true}, {"ui_section", "Наборы"},
                      {"local_path", (dir / "kit1.tar.gz").string()}});
  // Loads the tables anew on every call, so a test can call this again under an open window to
  // hide or bring back "app" before its next rebuild.
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// Reports no network and an empty probe result, so the outcome does not depend on the connection
// of the machine running the tests. The sources pointer is handed on as it is: what it points to
// must outlive the window that uses it.
AvailabilitySources offline_sources(const Json* sources = nullptr) {
  AvailabilitySources s;
  s.network_available = [] { return false; };
  s.probe_sources = [] { return std::map<std::string, bool>(); };
  s.sources = sources;
  return s;
}

ApplicationOptions programs_tab_options(const fs::path& dir, const Json* sources = nullptr) {
  ApplicationOptions options = test::window_options_in(dir);
  // The lambda captures the pointer, not the JSON behind it. The builder has run by the time the
  // Application constructor returns, since the tests use app.wine_tab straight afterwards.
  options.hooks.tab_builders[TAB_WINE] = [sources](Application& app) { create_wine_tab(app, offline_sources(sources)); };
  // Dereferences app.wine_tab without a check, so it may run only once the builder above has set
  // it.
  options.hooks.update_single_component_row = [](Application& app, const std::string& cell_id) {
    update_single_component_row(*app.wine_tab, cell_id);
  };
  return options;
}

// Compares three views of the same state: the fixture catalog, the row list in app.wine_tab->rows
// and what Tk reports for the widget. The window body records its failures through checks and
// carries on after most of them, and the exit code at the end turns them into the result of this
// test.
TEST(WineTab, TreeEqualsRowListWithFirstStartColumnsButtonsAndLiteralNames) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const fs::path canary = dir.path() / "canary";
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_tab_catalog(dir.path() / "cat", canary.string());
    Application app(programs_tab_options(dir.path()));
    checks.expect(app.wine_tab != nullptr, "tab built");
    if (!app.wine_tab) return;
    const std::string tree = app.wine_tab->tree;
    // Building the tab leaves the tree empty. The rows arrive with the _update_wine_status call
    // further down, so this check has to stay above it.
    checks.expect(tk_value({tree, "children", ""}).empty(), "empty until the first rebuild");
    // The six buttons as built.
    struct ButtonWant {
      std::string path;
      const char* caption;
      const char* colour;
      bool enabled;
      const char* tip;
    };
    // The order matters: the loop below pairs entry i with tips[i]. Nothing is ticked yet, so the
    // check button is the one enabled button here. A null colour means that the background is not
    // checked.
    const ButtonWant buttons[] = {
        {app.wine_tab->check_wine_button, "Проверить компоненты", "#4CAF50", true,
         "Проверить какие компоненты Wine и Tovrix установлены"},
        {app.wine_tab->install_wine_button, "Установить выбранные", "#2196F3", false,
         "Установить отмеченные галочками компоненты"},
        {app.wine_tab->uninstall_wine_button, "Удалить выбранные", "#F44336", false,
         "Удалить отмеченные галочками компоненты"},
        {app.wine_tab->reinstall_wine_button, "Переустановить выбранные", "#FF9800", false,
         "Переустановить отмеченные галочками компоненты (только для установленных)"},
        {app.wine_tab->create_template_button, "Создать Образ", "#9C27B0", false,
         "Создать архив образа выбранного Wine-префикса (только для установленных)"},
        {app.wine_tab->cancel_operation_button, "Отменить", nullptr, false,
         "Прервать установку/удаление компонентов или сборку автономного/монолитного архива"},
    };
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
      const auto& b = buttons[i];
      checks.expect(tk_value({b.path, "cget", "-text"}) == b.caption, std::string("caption ") + b.caption);
      checks.expect(tk_value({b.path, "cget", "-state"}) == (b.enabled ? "normal" : "disabled"),
                    std::string("state ") + b.caption);
      // A disabled button wears the common disabled background instead of its own colour. For the
      // install button the expected value is therefore DISABLED_BUTTON_BACKGROUND, not #2196F3.
      if (b.colour)
        checks.expect(tk_value({b.path, "cget", "-bg"}) == (b.enabled ? b.colour : DISABLED_BUTTON_BACKGROUND),
                      std::string("colour ") + b.caption + " " + tk_value({b.path, "cget", "-bg"}));
      // The size is tested first, so tips[i] is not read when the list is shorter than the table.
      checks.expect(app.wine_tab->tips.size() == 6 && app.wine_tab->tips[i]->text() == b.tip,
                    std::string("tip ") + b.caption);
    }
    checks.expect(tk_value({app.wine_tab->cancel_operation_button, "cget", "-width"}) == "12", "cancel 12 wide");
    // The first rebuild: it fills both app.wine_tab->rows and the widget, which are compared from
    // here on.
    _update_wine_status(*app.wine_tab);
    const auto& rows = app.wine_tab->rows;
    const auto shown = shown_rows(tree);
    // Six rows: wine with its children app and hdr, then other, then the section "Наборы" with
    // kit1 below it.
    checks.expect(rows.size() == shown.size() && rows.size() == 6,
                  "rows " + std::to_string(rows.size()) + " shown " + std::to_string(shown.size()));
    // A failed size check does not end the test, so the loop stops at the shorter list and stays
    // in range.
    for (std::size_t i = 0; i < std::min(rows.size(), shown.size()); ++i) {
      const auto& want = rows[i];
      const auto& got = shown[i];
      checks.expect(got.id == want.cell_id && got.parent == want.parent, "id/parent " + got.id);
      checks.expect(got.values == std::vector<std::string>(want.values.begin(), want.values.end()), "values " + got.id);
      checks.expect(got.tags == std::vector<std::string>{want.tag}, "one tag " + got.id);
      // Works in both directions: a parent such as wine must be open, and a leaf such as app must
      // not be marked open.
      checks.expect(got.open == got.has_children, "first rebuild opens every parent: " + got.id);
      checks.expect(tk_value({tree, "item", got.id, "-text"}) == " ", "blank #0 " + got.id);
    }
    // "L " is the tree prefix for depth 1, since app hangs under wine. What follows must be the
    // catalog name, character by character.
    checks.expect(value_of(tree, "app", "component") == "L [exec touch " + canary.string() + "] $HOME {",
                  "the name shows literally: " + value_of(tree, "app", "component"));
    // Checked after the name has gone into the tree and been read back, so a substitution on
    // either path would have left the file.
    checks.expect(!fs::exists(canary), "no canary");
    // wine_ok exists and app_missing does not, so the two rows show both results of the check
    // paths.
    checks.expect(value_of(tree, "wine", "status") == "[OK]" && value_of(tree, "app", "status") == "[---]",
                  "installed tests ran");
    // wine and hdr do not set gui_selectable and so have no entry. The size check catches an extra
    // one that the three lookups would miss.
    checks.expect(app.wine_tab->wine_checkboxes.size() == 3 && app.wine_tab->wine_checkboxes.count("app") &&
                      app.wine_tab->wine_checkboxes.count("other") && app.wine_tab->wine_checkboxes.count("archive:kit1"),
                  "tick boxes: the selectable components and the archive");
    checks.expect(!app.wine_tab->wine_tree_item_to_component_id.count("section_archives:Наборы") &&
                      app.wine_tab->wine_tree_item_to_component_id.count("hdr"),
                  "sections are in no map, headers are");

    // First start: headings and the default widths.
    const std::pair<const char*, const char*> headings[] = {{"selected", "☐"},     {"component", "Компонент"},
                                                            {"status", "Статус"},   {"availability", "Доступность"},
                                                            {"path", "Путь/Детали"}, {"component_id", ""},
                                                            {"#0", ""}};
    for (const auto& [column, text] : headings)
      checks.expect(tk_value({tree, "heading", column, "-text"}) == text, std::string("heading ") + column);
    // A width of 0 hides component_id while its cell still carries the row's id.
    const std::pair<const char*, const char*> widths[] = {{"#0", "62"},     {"selected", "50"}, {"component", "200"},
                                                          {"status", "100"}, {"availability", "50"}, {"path", "300"},
                                                          {"component_id", "0"}};
    for (const auto& [column, width] : widths)
      checks.expect(tk_value({tree, "column", column, "-width"}) == width,
                    std::string("width ") + column + " " + tk_value({tree, "column", column, "-width"}));
    checks.expect(tk_value({tree, "column", "availability", "-anchor"}) == "center", "availability centred");

  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The text colour of a cell: of the pixels in its box, the one farthest from
// the white background (anti-aliased glyphs are paler at their edges).
std::array<int, 3> text_colour(const test::ScreenShot& shot, const std::string& tree, const std::string& item,
                               const char* column) {
  // bbox gives x, y, width and height relative to the widget, or an empty string when the cell is
  // not visible. In that case the result stays white, which is far from the colours tested for, so
  // the caller's check fails instead of judging stray pixels.
  const auto box = tcl_list_items(tk_value({tree, "bbox", item, column}));
  std::array<int, 3> best{255, 255, 255};
  if (box.size() != 4) return best;
  // The shot uses screen coordinates, so the widget's position on the screen is added to the box.
  const int x0 = std::stoi(tk_value({"winfo", "rootx", tree})) + std::stoi(box[0]);
  const int y0 = std::stoi(tk_value({"winfo", "rooty", tree})) + std::stoi(box[1]);
  // Starts below any real distance, so the first pixel is accepted even when it is pure white with
  // distance 0.
  int far = -1;
  for (int y = y0; y < y0 + std::stoi(box[3]); ++y)
    for (int x = x0; x < x0 + std::stoi(box[2]); ++x) {
      // The colour reads as #rrggbb, so the three pairs of hex digits start at 1, 3 and 5.
      const std::string hex = shot.colour_at(x, y);
      const std::array<int, 3> c{std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
                                 std::stoi(hex.substr(5, 2), nullptr, 16)};
      // The sum over the channels measures how far a pixel is from white. Full green (0,128,0)
      // gives 255 + 127 + 255 = 637, while a pale edge pixel (128,192,128) gives 127 + 63 + 127 =
      // 317 and loses.
      const int d = (255 - c[0]) + (255 - c[1]) + (255 - c[2]);
      if (d > far) {
        far = d;
        best = c;
      }
    }
  return best;
}

// Allows a total difference of 90 over the three channels, because thin glyphs may have no pixel
// in the full text colour. The expected colours lie further apart than that: green and #333333
// differ by 51 + 77 + 51 = 179, green and grey by 256.
bool near(const std::array<int, 3>& c, int r, int g, int b) {
  return std::abs(c[0] - r) + std::abs(c[1] - g) + std::abs(c[2] - b) <= 90;
}

// Shows the tab at 1000 pixels with the source list from the repository and judges it twice: by
// widget geometry, then by the pixels of a screenshot. A change to that list which makes the row
// of source boxes wider can therefore fail this test.
TEST(WineTab, ShotAtTheMinimumWidthWithTheShippedSourcesIsUnclippedAndColoured) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  const Json shipped =
      json_list(read_settings_file(qvt::test::test_source_dir().string() + "/resources/Code/catalog/extern.dat").content, "component_sources");
  // Stops before a window is opened if the list could not be read or has changed in length; the
  // count of boxes further down relies on the same five.
  ASSERT_EQ(shipped.size(), 5u);
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_tab_catalog(dir.path() / "cat", (dir.path() / "canary").string());
    Application app(programs_tab_options(dir.path(), &shipped));
    _update_wine_status(*app.wine_tab);
    // The tab has to be the selected one, or its rows would not be on the screen for the shot.
    tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
    tcl_call({"wm", "geometry", ".", "1000x600+0+0"});
    // Mapping and resizing are answered by the X server through events, so the size is waited for
    // while events are pumped. Judging the layout straight after the geometry request could still
    // see the old size.
    checks.expect(test::pump_until([] {
                    return tk_value({"winfo", "viewable", "."}) == "1" && tk_value({"winfo", "width", "."}) == "1000";
                  }),
                  "shown at 1000 px");
    // Handling events can queue further layout and drawing work. The second pass picks that up
    // before anything is measured or photographed.
    tcl_call({"update"});
    tcl_call({"update"});
    // Button captions are fitted by the selection's own pass; everything else must fit.
    const std::string buttons = app.wine_tab->buttons_frame;
    // rfind with position 0 tests for a prefix. A problem text that begins with the path of the
    // buttons frame is passed over; any other one fails the test with its own text.
    for (const auto& problem : test::judge_layout("."))
      if (problem.rfind(buttons, 0) != 0) checks.expect(false, problem);
    const auto& boxes = app.wine_tab->downloads.source_checkbox_widgets;
    checks.expect(boxes.size() == 5, "five source boxes");
    const auto first = test::screen_rect(boxes.begin()->second);
    const auto button = test::screen_rect(app.wine_tab->downloads.check_button);
    // The window sits at +0+0, so screen and window coordinates agree and the right edge may be
    // compared with 1000 directly.
    checks.expect(button.x + button.width <= 1000, "the check button on screen");
    (void)first;
    std::string error;
    auto shot = test::ScreenShot::take(display.display(), "wine_tab_1000x600", &error);
    checks.expect(shot.has_value(), error);
    // The checks above do not stop the body, so it must return here before the empty optional is
    // dereferenced.
    if (!shot) return;
    const std::string tree = app.wine_tab->tree;
    auto shown = [](const std::array<int, 3>& c) {
      return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
    };
    // One row for each tag whose colour is tested: wine is installed, other is not, and the
    // section row carries section_header.
    const auto ok = text_colour(*shot, tree, "wine", "component");
    const auto missing = text_colour(*shot, tree, "other", "component");
    const auto section = text_colour(*shot, tree, "section_archives:Наборы", "component");
    checks.expect(near(ok, 0, 128, 0), "ok rows green: " + shown(ok));
    checks.expect(near(missing, 128, 128, 128), "missing rows grey: " + shown(missing));
    checks.expect(near(section, 0x33, 0x33, 0x33), "section rows #333333: " + shown(section));
    checks.expect(tk_value({tree, "tag", "configure", "section_header", "-font"}) == "Arial 9 bold", "bold sections");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Tk 8.6.9 (Astra Linux 1.7) maps the tree's colours for {!disabled !selected},
// which outranks the tags' colours; the window drops that entry when it starts.
TEST(WineTab, TagColoursShowUnderTheStyleMapOfTk869) {
  // The whole test depends on order: Tk is started, the old map is set, and only then is the
  // window built, because the entry is dropped while the window starts. A map set afterwards would
  // stay in force.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    std::string error;
    // Starts Tk ahead of the Application, since the style map below can be set only in a running
    // interpreter.
    if (!checks.expect(tk_init(&error), "Tk: " + error)) return;
    // The default theme's map as Tk 8.6.9 sets it.
    checks.expect(tcl_call({"ttk::style", "map", "Treeview", "-background",
                            "disabled #d9d9d9 {!disabled !selected} #ffffff selected #4a6984", "-foreground",
                            "disabled #a3a3a3 {!disabled !selected} black selected #ffffff"})
                      .ok,
                  "8.6.9's map set");
    test::start_window_logger(dir.path());
    load_tab_catalog(dir.path() / "cat", (dir.path() / "canary").string());
    Application app(programs_tab_options(dir.path()));
    // The middle pair is gone and the entries for disabled and selected are still there in their
    // old order, so those two states keep their colours.
    checks.expect(tk_value({"ttk::style", "map", "Treeview", "-foreground"}) == "disabled #a3a3a3 selected #ffffff",
                  "foreground map: " + tk_value({"ttk::style", "map", "Treeview", "-foreground"}));
    checks.expect(tk_value({"ttk::style", "map", "Treeview", "-background"}) == "disabled #d9d9d9 selected #4a6984",
                  "background map: " + tk_value({"ttk::style", "map", "Treeview", "-background"}));
    _update_wine_status(*app.wine_tab);
    tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
    tcl_call({"wm", "geometry", ".", "1000x600+0+0"});
    checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "shown");
    tcl_call({"update"});
    tcl_call({"update"});
    // The map strings alone do not show what gets drawn, so the text colours are also read from
    // the screen.
    auto shot = test::ScreenShot::take(display.display(), "wine_tab_tk869_map", &error);
    if (!checks.expect(shot.has_value(), error)) return;
    auto shown = [](const std::array<int, 3>& c) {
      return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
    };
    const auto ok = text_colour(*shot, app.wine_tab->tree, "wine", "component");
    const auto missing = text_colour(*shot, app.wine_tab->tree, "other", "component");
    checks.expect(near(ok, 0, 128, 0), "ok rows green: " + shown(ok));
    checks.expect(near(missing, 128, 128, 128), "missing rows grey: " + shown(missing));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Opens two windows one after the other on the same folder. The settings file in it is the link:
// the first window writes the width and the second must read it back.
TEST(WineTab, WidenedColumnIsBackAtTheNextStart) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto first = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_tab_catalog(dir.path() / "cat", (dir.path() / "canary").string());
    Application app(programs_tab_options(dir.path()));
    // Setting the width by command stands in for dragging the column edge. The generated button
    // release is what makes the window save the widths.
    tcl_call({app.wine_tab->tree, "column", "component", "-width", "333"});
    tcl_call({"event", "generate", app.wine_tab->tree, "<ButtonRelease-1>"});
    // The file is read without pumping events first, so the save has to be complete when the
    // release has been handled. A missing entry reads as 0 and fails the comparison.
    const Json saved = json_object(json_object(json_object(read_settings_file((dir.path() / SETTINGS_FILE_NAME).string()).content,
                                                           "tables"),
                                               "wine_tree"),
                                   "column_widths");
    checks.expect(json_int(saved, "component", 0) == 333, "saved: " + saved.dump());
  });
  // Without a saved width the second window has nothing to restore, so the test ends here with the
  // first window's output.
  ASSERT_EQ(first.exit_code, 0) << first.all();
  auto second = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_tab_catalog(dir.path() / "cat", (dir.path() / "canary").string());
    Application app(programs_tab_options(dir.path()));
    checks.expect(tk_value({app.wine_tab->tree, "column", "component", "-width"}) == "333", "restored");
    // Restoring the widths must not bring the hidden id column into view.
    checks.expect(tk_value({app.wine_tab->tree, "column", "component_id", "-width"}) == "0", "id column still hidden");
  });
  EXPECT_EQ(second.exit_code, 0) << second.all();
}

// Runs one window through a chain of states in which later steps build on earlier ones: the mark
// set on kit1, the file written for it and the mark set again decide what the following checks
// see. Moving a step changes their meaning.
TEST(WineTab, OneRowRefreshTicksAcrossRebuildsAndWorkerMarks) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    const fs::path cat = dir.path() / "cat";
    load_tab_catalog(cat, (dir.path() / "canary").string());
    Application app(programs_tab_options(dir.path()));
    const std::string tree = app.wine_tab->tree;
    _update_wine_status(*app.wine_tab);
    // The rebuild reads no archive file: the row is blank until the local pass has read it.
    checks.expect(value_of(tree, "archive:kit1", "status").empty(), "unread: blank");
    // The result of the local pass arrives through the event loop, so it is pumped for.
    // kit1.tar.gz does not exist yet, hence [---].
    checks.expect(test::pump_until([&] { return value_of(tree, "archive:kit1", "status") == "[---]"; }),
                  "read by the pass: " + value_of(tree, "archive:kit1", "status"));

    // Headers, sections and unknown ids are left alone.
    app.component_status_manager->update_component_status("hdr", ComponentTag::error);
    const auto before = shown_rows(tree);
    for (const char* cell : {"hdr", "section_archives:Наборы", "nothing"})
      update_single_component_row(*app.wine_tab, cell);
    const auto after = shown_rows(tree);
    bool same = before.size() == after.size();
    // Starting from the size comparison keeps the index in range of both snapshots; the loop ends
    // at the first difference.
    for (std::size_t i = 0; same && i < before.size(); ++i)
      same = before[i].values == after[i].values && before[i].tags == after[i].tags;
    checks.expect(same, "no row changed");

    // A status announcement redraws its row on the Tk thread.
    app.component_status_manager->update_component_status("other", ComponentTag::installing);
    // The refresh is not called here: the announcement alone has to lead to the redraw, which
    // happens while events are pumped.
    checks.expect(test::pump_until([&] { return value_of(tree, "other", "status") == "[Установка]"; }),
                  "announced status shown");
    checks.expect(tk_value({tree, "item", "other", "-tags"}) == "installing", "tag follows");

    // A mark set from a worker thread reaches the archive row.
    std::thread worker([&] { ui_mark_archive_download_state(&app, "kit1", "downloading"); });
    worker.join();
    checks.expect(test::pump_until([&] { return value_of(tree, "archive:kit1", "status") == "[Загрузка]"; }),
                  "worker mark shown");
    // A download has no tag of its own: the archive row takes the same one as a component being
    // installed.
    checks.expect(tk_value({tree, "item", "archive:kit1", "-tags"}) == "installing", "archive tag");
    // The mark taken away once the file is there: the last state read, then the file read anew.
    std::ofstream(cat / "kit1.tar.gz") << "kit";
    // Taking the id out of the set redraws nothing by itself, so the row is refreshed by hand on
    // the next line.
    app.wine_tab->archive_rows.downloading_archives.erase("kit1");
    update_single_component_row(*app.wine_tab, "archive:kit1");
    // Must be read before any events are pumped. The refresh first shows the remembered [---], and
    // the new reading of the file replaces it with [OK] in the pump below.
    checks.expect(value_of(tree, "archive:kit1", "status") == "[---]", "last state read");
    checks.expect(test::pump_until([&] { return value_of(tree, "archive:kit1", "status") == "[OK]"; }),
                  "file read again: " + value_of(tree, "archive:kit1", "status"));
    checks.expect(tk_value({tree, "item", "archive:kit1", "-tags"}) == "ok", "ok tag");
    // Marks the archive again although its file now exists. The rebuild below must then show
    // [Загрузка] and not [OK], which tells the mark apart from the state of the file.
    app.wine_tab->archive_rows.downloading_archives.insert("kit1");
    update_single_component_row(*app.wine_tab, "archive:kit1");

    // Ticks survive a rebuild by cell id; a row made invisible is dropped for good.
    _set_component_checkbox(*app.wine_tab, "app", true);
    _set_component_checkbox(*app.wine_tab, "archive:kit1", true);
    _set_component_checkbox(*app.wine_tab, "wine", true);  // no tick box: left alone
    _update_wine_status(*app.wine_tab);
    // The cell and the map are checked together, as the tick lives in both and a rebuild has to
    // keep them in step.
    checks.expect(value_of(tree, "app", "selected") == "☑" && app.wine_tab->wine_checkboxes["app"], "app ticked");
    checks.expect(value_of(tree, "archive:kit1", "selected") == "☑", "archive ticked");
    // Two blanks are what a row without a tick box shows in this column.
    checks.expect(value_of(tree, "wine", "selected") == "  ", "wine has no tick box");
    checks.expect(value_of(tree, "archive:kit1", "status") == "[Загрузка]", "rebuild keeps the mark");
    // Hides app while it is ticked. The rebuild takes its row away and its tick with it, so when
    // the component returns below it starts unticked.
    load_tab_catalog(cat, (dir.path() / "canary").string(), false);
    _update_wine_status(*app.wine_tab);
    checks.expect(tk_value({tree, "exists", "app"}) == "0", "invisible row gone");
    load_tab_catalog(cat, (dir.path() / "canary").string(), true);
    _update_wine_status(*app.wine_tab);
    checks.expect(value_of(tree, "app", "selected") == "☐", "not remembered");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Counts completed writes of one file in a folder.
class WriteCounter {
 public:
  // Watches the folder, not the file, because a file replaced by a rename is a new one and a watch
  // on the old one would miss it. IN_CLOSE_WRITE covers writing in place and IN_MOVED_TO a
  // finished file moved over the name. Events count from this point on.
  WriteCounter(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~WriteCounter() { ::close(fd_); }
  // Drains the waiting events and returns the total since construction, not the number of new
  // ones, so it can be called in a polling loop. The descriptor is non-blocking: with nothing
  // waiting, read returns -1 and the loop ends.
  int count() {
    // The bytes are read as inotify_event structures, so the buffer needs their alignment. One
    // read can return several events.
    alignas(inotify_event) char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      // Events vary in length: the fixed part is followed by len bytes of name with padding. With
      // a fixed part of 16 bytes and a len of 32, the next event starts 48 bytes on.
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // A len of 0 means that the event carries no name. The name ends in a zero byte, so its
        // padding does not disturb the comparison, and events for other files in the folder are
        // passed over.
        if (ev->len && name_ == ev->name) ++count_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

// Covers what is stored for the tree: which rows are open and which one is selected. It reads the
// settings file itself, so it sees what reached the disk and not what the window holds in memory.
TEST(WineTab, ExpansionSavedOnFirstRebuildKeptLaterAndSelectionBurstWrittenOnce) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_tab_catalog(dir.path() / "cat", (dir.path() / "canary").string());
    Application app(programs_tab_options(dir.path()));
    const std::string tree = app.wine_tab->tree;
    const std::string file = (dir.path() / SETTINGS_FILE_NAME).string();
    // Reads the file anew on each call, so it can be used before and after a save and inside a
    // polling loop.
    auto saved_tree = [&] { return json_object(json_object(read_settings_file(file).content, "trees"), "wine_tree"); };
    _update_wine_status(*app.wine_tab);
    const Json first = saved_tree();
    // The two entries are the rows with children: wine and the section "Наборы".
    checks.expect(first.contains("expanded_items") && first["expanded_items"].size() == 2,
                  "first rebuild opens all and writes it: " + first.dump());

    // Closing a row by command raises none of the events of a click on it, so the state is saved
    // explicitly on the next line.
    tcl_call({tree, "item", "wine", "-open", "0"});
    app.size_manager->save_tree_hierarchy_state(tree, WINE_TREE_KEY);
    _update_wine_status(*app.wine_tab);
    // A rebuild that opened every parent again, as the first one did, would give 1 here.
    checks.expect(tk_value({tree, "item", "wine", "-open"}) == "0", "a later rebuild keeps the saved state");
    checks.expect(tk_value({tree, "item", "section_archives:Наборы", "-open"}) == "1", "sections stay open");

    // Ten selection changes in one pass: one write once the debounce ends.
    checks.expect(test::pump_until([&] { return app.size_manager->_save_timers.empty(); }), "nothing pending");
    WriteCounter writes(dir.path(), SETTINGS_FILE_NAME);
    // Neighbouring entries differ, so each step really changes the selection. The last one is
    // "other", which lets the later marker "archive:kit1" be told apart from the burst.
    const char* items[] = {"wine", "other", "archive:kit1", "wine", "other", "archive:kit1", "wine", "other", "wine", "other"};
    // No events are pumped between the steps, so the ten changes fall into one debounce period.
    for (const char* item : items) tcl_call({tree, "selection", "set", item});
    checks.expect(test::pump_until([&] { return writes.count() >= 1; }), "written after the debounce");
    // A marker change after it: its own write is the second.
    tcl_call({tree, "selection", "set", "archive:kit1"});
    // The counter is called in the loop to add up the writes as they come, and its result is not
    // needed here. The condition is the marker found in the file.
    checks.expect(test::pump_until([&] {
                    writes.count();
                    return json_text(saved_tree(), "selected_item") == "archive:kit1";
                  }),
                  "marker saved");
    // Two in total: one for the burst and one for the marker change after it. More would mean that
    // the burst was written several times, which is why the message subtracts the marker's own
    // write.
    checks.expect(writes.count() == 2, "the burst wrote once: " + std::to_string(writes.count() - 1));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Replaces the window's timers with a fake scheduler on a hand-moved clock, and the clean-up
// action with a counter. The delay can then be checked exactly, without waiting and without a real
// clean-up.
TEST(WineTab, AutoCleanupRunsFromItsTimerOnlyWhenTicked) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_tab_catalog(dir.path() / "cat", (dir.path() / "canary").string());
    test::ManualClock clock(0.0);
    auto timers = std::make_shared<test::FakeScheduler>(clock);
    ApplicationOptions options = programs_tab_options(dir.path());
    options.timers = timers;
    int cleanups = 0;
    options.hooks.cleanup_space_button_clicked = [&](Application&) { ++cleanups; };
    Application app(std::move(options));
    // Runs what the start of the window has posted, so that work left from it does not change the
    // list of timers between the two readings.
    timers->run_posted();
    // The window may have timers of its own, so later lists are compared with this one and not
    // with an empty list.
    const auto armed_before = timers->pending_delays();
    _maybe_run_auto_cleanup_os(*app.wine_tab, "Установка");
    checks.expect(timers->pending_delays() == armed_before, "off: nothing armed");
    // Writes the Tcl variable behind the option directly, in place of a click on its box.
    tcl_call({"set", app.wine_tab->downloads.auto_cleanup_var, "1"});
    _maybe_run_auto_cleanup_os(*app.wine_tab, "Установка");
    auto armed = timers->pending_delays();
    // Exactly one timer more than before, and the newest is the one of 150 ms.
    checks.expect(armed.size() == armed_before.size() + 1 && armed.back() == 150, "on: a 150 ms timer");
    checks.expect(cleanups == 0, "not before the timer");
    // The clock counts in seconds, so 0.15 reaches the 150 ms timer exactly.
    timers->advance(0.15);
    checks.expect(cleanups == 1, "the action ran from its timer");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
