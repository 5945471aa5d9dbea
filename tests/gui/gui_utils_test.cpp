/*
 * Builds the whole application in a Tk child on a virtual display and drives it with Tcl commands,
 * then compares the widgets with the application's own fields. One window serves the checks in
 * sequence, and the order matters: the pump period is read while the first tab is shown, a menu is
 * posted, and then the tab is changed. The table and the menu are created by the test itself, so
 * their names and columns are known. The child's exit code carries the result back.
 */
#include "gui/gui_utils.h"

#include <gtest/gtest.h>

#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

// The tab change records the selected tab, gives the pump its new period and
// takes down a posted context menu; a null index is never active; column
// set-up stops at the first bad entry; the disk-space switch is mirrored for
// workers on every change.
TEST(GuiUtils, TabChangeColumnsAndSwitches) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::run_tk_child(
      [&](ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "light", 1);
        set_toolkit_loaded(true);
        auto logger = std::make_shared<DualStreamLogger>();
        set_global_dual_logger(logger);
        ApplicationOptions options;
        options.settings_file = (dir.path() / ".settings.json").string();
        options.kelmora_dir = (dir.path() / "Kelmora").string();
        options.redirect_output = [] {};
        options.repo_paths = repo_paths_under((dir.path() / "apt-root").string(), false);
        Application app(std::move(options));

        // Index 0 is the current tab here, so a null index treated as 0 would show up as active.
        checks.expect(!is_tab_active_func(app, std::nullopt), "null index with the first tab selected");
        checks.expect(is_tab_active_func(app, 0), "first tab active");
        checks.expect(app.tab_update_manager->_get_update_interval("terminal") == 2000, "pump slow while hidden");

        tcl_call({"menu", ".context", "-tearoff", "0"});
        tcl_call({".context", "add", "command", "-label", "x"});
        tcl_call({".context", "post", "10", "10"});
        // The menu was posted by hand, so its record is filled in by hand too; the tab change has
        // to clear both the record and the window.
        app._current_context_menu = ".context";
        tcl_call({app.notebook, "select", std::to_string(*app.terminal_tab_index())});
        // ttk reports a tab change through an event, so the new index appears only after the loop
        // has run.
        checks.expect(test::pump_until([&] { return app.current_active_tab_index == *app.terminal_tab_index(); }),
                      "selected tab recorded");
        checks.expect(app._current_context_menu.empty(), "context menu record cleared");
        checks.expect(tk_value({"winfo", "ismapped", ".context"}) == "0", "context menu taken down");
        checks.expect(app.tab_update_manager->_get_update_interval("terminal") == 200, "pump at 200 ms on its tab");
        checks.expect(is_tab_active_func(app, app.terminal_tab_index()), "terminal tab active");

        tcl_call({"ttk::treeview", ".tree", "-columns", "name size"});
        // "nope" is not a column of the tree. It stands between two valid entries, so "name" gets
        // its 210 while the 90 for "size" must not be applied.
        setup_table_columns_func(app, ".tree",
                                 {Json{{"name", "name"}, {"width", 210}, {"anchor", "w"}},
                                  Json{{"name", "nope"}, {"width", 50}}, Json{{"name", "size"}, {"width", 90}}});
        checks.expect(tk_value({".tree", "column", "name", "-width"}) == "210", "first column set");
        checks.expect(tk_value({".tree", "column", "size", "-width"}) != "90", "set-up stopped at the bad entry");
        bool logged = false;
        // The bad entry does not reach the caller as an exception; the warning in the log is its
        // trace.
        for (const auto& line : logger->get_analysis_buffer())
          logged |= line.find("[WARNING] Ошибка установки колонок таблицы:") != std::string::npos;
        checks.expect(logged, "bad column logged");

        checks.expect(app.wine_tab->check_disk_space_var.load(), "disk check on at start");
        // Writes the Tcl variable as a checkbox would. Nothing is pumped before the next check, so
        // the mirror has to follow within the write itself.
        tcl_call({"set", app.wine_tab->check_disk_space_tk_var, "0"});
        checks.expect(!app.wine_tab->check_disk_space_var.load(), "mirrored off");
        tcl_call({"set", app.wine_tab->check_disk_space_tk_var, "1"});
        checks.expect(app.wine_tab->check_disk_space_var.load(), "mirrored on");
      },
      false);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
