// What the self-updater needs of the window: the stage label for the check's
// status, and the Tk thread for the restart's close-and-exit. The application
// object implements it beside GuiInstance (core/base/slots.h); console mode
// has none, and the updater then skips the label and cannot restart a window.
#pragma once

#include <functional>
#include <string>

namespace qvt {

class SelfUpdateWindow {
 public:
  virtual ~SelfUpdateWindow() = default;
  // Queues `fn` on the Tk thread after `delay_ms`; false when there is no Tk root.
  virtual bool post_to_tk(std::function<void()> fn, int delay_ms) = 0;
  // Whether the stage label (`wine_stage_label`) exists.
  virtual bool has_stage_label() const = 0;
  // Sets the stage label's text and foreground colour. Tk thread only.
  virtual void set_stage_label(const std::string& text, const std::string& color) = 0;
  // Destroys every child window of the root, leaves the main loop and
  // destroys the root. Tk thread only.
  virtual void close_root_window() = 0;
};

// The window's self-update host, or null (console mode, or a GUI instance
// without one).
SelfUpdateWindow* self_update_window();

}  // namespace qvt
