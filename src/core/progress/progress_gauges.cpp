/*
 * Turns readings of the proc file system into gauge values ready to draw. The two readers return
 * running totals; each gauge keeps the previous totals, takes the difference and smooths it with
 * push_average before choosing colour and label. A first sample has nothing to compare with and
 * shows 0. The gauges keep state between calls and take no lock, so the caller must serialise the
 * calls.
 */
#include "core/progress/progress_gauges.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>

namespace qvt {
namespace {

constexpr double MAX_SHOWN_SPEED = 200.0;
constexpr double LOW_SPEED = 0.5;
constexpr int LOW_SPEED_TICKS = 120;
constexpr double MIN_FULL_SCALE = 5.0;
constexpr const char* TROUGH_COLOR = "#E0E0E0";
constexpr const char* LABEL_COLOR = "black";

double push_average(std::deque<double>& history, double value) {
  history.push_back(value);
  while (history.size() > GAUGE_AVERAGE_WINDOW) history.pop_front();
  return std::accumulate(history.begin(), history.end(), 0.0) / static_cast<double>(history.size());
}

const char* cpu_color(double value) {
  if (value < 30) return "#4CAF50";
  if (value < 70) return "#FF9800";
  return "#F44336";
}

const char* net_color(int percent) {
  if (percent < 10) return "#9E9E9E";
  if (percent < 50) return "#4CAF50";
  if (percent < 80) return "#FF9800";
  return "#F44336";
}

}  // namespace

std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc_root) {
  std::ifstream in(proc_root / "stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::istringstream fields(line);
  std::string label;
  if (!(fields >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already in user.
  std::uint64_t value[8] = {};
  int count = 0;
  while (count < 8 && fields >> value[count]) ++count;
  // Idle is the fourth column, so a shorter line is unusable; the later columns may be absent and
  // count as 0. Columns 100 0 50 800 50 give a total of 1000 and an idle time of 850.
  if (count < 4) return std::nullopt;
  CpuTimes times;
  for (int i = 0; i < count; ++i) times.total += value[i];
  times.idle = value[3] + (count > 4 ? value[4] : 0);
  return times;
}

std::optional<std::uint64_t> read_net_bytes(const std::filesystem::path& proc_root) {
  std::ifstream in(proc_root / "net" / "dev");
  if (!in) return std::nullopt;
  std::string line;
  std::uint64_t sum = 0;
  bool any = false;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    // Cut at the colon first, because the first number may follow it without a blank.
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[9] = {};
    int count = 0;
    while (count < 9 && fields >> v[count]) ++count;
    if (count < 9) continue;
    sum += v[0] + v[8];  // received bytes, sent bytes
    any = true;
  }
  if (!any) return std::nullopt;
  return sum;
}

GaugeView CpuGauge::sample(std::optional<CpuTimes> times) {
  double value = 0.0;
  if (times && last_ && times->total > last_->total) {
    double total = static_cast<double>(times->total - last_->total);
    double idle = times->idle >= last_->idle ? static_cast<double>(times->idle - last_->idle) : 0.0;
    // Going from total 1000 and idle 850 to 1100 and 925, 75 of 100 units were idle, so 25% were
    // busy.
    double busy = std::clamp((total - idle) / total * 100.0, 0.0, 100.0);
    value = push_average(history_, busy);
  } else if (!times) {
    value = 0.0;
  } else if (!history_.empty()) {
    // No time passed since the last sample: keep showing the average.
    value = std::accumulate(history_.begin(), history_.end(), 0.0) / static_cast<double>(history_.size());
  }
  // A failed read keeps the old totals, so the next good one is measured across the gap.
  if (times) last_ = times;

  char label[16];
  std::snprintf(label, sizeof label, "%.0f%%", value);
  return {value, cpu_color(value), TROUGH_COLOR, label, LABEL_COLOR};
}

GaugeView NetGauge::sample(std::optional<std::uint64_t> bytes, double now) {
  double speed = 0.0;
  if (bytes) {
    if (last_net_time_ != 0.0) {
      double elapsed = now - last_net_time_;
      if (elapsed > 0) {
        // Counters drop when an interface goes away; that is no traffic, not negative traffic.
        double delta = *bytes >= last_net_bytes_ ? static_cast<double>(*bytes - last_net_bytes_) : 0.0;
        speed = std::min(push_average(history_, delta / 1048576.0 / elapsed), MAX_SHOWN_SPEED);
      }
    }
    last_net_bytes_ = *bytes;
    last_net_time_ = now;
  }

  // The extra fifth keeps a new peak below the end of the scale: 12 MB/s raises a scale of 10 to
  // 14.4 and reads as 83 percent.
  if (speed > max_network_speed_) {
    max_network_speed_ = speed * 1.2;
    low_speed_counter_ = 0;
  }
  if (speed < LOW_SPEED) {
    // The scale first shrinks at the 120th low sample in a row, then at every tenth: 10 becomes
    // 9.5, then 9.025, and stops at 5. A sample without a reading has speed 0 and counts as low
    // too.
    ++low_speed_counter_;
    if (low_speed_counter_ >= LOW_SPEED_TICKS && low_speed_counter_ % 10 == 0)
      max_network_speed_ = std::max(MIN_FULL_SCALE, max_network_speed_ * 0.95);
  } else {
    low_speed_counter_ = 0;
  }

  int percent = std::min(100, static_cast<int>(speed / max_network_speed_ * 100.0));
  char label[32];
  std::snprintf(label, sizeof label, "%.1f MB/s", speed);
  return {static_cast<double>(percent), net_color(percent), TROUGH_COLOR, label, LABEL_COLOR};
}

}  // namespace qvt
