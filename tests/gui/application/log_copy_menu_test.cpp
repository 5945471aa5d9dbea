// The copy menu and keys of the execution log `log_text` on a real window.
#include <gtest/gtest.h>

#include "gui/application/application.h"
#include "gui/tabs/terminal/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

// The steps share one window and build on each other: the text inserted at the start is what every
// copy is compared with, and the menu posted by the right click is later invoked by entry index
// without being posted again.
TEST(LogCopyMenu, MenuCopyAndSelectAllOnTheExecutionLog) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    ApplicationOptions options = test::window_options_in(dir.path());
    Application app(std::move(options));
    const std::string view = app.os_update_tab->log_text;
    // The log's tab is brought to the front first, because the pane has to be on screen to take
    // the focus and the click.
    tcl_call({app.notebook, "select", app.frame_of(TAB_MAIN)});
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", view}) == "1"; }), "log shown");
    // A disabled Tk text widget ignores insert and delete, even from code, so it is made writable
    // for the setup and disabled again afterwards.
    tcl_call({view, "configure", "-state", "normal"});
    tcl_call({view, "delete", "1.0", "end"});
    // The spaces around the second line and the trailing breaks serve the later cases: a whole
    // copy keeps the spaces and drops the breaks, while the filter gets the line trimmed on both
    // sides.
    tcl_call({view, "insert", "end", "первая строка\n  вторая строка  \n\n\n"});
    tcl_call({view, "configure", "-state", "disabled"});
    tcl_call({"focus", "-force", view});
    // Tk delivers generated key events properly only to a window with the focus, so the test waits
    // for it.
    checks.expect(test::pump_until([&] { return tk_value({"focus"}) == view; }), "focused");

    // Right click posts the menu at the pointer.
    tcl_call({"event", "generate", view, "<Button-3>", "-x", "10", "-y", "10", "-rootx", "20", "-rooty", "20"});
    const std::string menu = view + ".qvt_copy_menu";
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "ismapped", menu}) == "1"; }), "menu posted");
    std::vector<std::string> entries;
    // A separator has no -label option and asking for it would be a Tcl error, so the entry type
    // is queried first.
    for (int i = 0; i <= 3; ++i)
      entries.push_back(tk_value({menu, "type", std::to_string(i)}) == "separator"
                            ? "---"
                            : tk_value({menu, "entrycget", std::to_string(i), "-label"}));
    checks.expect(entries == std::vector<std::string>({"Копировать", "Выделить всё", "---", "Найти все"}),
                  "entries");
    checks.expect(tk_value({menu, "cget", "-tearoff"}) == "0", "no tear-off");
    tcl_call({menu, "unpost"});
    // The menu may have taken the focus; the key events below need it back on the pane.
    tcl_call({"focus", "-force", view});
    checks.expect(test::pump_until([&] {
                    return tk_value({"winfo", "ismapped", menu}) == "0" && tk_value({"focus"}) == view;
                  }),
                  "menu gone, focus back");

    // Ctrl+C in either case without a selection: the whole text less its trailing line breaks.
    for (const char* key : {"<Control-c>", "<Control-C>"}) {
      // Emptied for each key, so that the second one cannot pass on the text left by the first.
      // The capital letter is the keysym sent with Caps Lock on.
      tcl_call({"clipboard", "clear"});
      tcl_call({"event", "generate", view, key});
      checks.expect(test::pump_until([] { return tk_value({"clipboard", "get"}) == "первая строка\n  вторая строка  "; }),
                    std::string(key) + ": whole text copied: " + tk_value({"clipboard", "get"}));
    }
    // Ctrl+A selects everything and leaves the pane read-only.
    for (const char* key : {"<Control-a>", "<Control-A>"}) {
      tcl_call({view, "tag", "remove", "sel", "1.0", "end"});
      tcl_call({"event", "generate", view, key});
      // Tk ends the text with a newline of its own, which "end-1c" leaves out. The selection may
      // include it, so the comparison is by prefix, and the start is checked separately.
      checks.expect(test::pump_until([&] {
                      return tk_value({view, "get", "sel.first", "sel.last"}).starts_with(
                                 tk_value({view, "get", "1.0", "end-1c"})) &&
                             tk_value({view, "index", "sel.first"}) == "1.0";
                    }),
                    std::string(key) + ": all selected: " + tk_value({view, "tag", "ranges", "sel"}));
      checks.expect(tk_value({view, "cget", "-state"}) == "disabled", std::string(key) + ": still read-only");
      checks.expect(tk_value({view, "index", "insert"}) == "1.0", std::string(key) + ": cursor at the start");
    }
    // With a selection, copy takes just that.
    tcl_call({view, "tag", "remove", "sel", "1.0", "end"});
    // Lines count from 1, columns from 0, and the end is exclusive: columns 2 to 7 of the second
    // line skip its two spaces and cover the six letters of "вторая".
    tcl_call({view, "tag", "add", "sel", "2.2", "2.8"});
    tcl_call({menu, "invoke", "0"});
    checks.expect(tk_value({"clipboard", "get"}) == "вторая", "selection copied: " + tk_value({"clipboard", "get"}));

    // "Найти все" hands the selection's first line, trimmed, to the terminal filter.
    tcl_call({"set", "::qvt_test_filter", ""});
    // Points the terminal tab at a variable owned by the test, so that the filter text can be read
    // without the tab's own entry.
    app.terminal_tab->terminal_search_var = "::qvt_test_filter";
    tcl_call({view, "tag", "remove", "sel", "1.0", "end"});
    // From the second line to the end, trailing breaks included: "  вторая строка  " and empty
    // lines must come out as "вторая строка".
    tcl_call({view, "tag", "add", "sel", "2.0", "end"});
    tcl_call({menu, "invoke", "3"});
    checks.expect(tk_value({"set", "::qvt_test_filter"}) == "вторая строка", "filter: " + tk_value({"set", "::qvt_test_filter"}));
    bool logged = false;
    // The buffer also holds other lines, so the message is looked for anywhere in it.
    for (const auto& line : logger->get_analysis_buffer())
      logged |= line.find("[SEARCH] Заполнено поле фильтра: вторая строка...") != std::string::npos;
    checks.expect(logged, "filter line logged");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
