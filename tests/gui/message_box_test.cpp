#include "gui/message_box.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "gui/tk/tk_bridge.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

// Once the message box is up (it runs its own event loop), presses a button.
void press_when_open(const std::string& button) {
  ui_after(50, [button] {
    TclResult open = tcl_call({"winfo", "exists", ".__tk__messagebox"});
    if (open.ok && open.value == "1")
      tcl_call({".__tk__messagebox." + button, "invoke"});
    else
      press_when_open(button);
  });
}

// Console mode: the box is shown on the calling (Tk) thread and the
// operator's button is the answer. Tk lives in a forked child, so its
// state does not outlive the display.
TEST(MessageBox, ConsoleBoxIsAnsweredOnTheCallingThread) {
  QVT_XVFB_OR_SKIP(display);
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(300);
  auto result = test::run_forked(
      [] {
        test::ChildChecks checks;
        std::string error;
        if (!tcl_init(&error)) {
          std::fprintf(stderr, "Tcl: %s\n", error.c_str());
          return 2;
        }
        const std::pair<const char*, QuestionAnswer> cases[] = {
            {"yes", QuestionAnswer::yes}, {"no", QuestionAnswer::no}, {"cancel", QuestionAnswer::cancel}};
        for (const auto& [button, answer] : cases) {
          press_when_open(button);
          try {
            checks.expect(console_message_boxes().ask_yes_no_cancel("Долгая инициализация Wine", "Текст\n[вопроса] $x") ==
                              answer,
                          std::string("answer ") + button);
          } catch (const std::exception& e) {
            checks.expect(false, std::string("box failed: ") + e.what());
          }
        }
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Without a display the box cannot be shown: an error the caller logs.
TEST(MessageBox, NoDisplayRaises) {
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(120);
  auto result = test::run_forked(
      [] {
        ::unsetenv("DISPLAY");
        std::string error;
        if (!tcl_init(&error)) return 2;
        try {
          console_message_boxes().ask_yes_no_cancel("t", "x");
        } catch (const std::exception& e) {
          return std::string(e.what()).empty() ? 3 : 0;
        }
        return 4;
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
