/*
 * Converts the byte counts of a running transfer into progress reports with a percentage, elapsed
 * time and a Russian details line. The wrapper fixes the start time and stage name when it is
 * created; each call then passes the throttle, gets its details text formatted and goes to the
 * sink. The process-wide manager is adapted to that same sink type.
 */
#include "core/download/download_progress.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "core/progress/progress_manager.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {

namespace {
std::string format_size_ru(std::uint64_t bytes) { return format_size(bytes, "ru"); }
}  // namespace

std::string format_download_details(std::uint64_t done, std::uint64_t total, std::uint64_t resume_from,
                                    double elapsed) {
  constexpr double MIB = 1048576.0;
  // The counts are unsigned, so the comparison keeps a done value below resume_from from wrapping
  // to a huge number.
  double moved = done > resume_from ? static_cast<double>(done - resume_from) : 0.0;
  double speed = elapsed > 0 ? moved / MIB / elapsed : 0.0;
  // With 10 MiB resumed, 30 of 50 MiB done and 10 s elapsed, 20 MiB moved gives 2.00 MB/s, and the
  // 20 MiB left take 10 s.
  double remaining = (speed > 0 && total > done) ? static_cast<double>(total - done) / MIB / speed : 0.0;
  std::string details = format_size_ru(done) + " / " + format_size_ru(total) + ", ";
  char buf[64];
  if (speed > 0) {
    std::snprintf(buf, sizeof buf, "%.2f MB/s", speed);
    details += buf;
  } else {
    details += "0 MB/s";
  }
  // Seconds are cut, not rounded: 59.9 shows as 59, while 90 shows as 1.5 мин. With no speed,
  // remaining is 0 and nothing is appended.
  if (remaining > 0 && remaining < 60) {
    details += ", осталось: " + std::to_string(static_cast<long long>(remaining)) + " сек";
  } else if (remaining >= 60) {
    std::snprintf(buf, sizeof buf, ", осталось: %.1f мин", remaining / 60.0);
    details += buf;
  }
  return details;
}

ProgressManagerRef global_progress_manager_ref() {
  auto manager = get_global_progress_manager();
  if (!manager) return {};
  return [manager](const ProgressReport& r) {
    ProgressExtras extras;
    extras.elapsed_time = r.elapsed_time;
    manager->update_progress(r.process_type, r.stage_name, r.stage_progress, r.global_progress, r.details, extras);
  };
}

ProgressCallback _create_download_progress_wrapper(ProgressManagerRef progress_manager, const std::string& file_name,
                                                  const std::string& protocol, std::uint64_t resume_from,
                                                  SteadyNow now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  const auto start = now();
  const std::string stage = "Загрузка: " + file_name + " (" + to_upper_ascii(protocol) + ")";
  // When the last report went out; shared by the copies std::function makes.
  auto last_sent = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [=](std::uint64_t done, std::uint64_t total) {
    const auto at = now();
    // An unknown total (0) never counts as finished, so such a transfer stays throttled and
    // reports 0 percent.
    const bool finished = total > 0 && done >= total;
    // Throttled before anything is built: a transport calls this for every piece.
    if (!finished && *last_sent && at - **last_sent < DOWNLOAD_REPORT_INTERVAL) return;
    *last_sent = at;
    double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
    double elapsed = std::chrono::duration<double>(at - start).count();
    ProgressReport report{"download", stage, percent, percent,
                          format_download_details(done, total, resume_from, elapsed), elapsed};
    try {
      if (progress_manager) progress_manager(report);
    } catch (...) {
      // A progress display failure never stops a transfer.
    }
  };
}

}  // namespace qvt
