// The confirmation dialog on a real window, answered as an operator would:
// keys and clicks sent by `event generate` while the caller waits inside it.
#include "gui/tabs/programs/flows/confirm_dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/config/catalog.h"
#include "gui/application/application.h"
#include "gui/tk/tab_tcl.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/window/layout_judge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// An installed Wine prefix with a missing program under it, a hidden
// component, and an archive section with two archives.
void load_confirm_catalog(const fs::path& dir) {
  // The files decide the states: wine_ok is written, so Wine counts as installed, while the
  // program's path is never created. `dir` may be missing beforehand.
  fs::create_directories(dir);
  std::ofstream(dir / "wine_ok") << "x";
  Json components = Json::array();
  components.push_back({{"id", "wine"}, {"name", "Wine"}, {"category", "wine_environment"}, {"gui_selectable", true},
                        {"wineprefix_path", (dir / "prefix").string()}, {"check_paths", {(dir / "wine_ok").string()}}});
  // The dependency on "wine" is what places this row under the Wine row, as the expected rows of
  // the first test show.
  components.push_back({{"id", "app"}, {"name", "Программа"}, {"dependencies", {"wine"}}, {"gui_selectable", true},
                        {"check_paths", {(dir / "missing").string()}}});
  // Selectable but without a row: asking for it must neither add a line to the dialog nor raise
  // its count.
  components.push_back({{"id", "hidden"}, {"name", "Скрытый"}, {"visible_in_gui", false}, {"gui_selectable", true}});
  Json archives = Json::array();
  // Neither archive file exists. In the tree their rows carry the prefix "archive:", so "a2" is
  // found as "archive:a2".
  archives.push_back({{"id", "a1"}, {"always_visible", true}, {"local_path", (dir / "a1.tar.gz").string()}});
  archives.push_back({{"id", "a2"}, {"always_visible", true}, {"local_path", (dir / "a2.tar.gz").string()}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// `n` selectable programs at the top level.
void load_many(const fs::path& dir, int n) {
  // Ids run from p0 to p(n-1), and the test builds the same ids for its request. No record has a
  // dependency, so none is nested.
  Json components = Json::array();
  for (int i = 0; i < n; ++i)
    components.push_back({{"id", "p" + std::to_string(i)}, {"name", "Программа номер " + std::to_string(i)},
                          {"gui_selectable", true}, {"check_paths", {(dir / "missing").string()}}});
  build_catalog_tables(Json{{"components", components}, {"archives", Json::array()}}, std::nullopt);
}

ApplicationOptions confirm_tab_options(const fs::path& dir) {
  ApplicationOptions options = test::window_options_in(dir);
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  return options;
}

using test::click;

// Every row of the dialog's tree, depth first: (item, tag, selected, path).
std::vector<std::vector<std::string>> dialog_rows(const std::string& tree) {
  // The walk starts at "", the invisible root of a Tk tree, and adds each row before its children,
  // so parents precede descendants. It is a std::function because the lambda has to call itself by
  // name.
  std::vector<std::vector<std::string>> rows;
  std::function<void(const std::string&)> walk = [&](const std::string& parent) {
    for (const auto& item : tab_tcl::items(tk_value({tree, "children", parent}))) {
      rows.push_back({item, tk_value({tree, "item", item, "-tags"}), tk_value({tree, "set", item, "selected"}),
                      tk_value({tree, "set", item, "path"})});
      walk(item);
    }
  };
  walk("");
  return rows;
}

// A key sent once the window system has given the dialog the focus: before
// that, Tk drops key events meant for it.
void key(const std::string& widget, const std::string& keysym) {
  // The condition has a side effect: each poll that finds the focus elsewhere asks for it again
  // and reports false, so the key goes out only on a later poll that sees the focus in place.
  // Strings are captured by value because this function returns before the key is sent.
  test::when(
      [widget] {
        if (tk_value({"focus"}) == widget) return true;
        tcl_call({"focus", "-force", widget});  // again: the first may come before the server maps the window
        return false;
      },
      [widget, keysym] { test::press(widget, keysym); });
}

// The ways an operator can end the dialog. Only the first two mean yes.
enum class Answer { ok_click, return_key, escape_key, cancel_click, close_button };

// Both keys go to the OK button, so Escape has to refuse even while OK has the focus. They are
// sent later, once the focus arrives, and the dialog may still be open when this returns. Closing
// runs the script registered for WM_DELETE_WINDOW directly, so no window manager is needed.
void answer(const std::string& top, Answer how) {
  switch (how) {
    case Answer::ok_click: click(top + ".buttons.ok"); break;
    case Answer::return_key: key(top + ".buttons.ok", "Return"); break;
    case Answer::escape_key: key(top + ".buttons.ok", "Escape"); break;
    case Answer::cancel_click: click(top + ".buttons.cancel"); break;
    case Answer::close_button: tcl_call({"eval", tk_value({"wm", "protocol", top, "WM_DELETE_WINDOW"})}); break;
  }
}

// Each case opens the dialog, reads it from a callback while the caller is blocked inside it, and
// answers it. What was seen is compared only after the call has returned.
TEST(WineConfirmDialog, ShowsTheBranchAndAnswersAsPressed) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    // Built before the window, so that the main tree the dialog copies from is filled from this
    // catalog.
    load_confirm_catalog(dir.path() / "cat");
    Application app(confirm_tab_options(dir.path()));
    _update_wine_status(*app.wine_tab);
    using Rows = std::vector<std::vector<std::string>>;
    // Each expected row is item, tag, selected mark and path, in the order dialog_rows gives. In
    // this dialog the path column shows the action: "Установить" for a chosen row and nothing for
    // an ancestor.
    struct Case {
      const char* name;
      std::vector<std::string> components, archives;
      std::string ok_text;
      Answer how;
      bool expected;
      std::string summary;
      Rows rows;
    };
    // The summary counts chosen rows, not displayed ones. With "app" and "hidden" requested, two
    // rows appear, Wine and the program, but the count is 1: Wine is only an ancestor and "hidden"
    // has no row. When Wine itself is requested too, the same two rows count as 2.
    const Case cases[] = {
        {"empty lists", {}, {}, "Установить", Answer::ok_click, true, "Будет установлено: 0", {}},
        {"install under the ancestor", {"app", "hidden"}, {}, "Установить", Answer::return_key, true,
         "Будет установлено: 1",
         {{"wine", "action_other", "", ""}, {"app", "action_target_install", "☑", "Установить"}}},
        {"an archive under its section", {}, {"a2"}, "Установить", Answer::escape_key, false, "Будет установлено: 1",
         {{"section_autonomous", "action_other", "", ""}, {"archive:a2", "action_target_install", "☑", "Установить"}}},
        {"removal in capitals", {"wine", "app"}, {}, "УДАЛИТЬ", Answer::cancel_click, false, "Будет удалено: 2",
         {{"wine", "action_target_remove", "☑", "УДАЛИТЬ"}, {"app", "action_target_remove", "☑", "УДАЛИТЬ"}}},
        {"closed by the window manager", {"app"}, {}, "Удалить", Answer::close_button, false, "Будет удалено: 1",
         {{"wine", "action_other", "", ""}, {"app", "action_target_remove", "☑", "Удалить"}}},
    };
    for (const auto& c : cases) {
      // Starts empty, so if the dialog never opens the summary comparison fails instead of passing
      // on values from an earlier case.
      auto seen = std::make_shared<std::pair<std::string, Rows>>();
      // Has to be registered first: _ask_confirm_tree does not return until someone answers, and
      // this callback is what does.
      test::when_open(".wine_confirm", [seen, how = c.how](const std::string& top) {
        seen->first = tk_value({top + ".buttons.summary", "cget", "-text"});
        seen->second = dialog_rows(top + ".content.tree");
        answer(top, how);
      });
      const bool got = _ask_confirm_tree(*app.wine_tab, "Подтверждение", c.components, c.archives, c.ok_text);
      checks.expect(got == c.expected, std::string(c.name) + ": answer");
      checks.expect(seen->first == c.summary, std::string(c.name) + ": summary " + seen->first);
      checks.expect(seen->second == c.rows, std::string(c.name) + ": rows");
      // Every way of answering must remove the dialog. The cases reuse one window name, so a
      // leftover could be taken for the next case's dialog.
      checks.expect(test::mapped_toplevel(".wine_confirm").empty(), std::string(c.name) + ": closed");
    }
    // The ancestors' colour and the action's.
    test::when_open(".wine_confirm", [&](const std::string& top) {
      const std::string tree = top + ".content.tree";
      checks.expect(tk_value({tree, "tag", "configure", "action_other", "-foreground"}) == "gray", "grey ancestors");
      checks.expect(tk_value({tree, "tag", "configure", "action_target_install", "-foreground"}) == "green", "green");
      checks.expect(tk_value({"wm", "title", top}) == "Подтверждение установки", "title");
      // The dialog holds the Tk grab, so input to the other windows of the application is blocked
      // while it is open.
      checks.expect(tk_value({"grab", "current"}) == top, "modal");
      // Comes last, because the dialog's widgets cannot be queried once it has been answered.
      answer(top, Answer::ok_click);
    });
    checks.expect(_ask_confirm_tree(*app.wine_tab, "Подтверждение установки", {"app"}, {}, "Установить"), "OK click");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The rows far exceed the screen, so the dialog must limit its height and scroll, while its
// buttons, summary and headings stay fully visible.
TEST(WineConfirmDialog, TwoHundredRowsFitASmallScreen) {
  // The screen size is fixed because the limits below, 680, 768 and 1024, are worked out from it.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_many(dir.path(), 200);
    Application app(confirm_tab_options(dir.path()));
    _update_wine_status(*app.wine_tab);
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) ids.push_back("p" + std::to_string(i));
    test::when_open(".wine_confirm", [&](const std::string& top) {
      // The checks run in a second, later callback. It copies `top` and `tree` because this one
      // will have returned by then; `checks` can stay a reference, since the caller is still
      // waiting inside _ask_confirm_tree.
      const std::string tree = top + ".content.tree";
      // Wait for the column fitting, which runs when idle after the dialog shows.
      test::when([tree] { return tk_value({tree, "column", "path", "-stretch"}) == "0"; }, [&, top, tree] {
        // Completes pending geometry work, so the rectangles measured next are the final ones.
        tcl_call({"update", "idletasks"});
        const auto rect = test::screen_rect(top);
        // The limit fits the next check: a top margin of 8 plus 680 gives 688, which is 768 less
        // the 80 kept free at the bottom.
        checks.expect(rect.height <= 680, "no taller than 680: " + std::to_string(rect.height));
        checks.expect(rect.y >= 8 && rect.y + rect.height <= 768 - 80, "inside the work area");
        checks.expect(rect.x >= 0 && rect.x + rect.width <= 1024, "on screen");
        checks.expect(tk_value({"winfo", "ismapped", top + ".content.scroll"}) == "1", "scrollbar shown");
        // A tree that took all the height would push these out at the bottom, so each one's lower
        // edge must lie within the dialog.
        for (const char* w : {".buttons.summary", ".buttons.ok", ".buttons.cancel"}) {
          const auto r = test::screen_rect(top + w);
          checks.expect(tk_value({"winfo", "ismapped", top + w}) == "1" && r.y + r.height <= rect.y + rect.height,
                        std::string("visible: ") + w);
        }
        checks.expect(tk_value({top + ".buttons.summary", "cget", "-text"}) == "Будет установлено: 200", "count");
        for (const char* column : {"selected", "component", "status", "availability", "path"}) {
          // Measures the heading text in the heading font; a column narrower than that would cut
          // its title off.
          const int need = tab_tcl::to_int(
              tk_value({"font", "measure", "TkHeadingFont", tk_value({tree, "heading", column, "-text"})}));
          checks.expect(tab_tcl::to_int(tk_value({tree, "column", column, "-width"})) >= need,
                        std::string("heading not clipped: ") + column);
        }
        // Each reported problem becomes a failure with its own text; an empty list adds nothing.
        for (const auto& problem : test::judge_layout(top)) checks.expect(false, problem);
        answer(top, Answer::return_key);
      });
    });
    checks.expect(_ask_confirm_tree(*app.wine_tab, "Подтверждение установки", ids, {}, "Установить"), "confirmed");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
