// A private X display for a test: starts Xvfb on a free display number
// (Xvfb picks it and reports it through -displayfd) and stops it at the end.
// No window manager runs on it, so a window's geometry is exactly what the
// program set.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qvt::test {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of `screen` ("WxHxDepth") and waits until it
  // accepts clients (up to 30 s).
  explicit XvfbDisplay(const std::string& screen = "1280x1024x24");
  // Stops Xvfb and restores DISPLAY if set_display_env() changed it.
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& error() const { return error_; }
  // ":<n>"
  const std::string& display() const { return display_; }
  // Points DISPLAY of this process at the display until destruction.
  void set_display_env();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
  bool env_changed_ = false;
  std::optional<std::string> saved_display_;
};

// Empty when Xvfb can be started here; otherwise why not.
std::string xvfb_unavailable_reason();

// Starts a display for the current test and points DISPLAY at it, or skips
// the test with the reason. Declare it as the first statement of the test.
#define QVT_XVFB_OR_SKIP(var)                                  \
  ::qvt::test::XvfbDisplay var;                                \
  if (!var.ok()) GTEST_SKIP() << "Xvfb: " << var.error();      \
  var.set_display_env()

// The same with a screen of the given size ("1920x1080x24").
#define QVT_XVFB_SCREEN_OR_SKIP(var, screen)                   \
  ::qvt::test::XvfbDisplay var(screen);                        \
  if (!var.ok()) GTEST_SKIP() << "Xvfb: " << var.error();      \
  var.set_display_env()

}  // namespace qvt::test
