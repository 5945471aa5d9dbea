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
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_heartbeat.h"
#include "support/window/xvfb.h"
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
          return test::tk_value({app.os_update_tab->log_text, "get", "end-2l linestart", "end"})
                     .find(std::to_string(LINES - 1)) != std::string::npos;
        });
        worker.join();
        const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        heartbeat.stop();
        bench::print_result({heartbeat.max_gap_ms(), total, static_cast<double>(heartbeat.beats())});
        checks.expect(true, "");
      },
      false);
}

void BM_GuiLogBurst(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!bench::display_ready(state, display)) return;
  test::TempDir dir;
  const auto runs = bench::collect_runs(state, bench::window_reps(5), 3, [&] { return one_burst(dir.path().string()); });
  if (!runs) return;
  const auto& [gaps, totals, beat_counts] = std::tie((*runs)[0], (*runs)[1], (*runs)[2]);
  state.counters["max_gap_ms_median"] = bench::median(gaps);
  state.counters["max_gap_ms_worst"] = bench::worst(gaps);
  state.counters["burst_ms_median"] = bench::median(totals);
  std::printf("%d lines in one burst, %zu runs: largest heartbeat gap median %.1f ms, worst %.1f ms (goal <= 100 ms); "
              "burst shown in %.0f ms (median), %.0f heartbeats in the first run\n",
              LINES, gaps.size(), bench::median(gaps), bench::worst(gaps), bench::median(totals), beat_counts.front());
}
BENCHMARK(BM_GuiLogBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
