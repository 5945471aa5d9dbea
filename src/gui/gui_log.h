// The four ways into the small execution log and the stage line of the bottom
// panel: one line, the task banner, the task marker (core/log/task_marker.h)
// and a new stage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt {

class Window;

inline constexpr int TASK_BANNER_WIDTH = 65;

// One line into `log_text` through its sink; any thread, returns at once.
void add_gui_log_output(Window& window, std::string_view message);

// The banner's three lines: a rule of `width` "=" (65 unless positive), the
// title ("[<prefix>] <title>" with a prefix; "Выполнение задачи" when empty)
// and the rule again.
std::string task_banner_title(const std::string& title, const std::optional<std::string>& prefix);

// Clears the pane first (unless `clear` is false), then prints the banner with
// the GUI-log mark. Tk thread; nothing without a window. Never throws.
void prepare_gui_task_log(Window* window, const std::string& title,
                          const std::optional<std::string>& prefix = std::nullopt, bool clear = true,
                          std::optional<int> width = TASK_BANNER_WIDTH);

// A new stage text (and OS-update detail line) at the progress manager's
// current percentage, so the bar stays where it is. Any thread; on the Tk
// thread the window is redrawn at once.
void update_status(Window* window, const std::string& status, const std::string& detail = "");

}  // namespace qvt
