#include "runtime/early_logging.h"

#include <gtest/gtest.h>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {

TEST(EarlyLogging, ChoosesTheLogPair) {
  test::TempDir tmp;
  const std::string dir = (tmp / "Log").string();
  tmp.write("Log/analysis_20250101_090000.log", "old\n");
  const std::string now = "20260214_101112";
  struct Case {
    std::string env_ts, log_file;
    std::string path, ts;
    bool exported;
    bool named;  // the log-file option chose it
  } cases[] = {
      // The pair of an earlier process of the same run is reused while it exists.
      {"20250101_090000", "", dir + "/analysis_20250101_090000.log", "20250101_090000", false, false},
      // Its file deleted: a new pair.
      {"20250102_090000", "", dir + "/analysis_" + now + ".log", now, true, false},
      // Malformed stamps are ignored, also ones that would leave the folder.
      {"../../etc/x", "", dir + "/analysis_" + now + ".log", now, true, false},
      {"2025010_090000", "", dir + "/analysis_" + now + ".log", now, true, false},
      // --log-file with and without a stamp in its name.
      {"", "/srv/logs/analysis_20260101_120000.log", "/srv/logs/analysis_20260101_120000.log", "20260101_120000",
       false, true},
      {"", "/srv/logs/my.log", "/srv/logs/my.log", now, false, true},
      // The pair of an earlier process wins over the option.
      {"20250101_090000", "/srv/logs/my.log", dir + "/analysis_20250101_090000.log", "20250101_090000", false, false},
      {"", "", dir + "/analysis_" + now + ".log", now, true, false},
  };
  for (const auto& c : cases) {
    LogPairChoice got = choose_log_pair(dir, c.env_ts, c.log_file, now);
    EXPECT_EQ(got.analysis_path, c.path) << c.env_ts << " " << c.log_file;
    EXPECT_EQ(got.timestamp, c.ts) << c.env_ts << " " << c.log_file;
    EXPECT_EQ(got.export_timestamp, c.exported) << c.env_ts << " " << c.log_file;
    EXPECT_EQ(got.named, c.named) << c.env_ts << " " << c.log_file;
  }
}

TEST(EarlyLogging, TimestampFormat) {
  EXPECT_TRUE(is_log_timestamp("20260101_120000"));
  for (const char* bad : {"", "20260101120000", "2026-01-01_120000", "20260101_12000", "20260101_120000 ", "x"})
    EXPECT_FALSE(is_log_timestamp(bad)) << bad;
}

}  // namespace
}  // namespace qvt
