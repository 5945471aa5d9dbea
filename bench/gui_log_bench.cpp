// The window's responsiveness while a worker floods the small execution log:
// a 10 ms Tk heartbeat records the largest gap while one worker sends 20,000
// GUI-log lines in one burst through the print channel (goal: no gap over
// 100 ms). Runs the real window under its own Xvfb display; QVT_BENCH_REPS
// repetitions (default 5), each in a fresh process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "gui/application.h"
#include "gui/tk_bridge.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tk_child.h"
#include "support/tk_heartbeat.h"
#include "support/xvfb.h"
#include "window_bench.h"

namespace {

using namespace qvt;

constexpr int LINES = 20000;

// One burst in a fresh child; prints "<max gap ms> <total ms>".
test::SubprocessResult one_burst(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        ApplicationOptions options = bench::window_bench_options(dir);
        Application app(std::move(options));
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([] {
          for (int i = 0; i < LINES; ++i)
            universal_print("[BENCH] строка журнала номер " + std::to_string(i), {"analysis", "INFO", true});
        });
        test::pump_until([&] {
          return test::tk_value({app.log_text, "get", "end-2l linestart", "end"}).find(
                     std::to_string(LINES - 1)) != std::string::npos;
        });
        worker.join();
        const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        heartbeat.stop();
        std::printf("RESULT %.1f %.1f %ld\n", heartbeat.max_gap_ms(), total, heartbeat.beats());
        std::fflush(stdout);
        checks.expect(true, "");
      },
      false);
}

void BM_GuiLogBurst(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display.ok()) {
    state.SkipWithError(("Xvfb: " + display.error()).c_str());
    return;
  }
  display.set_display_env();
  test::TempDir dir;
  int reps = 5;
  if (const char* r = std::getenv("QVT_BENCH_REPS")) reps = std::max(1, std::atoi(r));
  std::vector<double> gaps, totals;
  std::vector<long> beat_counts;
  for (auto _ : state) {
    for (int i = 0; i < reps; ++i) {
      auto result = one_burst(dir.path().string());
      double gap = 0, total = 0;
      long beats = 0;
      const auto at = result.out.find("RESULT ");
      if (result.exit_code != 0 || at == std::string::npos ||
          std::sscanf(result.out.c_str() + at, "RESULT %lf %lf %ld", &gap, &total, &beats) != 3) {
        state.SkipWithError(("run failed: " + result.all()).c_str());
        return;
      }
      gaps.push_back(gap);
      beat_counts.push_back(beats);
      totals.push_back(total);
    }
  }
  std::sort(gaps.begin(), gaps.end());
  std::sort(totals.begin(), totals.end());
  state.counters["max_gap_ms_median"] = gaps[gaps.size() / 2];
  state.counters["max_gap_ms_worst"] = gaps.back();
  state.counters["burst_ms_median"] = totals[totals.size() / 2];
  std::printf("%d lines in one burst, %zu runs: largest heartbeat gap median %.1f ms, worst %.1f ms (goal <= 100 ms); "
              "burst shown in %.0f ms (median), %ld heartbeats in the first run\n",
              LINES, gaps.size(), gaps[gaps.size() / 2], gaps.back(), totals[totals.size() / 2], beat_counts.front());
}
BENCHMARK(BM_GuiLogBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
