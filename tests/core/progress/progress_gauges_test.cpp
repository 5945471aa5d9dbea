/*
 * Checks the gauges that turn raw kernel counters into a value, a label and colours. The readers
 * parse files below a given proc root, which the tests replace with a temporary directory.
 * CpuGauge and NetGauge keep the previous sample and a short history, so each result depends on
 * the samples before it and their order matters.
 */
#include "core/progress/progress_gauges.h"

#include <gtest/gtest.h>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {

TEST(ProgressGauges, ReadsProcCounters) {
  test::TempDir proc;
  proc.write("stat", "cpu  100 5 50 800 20 3 2 0 0 0\ncpu0 1 2 3 4\n");
  proc.write("net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
             "colls carrier compressed\n"
             "    lo:    1000      10    0    0    0     0          0         0     2000      10    0    0    0     "
             "0       0          0\n"
             "  eth0:30000 20 0 0 0 0 0 0 40000 20 0 0 0 0 0 0\n");
  auto cpu = read_cpu_times(proc.path());
  ASSERT_TRUE(cpu);
  // The first line's fields add up: 100 + 5 + 50 + 800 + 20 + 3 + 2 = 980. Idle is 800 + 20, so
  // waiting for I/O counts as idle, and the cpu0 line is left out.
  EXPECT_EQ(cpu->total, 980u);
  EXPECT_EQ(cpu->idle, 820u);
  // Received and sent bytes of both interfaces, loopback included: 1000 + 2000 + 30000 + 40000.
  // The eth0 line has no space after its colon and still has to parse.
  EXPECT_EQ(read_net_bytes(proc.path()), 73000u);

  test::TempDir empty;
  EXPECT_FALSE(read_cpu_times(empty.path()));
  EXPECT_FALSE(read_net_bytes(empty.path()));
}

TEST(ProgressGauges, CpuUseBetweenSamplesWithColours) {
  CpuGauge gauge;
  GaugeView first = gauge.sample(CpuTimes{1000, 500});
  EXPECT_EQ(first.value, 0) << "the first sample only sets the reference";
  EXPECT_EQ(first.label_text, "0%");

  struct Step {
    std::uint64_t busy, idle;  // added since the previous sample
    double average;
    const char* color;
  };
  const Step steps[] = {
      {20, 80, 20, "#4CAF50"},    // 20 %
      {100, 0, 60, "#FF9800"},    // 100 %, average of 20 and 100
      {100, 0, 220.0 / 3, "#F44336"},
      {0, 100, 55, "#FF9800"},
      {0, 100, 44, "#FF9800"},
      {0, 100, 40, "#FF9800"},  // only the last five samples count: 100 100 0 0 0
  };
  // Same figures as the reference sample, so the first step is a difference of 100 in total and 80
  // idle, which is 20 % busy. The reference does not enter the average, or that step would show
  // 10.
  CpuTimes t{1000, 500};
  for (const auto& s : steps) {
    t.total += s.busy + s.idle;
    t.idle += s.idle;
    GaugeView g = gauge.sample(t);
    EXPECT_NEAR(g.value, s.average, 1e-9);
    EXPECT_EQ(g.bar_color, s.color) << s.average;
    EXPECT_EQ(g.trough_color, "#E0E0E0");
    EXPECT_EQ(g.label_color, "black");
  }
  EXPECT_EQ(gauge.sample(std::nullopt).value, 0) << "an unreadable counter shows 0";
}

TEST(ProgressGauges, NetworkSpeedScaleAndColours) {
  NetGauge gauge;
  constexpr std::uint64_t MIB = 1048576;
  std::uint64_t bytes = 5 * MIB;
  double t = 100;
  GaugeView g = gauge.sample(bytes, t);
  EXPECT_EQ(g.value, 0);
  EXPECT_EQ(g.label_text, "0.0 MB/s");
  EXPECT_EQ(g.bar_color, "#9E9E9E");

  bytes += 2 * MIB;  // 2 MB in 0.5 s
  t += 0.5;
  g = gauge.sample(bytes, t);
  EXPECT_EQ(g.label_text, "4.0 MB/s");
  EXPECT_EQ(g.value, 40);  // of the initial full scale 10
  EXPECT_EQ(g.bar_color, "#4CAF50");

  // The average is (4 + 36) / 2 = 20. It exceeds the full scale of 10, so the scale becomes 20 *
  // 1.2 = 24, and 20 / 24 gives 83 in whole percent.
  bytes += 36 * MIB;  // 36 MB/s, average 20: the scale grows to 24
  t += 1;
  g = gauge.sample(bytes, t);
  EXPECT_EQ(g.label_text, "20.0 MB/s");
  EXPECT_DOUBLE_EQ(gauge.max_network_speed(), 24.0);
  EXPECT_EQ(g.value, 83);
  EXPECT_EQ(g.bar_color, "#F44336");

  // A zero time difference must not be divided by; the speed is 0 and the scale stays.
  g = gauge.sample(bytes, t);  // no time passed
  EXPECT_EQ(g.label_text, "0.0 MB/s");
  EXPECT_EQ(g.value, 0);
  EXPECT_DOUBLE_EQ(gauge.max_network_speed(), 24.0);
}

TEST(ProgressGauges, NetworkScaleShrinksAfterTwoQuietMinutes) {
  NetGauge gauge;
  double t = 1;
  gauge.sample(0, t);
  gauge.sample(100ull * 1048576, t += 1);  // 100 MB/s: scale 120
  ASSERT_DOUBLE_EQ(gauge.max_network_speed(), 120.0);
  int quiet = 0;
  // The average needs five quiet samples to fall below 0.5 MB/s.
  while (gauge.low_speed_counter() < 119) {
    gauge.sample(100ull * 1048576, t += 1);
    ++quiet;
  }
  EXPECT_DOUBLE_EQ(gauge.max_network_speed(), 120.0);
  // The scale loses 5 % when the count reaches 120, 120 * 0.95 = 114, and again at each further
  // ten.
  gauge.sample(100ull * 1048576, t += 1);  // count 120
  EXPECT_DOUBLE_EQ(gauge.max_network_speed(), 114.0);
  for (int i = 0; i < 9; ++i) gauge.sample(100ull * 1048576, t += 1);
  EXPECT_DOUBLE_EQ(gauge.max_network_speed(), 114.0) << "only every tenth quiet second";
  gauge.sample(100ull * 1048576, t += 1);  // count 130
  EXPECT_DOUBLE_EQ(gauge.max_network_speed(), 114.0 * 0.95);
  for (int i = 0; i < 10000; ++i) gauge.sample(100ull * 1048576, t += 1);
  EXPECT_DOUBLE_EQ(gauge.max_network_speed(), 5.0) << "never below 5";
  EXPECT_GT(quiet, 0);
}

TEST(ProgressGauges, FallingCounterIsNoTraffic) {
  NetGauge gauge;
  gauge.sample(50ull * 1048576, 1);
  // The counters are unsigned, so 10 - 50 MiB would wrap round to a huge speed if it were not
  // caught.
  GaugeView g = gauge.sample(10ull * 1048576, 2);  // an interface went away
  EXPECT_EQ(g.label_text, "0.0 MB/s");
  EXPECT_EQ(g.value, 0);
}

}  // namespace
}  // namespace qvt
