// The Wine 9 dependency log on a real package: a .deb built by dpkg-deb with a
// Depends field folded over several lines, packed into the Kelmora Wine
// archive below a folder (so the member is found by its base name), and read
// back with the real dpkg-deb.
#include "managers/wine_deb_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log/dual_stream_logger.h"
#include "support/apt/apt_kit.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

class WineDebInfoTest : public ::testing::Test {
 protected:
  WineDebInfoTest() {
    set_global_dual_logger(logger);
    paths.kelmora_dir = (tmp / "Kelmora").string();
    paths.temp_root = (tmp / "vartmp").string();
    fs::create_directories(paths.temp_root);
  }
  ~WineDebInfoTest() override { set_global_dual_logger(nullptr); }

  // Analysis lines without time stamp and level.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : logger->get_analysis_buffer()) {
      const auto at = line.find("] ", line.find("] ") + 2);
      out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : logger->get_analysis_buffer())
      if (line.find("[WARNING]") != std::string::npos) out.push_back(line);
    return out;
  }

  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(1000);
  test::TempDir tmp;
  WineDebInfoPaths paths;
};

TEST_F(WineDebInfoTest, LogsTheFoldedDependsBlockBetweenTheMarkers) {
  test::DebSpec spec;
  spec.package = "wine";
  spec.version = "9.0-1";
  spec.architecture = "amd64";
  spec.depends = "libc6 (>= 2.28),\n libqvt-wine1 | libqvt-wine2,\n qvt-fonts";
  std::string error;
  const fs::path deb = test::build_deb(tmp / "debs" / "pkgs", spec, &error, tmp / "scratch");
  ASSERT_FALSE(deb.empty()) << error;
  fs::create_directories(tmp / "Kelmora" / "Wine");
  const auto tar = test::run_subprocess({"tar", "-czf", (tmp / "Kelmora/Wine/wine_packages.tar.gz").string(), "-C",
                                         (tmp / "debs").string(), "pkgs"});
  ASSERT_EQ(tar.exit_code, 0) << tar.all();

  _log_wine9_deb_depends(paths);
  const auto got = lines();
  const auto start = std::find(got.begin(), got.end(), "[WINE-DEB-INFO] ===== Depends (wine_9.0-1_amd64.deb) =====");
  ASSERT_NE(start, got.end());
  const std::vector<std::string> block(start + 1, std::find(start, got.end(), "[WINE-DEB-INFO] " + std::string(40, '=')));
  EXPECT_EQ(block, (std::vector<std::string>{" Depends: libc6 (>= 2.28),", "  libqvt-wine1 | libqvt-wine2,",
                                             "  qvt-fonts"}));
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(fs::is_empty(paths.temp_root));
}

TEST_F(WineDebInfoTest, WithoutTheArchiveOneWarningAndNoTemporaryFolder) {
  _log_wine9_deb_depends(paths);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("[WINE-DEB-INFO] Архив не найден: " + paths.kelmora_dir + "/Wine/wine_packages.tar.gz"),
            std::string::npos);
  EXPECT_TRUE(lines().front().starts_with("[WINE-DEB-INFO] astra_version="));

  // An archive without the member: the warning names the file that was not extracted.
  fs::create_directories(tmp / "Kelmora" / "Wine");
  tmp.write("other/readme.txt", "x");
  ASSERT_EQ(test::run_subprocess({"tar", "-czf", (tmp / "Kelmora/Wine/wine_packages.tar.gz").string(), "-C",
                                  (tmp / "other").string(), "readme.txt"})
                .exit_code,
            0);
  _log_wine9_deb_depends(paths);
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find("[WINE-DEB-INFO] .deb не извлечён: "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(paths.temp_root));
}

}  // namespace
}  // namespace qvt
