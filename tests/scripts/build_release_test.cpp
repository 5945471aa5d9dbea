// scripts/build_release.sh stamps the time of the build into each released
// executable and writes the same into Version.txt, so two builds of one
// version differ (window title, the self-update's comparison). The compile is
// not the point here: a stand-in cmake "builds" by copying this tree's
// portable executables; the check, the strip, the stamp and the layout are
// the script's own.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "support/machine/fake_tools.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

std::string local_minute() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

TEST(BuildRelease, StampsTheBuildTimeIntoTheExecutablesAndVersionTxt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer tree's executables are not portable, the release check refuses them";
#else
  test::TempDir tmp;
  test::FakeTools fakes;
  test::FakeToolBehaviour cmake;
  cmake.read_stdin = false;
  cmake.extra_script =
      "if [ \"$1\" = --build ]; then mkdir -p \"$2/bin\" && for n in QVT-Morvane QVT-Morvane-Auto QVT-Morvane-Min; "
      "do cp \"$QVT_TEST_PROGRAMS/$n\" \"$2/bin/\" || exit 1; done; fi";
  fakes.add("cmake", cmake);

  test::SubprocessOptions options;
  options.env = {{"PATH", fakes.path_env()},
                 {"QVT_RELEASE_BUILD_DIR", (tmp / "build-release").string()},
                 {"QVT_TEST_PROGRAMS", test::test_bin_dir().string()}};
  const fs::path release = tmp / "release";
  const std::string before = local_minute();
  const auto r = test::run_subprocess({(test::test_source_dir() / "scripts/build_release.sh").string(), release.string()},
                                      options);
  const std::string after = local_minute();
  ASSERT_TRUE(r.ok()) << r.error << r.all();

  const std::string version_txt = test::TempDir::read(release / "Version.txt");
  const auto at = version_txt.find("BUILD_TIME = ");
  ASSERT_NE(at, std::string::npos) << version_txt;
  const std::string stamped = version_txt.substr(at + 13, 16);
  EXPECT_TRUE(before <= stamped && stamped <= after)
      << "Version.txt: " << stamped << ", the build ran " << before << " .. " << after;

  const std::string marker = "QVT-BUILD-TIME:";
  for (const char* name : {"QVT-Morvane", "QVT-Morvane-Auto", "QVT-Morvane-Min"}) {
    const fs::path exe = release / "VurIvaviz" / name;
    const std::string bytes = test::TempDir::read(exe);
    const auto slot = bytes.find(marker);
    ASSERT_NE(slot, std::string::npos) << name;
    EXPECT_EQ(bytes.find(marker, slot + 1), std::string::npos) << name << ": one stamp";
    EXPECT_EQ(bytes.substr(slot + marker.size(), 16), stamped) << name << ": the time of Version.txt";
    const auto help = test::run_subprocess({exe.string(), "--help"});
    EXPECT_TRUE(help.ok() && help.out.find("Использование") != std::string::npos) << name << ": " << help.all();
  }
#endif
}

}  // namespace
}  // namespace qvt
