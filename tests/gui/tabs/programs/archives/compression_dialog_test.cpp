// The compression dialog on a real window: the level the scale was moved to
// comes back only with "Создать"; "Отмена" and the close button give the
// caller's default, not confirmed. The level line follows the scale, and the
// dialog is judged unclipped on a 1024x768 screen.
#include "gui/tabs/programs/archives/compression_dialog.h"

#include <gtest/gtest.h>

#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/window/layout_judge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

using test::ChildChecks;
using test::tk_value;

TEST(CompressionDialog, LevelComesBackOnlyWithCreate) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    struct Case {
      const char* what;
      int moved_to;        // the scale's new level
      const char* finish;  // "create", "cancel" or "close"
      bool confirmed;
      int level;
    };
    const Case cases[] = {
        {"six, created", 6, "create", true, 6},
        {"none, created", 0, "create", true, 0},
        {"nine, cancelled", 9, "cancel", false, 0},
        {"three, closed", 3, "close", false, 0},
    };
    for (const auto& c : cases) {
      std::string title, start_line, moved_line, problems;
      test::when_open("archive_compression", [&](const std::string& top) {
        title = tk_value({"wm", "title", top});
        const std::string level = top + ".body.level";
        start_line = tk_value({level, "cget", "-text"});
        for (const auto& p : test::judge_layout(top)) problems += p + "\n";
        // As a drag would: the scale is set and its command runs.
        const std::string scale = top + ".body.compression.row.scale";
        tcl_call({scale, "set", std::to_string(c.moved_to) + ".4"});
        test::drain_posted();
        moved_line = tk_value({level, "cget", "-text"});
        const std::string finish = c.finish;
        if (finish == "create")
          tcl_call({top + ".body.buttons.create", "invoke"});
        else if (finish == "cancel")
          tcl_call({top + ".body.buttons.cancel", "invoke"});
        else
          tcl_call({tk_value({"wm", "protocol", top, "WM_DELETE_WINDOW"})});
      });
      const CompressionDialogResult answer = _show_component_archive_compression_dialog(app, 0);
      const std::string what = c.what;
      checks.expect(answer.confirmed == c.confirmed && answer.compression_level == c.level,
                    what + ": " + std::to_string(answer.confirmed) + " level " + std::to_string(answer.compression_level));
      checks.expect(title == "Параметры архива компонента", what + ": title " + title);
      checks.expect(start_line == "Уровень: Без сжатия", what + ": start " + start_line);
      checks.expect(moved_line == compression_level_text(c.moved_to), what + ": moved " + moved_line);
      checks.expect(problems.empty(), what + ": layout\n" + problems);
      checks.expect(test::mapped_toplevel("archive_compression").empty(), what + ": closed");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
