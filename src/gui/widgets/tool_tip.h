// A tool tip: a small borderless window with one label, shown 500 ms after the
// pointer enters a widget and hidden when it leaves or the widget is pressed.
// Tk thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qvt {

inline constexpr int TOOL_TIP_DELAY_MS = 500;

class ToolTip {
 public:
  // Binds pointer enter, leave and primary-button press of `widget` (added to
  // its existing bindings).
  ToolTip(std::string widget, std::string text);
  // Hides the tip; the bindings then do nothing.
  ~ToolTip();
  ToolTip(const ToolTip&) = delete;
  ToolTip& operator=(const ToolTip&) = delete;

  // For buttons whose caption changes; null becomes empty (an empty tip never shows).
  void set_text(const std::optional<std::string>& text);

  const std::string& widget() const;
  const std::string& text() const;
  // The tip window's path while shown, else empty.
  const std::string& tip_window() const;

  // What the bindings call.
  void on_enter();
  void on_leave();
  void show_tip();
  void hide_tip();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qvt
