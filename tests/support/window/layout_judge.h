// Judges a real Tk window as an operator would see it: every mapped widget
// that shows text gets at least the width it asked for and lies inside its
// toplevel and the screen, and a notebook's tab captions fit its width.
// Colours are sampled from an X screenshot taken with xwd (x11-apps); shots
// are kept under test_artifact_dir() for CI. Tk thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvt::test {

// One line per problem ("<widget>: <what>"); empty when the window passes.
std::vector<std::string> judge_layout(const std::string& toplevel);

// A widget's place on the screen.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};
ScreenRect screen_rect(const std::string& widget);

// Where shots are kept: QVT_TEST_ARTIFACT_DIR, else <build>/test-artifacts.
std::filesystem::path test_artifact_dir();

// The screen of `display` as xwd wrote it (ZPixmap, 24 or 32 bits per pixel).
class ScreenShot {
 public:
  // Runs `xwd -root -silent` on the display and keeps the file as
  // test_artifact_dir()/<name>.xwd. Empty with `error` when it fails.
  static std::optional<ScreenShot> take(const std::string& display, const std::string& name, std::string* error);
  // "#rrggbb" of the pixel.
  std::string colour_at(int x, int y) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint32_t> rgb_;
};

}  // namespace qvt::test
