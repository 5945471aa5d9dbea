/*
 * Drives a ToolTip on a real Tk button in a child process under a virtual display and watches its
 * window through tip_window(), which is empty while no tip is shown. Pointer events are generated
 * by hand, and the event loop is pumped so that timers can fire. One tip goes through an early
 * leave, a normal showing, a press and the loss of its text, so each stage starts from the hidden
 * state the one before it left.
 */
#include "gui/widgets/tool_tip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/identity.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

// Tk handles a generated event at once by default, so the widget's bindings have run when this
// returns.
void pointer_event(const std::string& widget, const char* event) { tcl_call({"event", "generate", widget, event}); }

// Enter shows the tip after its timer, placed below the widget; a Leave before
// the timer fires shows nothing; an empty text never shows; data stays text.
TEST(ToolTip, ShowsAfterItsDelayAndNotWhenLeftEarly) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::run_tk_child([&](ChildChecks& checks) {
    tcl_call({"button", ".b", "-text", "Кнопка"});
    tcl_call({"pack", ".b", "-padx", "40", "-pady", "40"});
    test::pump_until([] { return tk_value({"winfo", "viewable", ".b"}) == "1"; });
    // The process id keeps the name apart from that of a parallel run.
    const std::string canary = "/tmp/qvt-tooltip-canary-" + std::to_string(::getpid());
    // Brackets, a dollar sign and an unbalanced brace: evaluated as Tcl, this would run touch,
    // substitute a variable or fail to parse.
    ToolTip tip(".b", "[exec touch " + canary + "] $HOME {");

    // Leave before the timer: the timer is cancelled and nothing shows.
    pointer_event(".b", "<Enter>");
    pointer_event(".b", "<Leave>");
    bool waited = false;
    // Waiting twice the delay gives a timer that was not cancelled ample time to show the tip.
    ui_after(TOOL_TIP_DELAY_MS * 2, [&] { waited = true; });
    test::pump_until([&] { return waited; });
    checks.expect(tip.tip_window().empty(), "no tip after an early Leave");

    pointer_event(".b", "<Enter>");
    checks.expect(test::pump_until([&] { return !tip.tip_window().empty(); }), "tip shown after Enter");
    checks.expect(tk_value({"winfo", "class", tip.tip_window()}) == APP_NAME,
                  "tip class: " + tk_value({"winfo", "class", tip.tip_window()}));
    const std::string label = tip.tip_window() + ".label";
    checks.expect(tk_value({label, "cget", "-text"}) == "[exec touch " + canary + "] $HOME {", "text shown literally");
    checks.expect(tk_value({label, "cget", "-background"}) == "#ffffe0", "tip background");
    checks.expect(!std::filesystem::exists(canary), "no command ran");
    // Lets Tk finish pending geometry work before the positions are read.
    tcl_call({"update"});
    const int x = std::stoi(tk_value({"winfo", "rootx", tip.tip_window()}));
    const int y = std::stoi(tk_value({"winfo", "rooty", tip.tip_window()}));
    const int bx = std::stoi(tk_value({"winfo", "rootx", ".b"}));
    // The bottom edge of the button: with rooty 40 and height 30 it is 70, and the tip belongs at
    // 75.
    const int by = std::stoi(tk_value({"winfo", "rooty", ".b"})) + std::stoi(tk_value({"winfo", "height", ".b"}));
    checks.expect(x == bx + 20 && y == by + 5, "placed at +20/+5: " + std::to_string(x - bx) + "/" + std::to_string(y - by));
    pointer_event(".b", "<ButtonPress-1>");
    checks.expect(tip.tip_window().empty(), "a press hides the tip");

    tip.set_text(std::nullopt);
    pointer_event(".b", "<Enter>");
    // Without this reset the pump below would end at once, before the delay had passed.
    waited = false;
    ui_after(TOOL_TIP_DELAY_MS * 2, [&] { waited = true; });
    test::pump_until([&] { return waited; });
    checks.expect(tip.tip_window().empty(), "a tip without text never shows");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
