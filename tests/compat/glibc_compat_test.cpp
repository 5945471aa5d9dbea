// compat/glibc_compat.c on the path of glibc < 2.30 (Astra Linux 1.7 has
// 2.28): libc there has no waits on a chosen clock, so each is carried over to
// the older timed wait. No host this suite runs on takes that path by itself;
// the probe (tests/tools/compat_waits_probe.cpp) is linked like the
// executables with a dlvsym that knows no GLIBC_2.30, as glibc 2.28's.
#include <gtest/gtest.h>

#include "support/process/subprocess.h"
#include "support/files/test_paths.h"

namespace qvt {
namespace {

TEST(GlibcCompat, ClockWaitsWithoutGlibc230KeepTheirLimitsAndWakeOnTheEvent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "compat/ is linked only into the plain tree's executables";
#else
  test::SubprocessOptions options;
  options.timeout = std::chrono::minutes(10);  // a wait that misses its event ends at its 2-minute limit
  const auto r = test::run_subprocess({(test::test_only_bin_dir() / "qvt_compat_waits_probe").string()}, options);
  EXPECT_TRUE(r.ok()) << r.error << (r.timed_out ? " (timed out)" : "") << "\n" << r.all();
  EXPECT_NE(r.out.find("ОК: 5 ожиданий на запасном пути"), std::string::npos) << r.all();
#endif
}

}  // namespace
}  // namespace qvt
