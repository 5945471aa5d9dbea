#include "gui/widgets/copy_paste.h"

#include <gtest/gtest.h>

#include "gui/tk/tk_bridge.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

std::string clipboard() {
  TclResult r = tcl_call({"clipboard", "get"});
  return r.ok ? r.value : "<empty>";
}

// The menu and the keys on an entry field and a text pane.
TEST(CopyPaste, MenuAndKeysOnEntryAndText) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::run_tk_child([&](ChildChecks& checks) {
    tcl_call({"entry", ".e"});
    tcl_call({"text", ".t", "-height", "4"});
    tcl_call({"pack", ".e", ".t"});
    test::pump_until([] { return tk_value({"winfo", "viewable", ".t"}) == "1"; });
    // The widget's own Ctrl+A binding would record itself; the shortcut must stop it.
    bool own_binding_ran = false;
    const std::string own = tcl_register_callback([&](const std::vector<std::string>&) { own_binding_ran = true; });
    tcl_call({"bind", ".e", "<Control-a>", own});
    add_copy_paste_support(".e");
    add_copy_paste_support(".t");
    tcl_call({".e", "insert", "0", "поле [exec x] $HOME"});

    // No selection: "Вырезать" disabled, "Копировать" takes the whole field.
    const std::string menu = prepare_copy_paste_menu(".e");
    checks.expect(tk_value({menu, "entrycget", "0", "-label"}) == "Копировать", "first item");
    checks.expect(tk_value({menu, "entrycget", "2", "-label"}) == "Вырезать", "third item");
    checks.expect(tk_value({menu, "entrycget", "2", "-state"}) == "disabled", "cut disabled without a selection");
    checks.expect(tk_value({menu, "entrycget", "0", "-state"}) == "normal", "copy enabled");
    checks.expect(tk_value({menu, "cget", "-tearoff"}) == "0", "no tear-off");
    tcl_call({menu, "invoke", "0"});
    checks.expect(clipboard() == "поле [exec x] $HOME", "copy took the whole field: " + clipboard());

    // Ctrl+A, then Ctrl+X act as the menu; the widget's own binding does not run.
    tcl_call({"focus", "-force", ".e"});
    tcl_call({"event", "generate", ".e", "<Control-a>"});
    checks.expect(tk_value({".e", "selection", "present"}) == "1", "Ctrl+A selected all");
    checks.expect(!own_binding_ran, "the widget's own Ctrl+A binding did not run");
    checks.expect(tk_value({menu, "entrycget", "2", "-state"}) == "disabled", "menu state is refreshed on posting only");
    checks.expect(tk_value({prepare_copy_paste_menu(".e"), "entrycget", "2", "-state"}) == "normal", "cut enabled with a selection");
    tcl_call({"event", "generate", ".e", "<Control-x>"});
    checks.expect(tk_value({".e", "get"}).empty(), "Ctrl+X emptied the field");
    checks.expect(clipboard() == "поле [exec x] $HOME", "Ctrl+X copied");

    // Ctrl+V into the text pane at the cursor, Ctrl+C without a selection drops trailing line breaks.
    tcl_call({"focus", "-force", ".t"});  // key events go to the focus window
    tcl_call({".t", "insert", "end", "строка\n\n"});
    tcl_call({".t", "mark", "set", "insert", "1.0"});
    tcl_call({"event", "generate", ".t", "<Control-v>"});
    checks.expect(tk_value({".t", "get", "1.0", "end-1c"}) == "поле [exec x] $HOMEстрока\n\n", "pasted at the cursor");
    tcl_call({"event", "generate", ".t", "<Control-c>"});
    checks.expect(clipboard() == "поле [exec x] $HOMEстрока", "copy without selection: " + clipboard());

    // An empty clipboard changes nothing.
    tcl_call({"clipboard", "clear"});
    const std::string before = tk_value({".t", "get", "1.0", "end-1c"});
    tcl_call({"event", "generate", ".t", "<Control-v>"});
    checks.expect(tk_value({".t", "get", "1.0", "end-1c"}) == before, "Ctrl+V with an empty clipboard");
    // Select all in the text pane puts the cursor at the start.
    tcl_call({"event", "generate", ".t", "<Control-a>"});
    checks.expect(tk_value({".t", "index", "insert"}) == "1.0", "cursor at the start");
    checks.expect(!tk_value({".t", "tag", "ranges", "sel"}).empty(), "text selected");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
