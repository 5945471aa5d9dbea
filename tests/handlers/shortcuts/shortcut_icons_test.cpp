// Shortcut icons: the order in which a configured icon is looked for, the
// best PNG of icotool's output, and icons taken out of tiny Windows programs
// made at test time with the real icoutils. Runs with HOME at a test folder
// and without SUDO_USER, so the cache is that folder's.
#include "handlers/shortcuts/shortcut_icons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/slots.h"
#include "support/fakes/handler_fixtures.h"
#include "support/files/pe_fixture.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Width of a PNG file from its IHDR chunk.
int png_width(const fs::path& file) {
  const std::string data = test::TempDir::read(file);
  if (data.size() < 24 || data.compare(1, 3, "PNG") != 0) return -1;
  return (static_cast<unsigned char>(data[16]) << 24) | (static_cast<unsigned char>(data[17]) << 16) |
         (static_cast<unsigned char>(data[18]) << 8) | static_cast<unsigned char>(data[19]);
}

TEST(ShortcutIcons, BestPng) {
  using Entries = std::vector<std::pair<std::string, std::uintmax_t>>;
  const std::pair<Entries, std::optional<std::string>> cases[] = {
      {{{"app_1_32x32x32.png", 9000}, {"app_2_48x48x32.png", 100}}, "app_2_48x48x32.png"},
      {{{"a.png", 100}, {"b.png", 300}, {"c.png", 200}}, "b.png"},
      {{{"first.png", 100}, {"second.png", 100}}, "first.png"},
      {{{"app_1_16x16x4.png", 50}, {"notes.txt", 99999}, {"app_2_16x16x32.png", 80}}, "app_2_16x16x32.png"},
      {{{"readme", 10}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [entries, best] : cases) EXPECT_EQ(best_png_name(entries), best);
  EXPECT_EQ(png_score("app.exe_14_1_3_48x48x1.png", 7), std::make_pair(2304LL, std::uintmax_t{7}));
}

class ShortcutIconsLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string()).set("SUDO_USER", std::nullopt);
    set_gui_instance(&log_);
  }
  void TearDown() override { set_gui_instance(nullptr); }
  test::TempDir home_;
  test::TempDir start_;
  test::ScopedEnv env_;
  test::LogWindow log_;
};

// The cache file's name: the first 16 hex digits of sha256("<id>:<path>").
TEST_F(ShortcutIconsLocal, CachePath) {
  const std::string exe = "/home/u/.wine-pellitor/drive_c/App/app.exe";
  const std::string cache = _cache_path_for_exe("tool", exe);
  std::ofstream(start_ / "key", std::ios::binary) << "tool:" << exe;
  const auto sum = test::run_subprocess({"sha256sum", (start_ / "key").string()});
  EXPECT_EQ(cache, (home_ / ".local/share/icons/qvt-shortcuts" / (sum.out.substr(0, 16) + ".png")).string());
  EXPECT_NE(_cache_path_for_exe("other", exe), cache);
}

// Where Icon= comes from, in order; each row's fields are the record, the
// expected value a function of the folders.
TEST_F(ShortcutIconsLocal, LookupOrder) {
  start_.write("Icons/app.png", "png");
  home_.write("icons/mine.png", "png");
  home_.write("icons/other.xpm", "xpm");
  const auto exe = home_.write("pfx/drive_c/App/app.exe", "not a program");
  const std::string cache = _cache_path_for_exe("c", exe.string());
  struct Case {
    Json record;
    std::string exe;
    std::string icon;
  };
  const Case cases[] = {
      {{{"icon_bundled", "Icons/app.png"}, {"icon", "theme-name"}}, "", (start_ / "Icons/app.png").string()},
      {{{"icon_bundled", "Icons/missing.png"}, {"icon", "theme-name"}}, "", "theme-name"},
      {{{"icon", "  theme-name "}}, exe.string(), "theme-name"},
      {{{"icon", "~/icons/mine.png"}}, "", (home_ / "icons/mine.png").string()},
      {{{"icon", "~/icons/missing.png"}, {"icon_path", "~/icons/other.xpm"}}, "", (home_ / "icons/other.xpm").string()},
      {{{"icon", "C:\\icons\\x"}, {"icon_path", "~/icons/none.png"}}, "", ICON_FALLBACK_THEME},
      {Json::object(), (home_ / "pfx/missing.exe").string(), ICON_FALLBACK_THEME},
  };
  for (const auto& k : cases) EXPECT_EQ(resolve_shortcut_icon("c", k.record, k.exe, start_.path().string()), k.icon) << k.record.dump();
  // A cached icon is used without looking at the program again.
  test::TempDir cache_dir;
  fs::create_directories(fs::path(cache).parent_path());
  std::ofstream(cache) << "cached";
  EXPECT_EQ(resolve_shortcut_icon("c", Json::object(), exe.string(), ""), cache);
}

// The real tools on programs made at test time: the 48x48 PNG of a
// three-size icon group lands in the cache; a program without resources
// gives the theme fallback and no cache file.
TEST_F(ShortcutIconsLocal, IconsFromRealTools) {
  if (auto missing = test::pe_tools_missing(); !missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/deps.sh)";
  if (!_icoutils_available()) GTEST_SKIP() << "icoutils is missing (scripts/deps.sh)";
  test::TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path exe = home_ / "pfx/drive_c/App/app.exe";
  fs::create_directories(exe.parent_path());
  ASSERT_EQ(test::build_pe_with_icons(exe, {16, 32, 48}, start_ / "scratch"), "");
  const std::string icon = resolve_shortcut_icon("app", Json::object(), exe.string(), "");
  EXPECT_EQ(icon, _cache_path_for_exe("app", exe.string()));
  EXPECT_EQ(png_width(icon), 48);
  // A second component with the same program gets a file of its own.
  EXPECT_NE(resolve_shortcut_icon("app2", Json::object(), exe.string(), ""), icon);

  const fs::path bare = home_ / "pfx/drive_c/App/bare.exe";
  ASSERT_EQ(test::build_pe_without_resources(bare, start_ / "scratch2"), "");
  EXPECT_EQ(resolve_shortcut_icon("bare", Json::object(), bare.string(), ""), ICON_FALLBACK_THEME);
  EXPECT_FALSE(fs::exists(_cache_path_for_exe("bare", bare.string())));
  EXPECT_TRUE(log_.logged("[ICON] icotool не смог извлечь PNG из .ico"));
  // No temporary folder of the tools is left behind.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace qvt
