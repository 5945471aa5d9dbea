#include "gui/widgets/button_state.h"

#include <gtest/gtest.h>

#include "gui/tk/tk_bridge.h"
#include "support/window/layout_judge.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

// The colour memory is the first disabling's: painting an enabled button green
// does not change what a later enabling restores. Colours are read back from
// the screen too.
TEST(ButtonState, RestoresTheColourOfTheFirstDisabling) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::run_tk_child([&](ChildChecks& checks) {
    tcl_call({"button", ".b", "-text", "Установить", "-background", "#0000ff", "-activebackground", "#0000ff"});
    tcl_call({"ttk::button", ".themed", "-text", "Тема"});
    tcl_call({"pack", ".b", ".themed", "-padx", "20", "-pady", "20", "-ipadx", "30", "-ipady", "10"});
    struct Step {
      const char* action;  // "normal", "disabled", or a colour to paint
      const char* state;
      const char* background;
    };
    const Step steps[] = {
        {"disabled", "disabled", "#C0C0C0"}, {"normal", "normal", "#0000ff"},  {"#00ff00", "normal", "#00ff00"},
        {"DISABLED", "disabled", "#C0C0C0"}, {"Normal", "normal", "#0000ff"},
    };
    for (const auto& step : steps) {
      const std::string action = step.action;
      if (action.starts_with("#"))
        tcl_call({".b", "configure", "-background", action});
      else
        set_button_state_with_color(".b", action);
      checks.expect(tk_value({".b", "cget", "-state"}) == step.state, action + ": state " + tk_value({".b", "cget", "-state"}));
      checks.expect(tk_value({".b", "cget", "-background"}) == step.background,
                    action + ": background " + tk_value({".b", "cget", "-background"}));
    }
    // A themed button has no background: the state alone is applied.
    set_button_state_with_color(".themed", "disabled");
    checks.expect(tk_value({".themed", "state"}).find("disabled") != std::string::npos, "themed button disabled");

    // On screen: grey while disabled, blue again when enabled.
    set_button_state_with_color(".b", "disabled");
    test::pump_until([] { return tk_value({"winfo", "viewable", ".b"}) == "1"; });
    tcl_call({"update"});
    const test::ScreenRect r = test::screen_rect(".b");
    std::string error;
    auto shot = test::ScreenShot::take(display.display(), "button_state_disabled", &error);
    checks.expect(shot.has_value(), error);
    if (shot) checks.expect(shot->colour_at(r.x + 6, r.y + 6) == "#c0c0c0", "disabled on screen: " + shot->colour_at(r.x + 6, r.y + 6));
    set_button_state_with_color(".b", "normal");
    tcl_call({"update"});
    shot = test::ScreenShot::take(display.display(), "button_state_enabled", &error);
    if (shot) checks.expect(shot->colour_at(r.x + 6, r.y + 6) == "#0000ff", "enabled on screen: " + shot->colour_at(r.x + 6, r.y + 6));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
