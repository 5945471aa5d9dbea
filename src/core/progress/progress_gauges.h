// The CPU and network gauges of the progress panel: samples from /proc, moving
// averages over the last five samples, colours and the network auto-scale.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>

#include "core/progress/progress_view.h"

namespace qvt {

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle + iowait
};

// The "cpu" line of <proc_root>/stat; nothing when it cannot be read.
std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc_root);
// Bytes received plus sent over all interfaces of <proc_root>/net/dev.
std::optional<std::uint64_t> read_net_bytes(const std::filesystem::path& proc_root);

constexpr int GAUGE_AVERAGE_WINDOW = 5;

// System-wide CPU use between two successive samples (no waiting inside a sample).
class CpuGauge {
 public:
  GaugeView sample(std::optional<CpuTimes> times);

 private:
  std::optional<CpuTimes> last_;
  std::deque<double> history_;
};

// Network speed in MB/s with a full scale that grows with fast traffic and
// shrinks slowly after two minutes of quiet.
class NetGauge {
 public:
  GaugeView sample(std::optional<std::uint64_t> bytes, double now);
  double max_network_speed() const { return max_network_speed_; }
  int low_speed_counter() const { return low_speed_counter_; }

 private:
  std::uint64_t last_net_bytes_ = 0;
  double last_net_time_ = 0.0;  // 0 before the first sample
  double max_network_speed_ = 10.0;
  int low_speed_counter_ = 0;
  std::deque<double> history_;
};

}  // namespace qvt
