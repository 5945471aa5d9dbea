/*
 * Checks the geometry of a live Tk window and reads pixel colours from a screenshot. The judge
 * lets Tk finish its layout, walks the widget tree and compares each mapped widget with what it
 * asked for, with its window and with the screen. The screenshot half is independent of Tk: it
 * runs xwd, decodes the file it wrote into packed RGB values and answers colour queries from them.
 */
#include "support/window/layout_judge.h"
#include "support/files/test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gui/tk/tk_bridge.h"
#include "support/process/subprocess.h"

namespace qvt::test {
namespace {

// A failed command gives "", and tk_int turns that into 0, so callers cannot tell a failure from
// an empty answer. Where that matters tcl_call is used directly.
std::string tk(const std::vector<std::string>& words) {
  TclResult r = tcl_call(words);
  return r.ok ? r.value : std::string();
}

int tk_int(const std::vector<std::string>& words) {
  const std::string v = tk(words);
  return v.empty() ? 0 : std::atoi(v.c_str());
}

// Tcl itself splits the list, so braced words with spaces stay whole.
std::vector<std::string> tcl_list(const std::string& list) {
  std::vector<std::string> out;
  TclResult n = tcl_call({"llength", list});
  if (!n.ok) return out;
  for (int i = 0; i < std::atoi(n.value.c_str()); ++i) out.push_back(tk({"lindex", list, std::to_string(i)}));
  return out;
}

// Parents come before their children. Tk lists a dialog among the children of its parent widget,
// so a child with another toplevel is left out with all below it.
void walk(const std::string& widget, std::vector<std::string>& out) {
  out.push_back(widget);
  for (const auto& child : tcl_list(tk({"winfo", "children", widget}))) {
    if (tk({"winfo", "toplevel", child}) != tk({"winfo", "toplevel", widget})) continue;  // another window
    walk(child, out);
  }
}

// Touching edges count as inside: x 700 with width 100 fits an outer width of 800.
bool inside(const ScreenRect& inner, const ScreenRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string describe(const ScreenRect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

// The width a notebook needs for its tab captions in one row.
int tabs_width(const std::string& notebook) {
  int total = 0;
  const std::string font = tk({"ttk::style", "lookup", "TNotebook.Tab", "-font"});
  const auto padding = tcl_list(tk({"ttk::style", "lookup", "TNotebook.Tab", "-padding"}));
  int pad = 0;
  if (padding.size() == 1) pad = 2 * std::atoi(padding[0].c_str());
  // Four values are left, top, right and bottom, so "12 4 10 4" gives 12 + 10 = 22; two values
  // give the left one twice, so "12 4" gives 24.
  if (padding.size() >= 2) pad = std::atoi(padding[0].c_str()) + std::atoi(padding[padding.size() == 4 ? 2 : 0].c_str());
  for (const auto& tab : tcl_list(tk({notebook, "tabs"}))) {
    const std::string caption = tk({notebook, "tab", tab, "-text"});
    // With a padding of 24, a caption measuring 60 px adds 60 + 24 + 4 = 88.
    total += tk_int({"font", "measure", font.empty() ? "TkDefaultFont" : font, caption}) + pad + 4;
  }
  return total;
}

}  // namespace

ScreenRect screen_rect(const std::string& widget) {
  return {tk_int({"winfo", "rootx", widget}), tk_int({"winfo", "rooty", widget}), tk_int({"winfo", "width", widget}),
          tk_int({"winfo", "height", widget})};
}

std::vector<std::string> judge_layout(const std::string& toplevel) {
  std::vector<std::string> problems;
  // Tk computes geometry when idle; without this the sizes read below could be stale.
  tcl_call({"update", "idletasks"});
  const ScreenRect window = screen_rect(toplevel);
  const ScreenRect screen{0, 0, tk_int({"winfo", "screenwidth", toplevel}), tk_int({"winfo", "screenheight", toplevel})};
  if (!inside(window, screen)) problems.push_back(toplevel + ": окно " + describe(window) + " выходит за экран");
  std::vector<std::string> widgets;
  walk(toplevel, widgets);
  for (const auto& w : widgets) {
    // Widgets on a notebook page that is not selected are unmapped and have no place on the screen
    // to judge.
    if (tk({"winfo", "ismapped", w}) != "1") continue;
    if (tk({"winfo", "class", w}) == "TNotebook") {
      // Captions are drawn by the notebook and are not widgets, so the text check below cannot
      // cover them.
      const int need = tabs_width(w);
      if (need > tk_int({"winfo", "width", w}))
        problems.push_back(w + ": заголовкам вкладок нужно " + std::to_string(need) + " px, есть " +
                           tk({"winfo", "width", w}));
    }
    // Fails for a widget without this option, such as a frame, which is then passed over.
    TclResult text = tcl_call({w, "cget", "-text"});
    if (!text.ok || text.value.empty()) continue;
    const ScreenRect r = screen_rect(w);
    // The width the widget asked its geometry manager for; less than that can cut the text. One
    // widget may add several problems, as the checks are independent.
    const int requested = tk_int({"winfo", "reqwidth", w});
    if (r.width < requested)
      problems.push_back(w + " «" + text.value + "»: ширина " + std::to_string(r.width) + " < " + std::to_string(requested));
    if (!inside(r, window)) problems.push_back(w + " «" + text.value + "»: " + describe(r) + " вне окна " + describe(window));
    if (!inside(r, screen)) problems.push_back(w + " «" + text.value + "»: " + describe(r) + " вне экрана");
  }
  return problems;
}

std::filesystem::path test_artifact_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("QVT_TEST_ARTIFACT_DIR"); dir && *dir) return dir;
  return qvt::test::test_build_dir() / "test-artifacts";
}

// Each failure goes through fail, which leaves the result empty and accepts a null error. The file
// stays on disk even when decoding fails after xwd has written it.
std::optional<ScreenShot> ScreenShot::take(const std::string& display, const std::string& name, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ScreenShot> {
    if (error) *error = why;
    return std::nullopt;
  };
  // A failure to create the folder does not throw; it shows when xwd cannot write its file.
  std::error_code ec;
  std::filesystem::create_directories(test_artifact_dir(), ec);
  const auto file = test_artifact_dir() / (name + ".xwd");
  SubprocessResult run = run_subprocess({"xwd", "-root", "-silent", "-display", display, "-out", file.string()});
  if (run.exit_code != 0) return fail("xwd: " + run.all());
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Header fields are read high byte first, whatever the pixel order: 00 00 00 6b is 107. There is
  // no bounds check here, so the size test below has to come before the first use.
  auto be32 = [&](std::size_t at) -> std::uint32_t {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  };
  if (data.size() < 100) return fail("xwd: файл слишком мал");
  const std::uint32_t header_size = be32(0), format = be32(8), width = be32(16), height = be32(20),
                      byte_order = be32(28), bits_per_pixel = be32(44), bytes_per_line = be32(48),
                      red_mask = be32(56), green_mask = be32(60), blue_mask = be32(64), ncolors = be32(76);
  if (format != 2 || (bits_per_pixel != 32 && bits_per_pixel != 24)) return fail("xwd: неожиданный формат");
  // The header's size includes the window name, and 12 bytes per colour entry follow it: a header
  // of 107 with 256 entries puts the pixels at 107 + 3072 = 3179.
  const std::size_t pixels_at = header_size + std::size_t(ncolors) * 12;
  if (data.size() < pixels_at + std::size_t(bytes_per_line) * height) return fail("xwd: файл обрезан");
  // Counts the zero bits below the mask: 0xff0000 gives 16. The test for a zero mask keeps the
  // loop from running forever.
  auto shift_of = [](std::uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  ScreenShot shot;
  shot.width_ = static_cast<int>(width);
  shot.height_ = static_cast<int>(height);
  shot.rgb_.resize(std::size_t(width) * height);
  const std::size_t step = bits_per_pixel / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows advance by bytes_per_line, not width times step, since a row may end in padding.
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pixels_at + std::size_t(y) * bytes_per_line + x * step);
      std::uint32_t v = 0;
      // Order 0 has the low byte first: 33 22 11 00 becomes 0x00112233. Any other order is read
      // from the far end, so 00 11 22 33 gives the same value.
      for (std::size_t i = 0; i < step; ++i) v |= std::uint32_t(p[byte_order == 0 ? i : step - 1 - i]) << (8 * i);
      const std::uint32_t r = (v & red_mask) >> shift_of(red_mask), g = (v & green_mask) >> shift_of(green_mask),
                          b = (v & blue_mask) >> shift_of(blue_mask);
      // Packed as 0xRRGGBB whatever the masks were, the form colour_at prints.
      shot.rgb_[std::size_t(y) * width + x] = (r << 16) | (g << 8) | b;
    }
  }
  return shot;
}

std::string ScreenShot::colour_at(int x, int y) const {
  // A point outside the shot gives "", which equals no colour.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  // Room for "#", six digits and the closing null.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", rgb_[std::size_t(y) * width_ + x]);
  return buf;
}

}  // namespace qvt::test
