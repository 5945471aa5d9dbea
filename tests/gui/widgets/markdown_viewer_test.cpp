/*
 * Checks the Markdown viewer from two sides: the keys made from file names, and the life of its
 * window on a real Tk display. The window test works in a forked child, with a help document and a
 * release file in a temporary directory, and opens, lowers, reopens and closes the window once for
 * each catalog. The map named open ties the steps together: the viewer records its window there,
 * the second opening finds it, and Escape empties it, so the next case starts with an empty map.
 */
#include "gui/widgets/markdown_viewer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/slots.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/size_manager.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

TEST(MarkdownViewer, WindowKeys) {
  EXPECT_EQ(markdown_window_key("README.md"), "markdown_readme_dialog");
  EXPECT_EQ(markdown_window_key("HELPME.md"), "markdown_helpme_dialog");
  // Only the last extension is dropped, whatever its case, and a dot left inside the name becomes
  // an underscore: "Notes.v2.MD" gives "notes_v2".
  EXPECT_EQ(markdown_base_name("Notes.v2.MD"), "notes_v2");
}

// One window per document, raised the second time, Escape closes it; the
// text is shown as written, read-only; an emoji is removed only when the
// catalog names the running build.
TEST(MarkdownViewer, OneWindowRaisedAndClosedByEscape) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const auto help = dir.path() / "HELPME.md";
  // The four bytes are U+1F600 in UTF-8. "[exec x]" would be a command substitution if the text
  // were run through Tcl as a script, so finding it unchanged shows it was passed as data.
  std::ofstream(help) << "# Справка\n\nУлыбка \xF0\x9F\x98\x80 [exec x]\n";
  const auto release = dir.path() / "astra_version";
  std::ofstream(release) << "1.8.1\n";
  auto result = test::run_tk_child([&](ChildChecks& checks) {
    ReleasePaths paths = get_release_paths();
    paths.astra_release = release.string();
    set_release_paths(paths);
    SizeManager sizes((dir.path() / ".settings.json").string(), ".");
    std::map<std::string, std::string> open;
    struct Case {
      const char* name;
      Json builds;
      bool emoji_kept;
    };
    // The running build is the same in both cases and only the list differs: "1-7" does not name
    // release 1.8.1, so the emoji stays, while "1-8" does, so it goes.
    const Case cases[] = {{"build not listed", Json::array({"1-7"}), true}, {"build listed", Json::array({"1-8"}), false}};
    for (const auto& c : cases) {
      build_catalog_tables(Json{{"astra_build_catalog", {{"1-7", Json::object()}, {"1-8", Json::object()}}},
                                {"gui_markdown_remove_emoji_builds", c.builds},
                                {"components", Json::array()},
                                {"archives", Json::array()}},
                           std::nullopt);
      show_markdown_in_dialog(&sizes, open, help, "HELPME.md");
      checks.expect(open.size() == 1, std::string(c.name) + ": one window remembered");
      const std::string window = open.begin()->second;
      const std::string text = window + ".frame.text";
      // "end-1c" leaves out the newline that a Tk text widget keeps after its content.
      const std::string shown = tk_value({text, "get", "1.0", "end-1c"});
      checks.expect((shown.find("\xF0\x9F\x98\x80") != std::string::npos) == c.emoji_kept, std::string(c.name) + ": " + shown);
      checks.expect(shown.find("[exec x]") != std::string::npos, "text as written");
      checks.expect(tk_value({text, "cget", "-state"}) == "disabled", "read-only");
      checks.expect(tk_value({"wm", "title", window}) == "HELPME.md", "title");

      // The second opening raises the same window.
      test::pump_until([&] { return tk_value({"winfo", "viewable", window}) == "1"; });
      // Tk compares stacking order only between mapped windows and raises an error otherwise, so
      // both windows must be viewable before the order is asked for.
      test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; });
      // Put below the main window first, because a window that is already on top could not show
      // that the second opening raises it.
      tcl_call({"lower", window});
      tcl_call({"update"});
      checks.expect(tk_value({"wm", "stackorder", window, "isbelow", "."}) == "1", "lowered below the main window");
      show_markdown_in_dialog(&sizes, open, help, "HELPME.md");
      tcl_call({"update"});
      checks.expect(open.size() == 1 && open.begin()->second == window, "still one window");
      checks.expect(tk_value({"wm", "stackorder", window, "isabove", "."}) == "1", "raised above the main window");

      // The key goes to the text widget and not to the toplevel, as it would when the reader has
      // clicked into the document.
      tcl_call({"event", "generate", text, "<Escape>"});
      checks.expect(open.empty(), "Escape forgot the window");
      checks.expect(tk_value({"winfo", "exists", window}) == "0", "Escape destroyed the window");
    }
    // A missing file is logged, nothing opens.
    show_markdown_in_dialog(&sizes, open, dir.path() / "nope.md", "nope.md");
    checks.expect(open.empty(), "nothing opened for a missing file");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
