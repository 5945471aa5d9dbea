/*
 * Checks that a marker word and a message become one "[TASK][WORD] message" line, and that
 * printing it reaches both the log buffer and the window's own log. A recording window is
 * registered as the global GUI instance before printing and unregistered before it goes out of
 * scope; its logger is then read directly.
 */
#include "core/log/task_marker.h"

#include <gtest/gtest.h>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"

namespace qvt {
namespace {

class RecordingWindow : public GuiInstance, public PrintGuiTarget {
 public:
  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(100);
  std::vector<std::string> shown;
  std::shared_ptr<DualStreamLogger> dual_logger() override { return logger; }
  void gui_log(std::string_view message) override { shown.emplace_back(message); }
};

TEST(TaskMarker, LineFormsMarkerAndMessage) {
  // Both parts are trimmed, the marker is put in capitals, and an empty marker becomes STAGE. An
  // empty message still leaves the space after the bracket: " Done " with "" gives "[TASK][DONE]
  // ".
  struct Case {
    const char* marker;
    const char* message;
    const char* line;
  } cases[] = {
      {"start", "  Сборка  ", "[TASK][START] Сборка"},
      {"", "шаг", "[TASK][STAGE] шаг"},
      {" Done ", "", "[TASK][DONE] "},
      {"heartbeat", "идёт 10 с", "[TASK][HEARTBEAT] идёт 10 с"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_marker_line(c.marker, c.message), c.line) << c.marker;
}

TEST(TaskMarker, GoesToTheLogAndTheGuiLogWithItsLevel) {
  RecordingWindow window;
  set_gui_instance(&window);
  print_task_marker("error", "сбой", std::string("error"));
  // No level is passed here; the check on lines[1] shows that it is then logged as INFO.
  print_task_marker("start", "задача");
  set_gui_instance(nullptr);
  const auto lines = window.logger->get_analysis_buffer();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ERROR] [TASK][ERROR] сбой"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[INFO] [TASK][START] задача"), std::string::npos) << lines[1];
  EXPECT_EQ(window.shown, (std::vector<std::string>{"[TASK][ERROR] сбой", "[TASK][START] задача"}));
}

TEST(TaskMarker, NoWindowNeeded) { EXPECT_NO_THROW(print_task_marker("stage", "консоль")); }

}  // namespace
}  // namespace qvt
