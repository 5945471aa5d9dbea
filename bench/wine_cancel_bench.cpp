// The Cancel button against a Wine process that will not go: a 10 ms Tk
// heartbeat from the press of "Отменить" (the question answered "Да") until
// the Wine stop has waited its full 10 s and listed the runner's children
// (goal: no gap over 100 ms). The window runs as root in the tests' sandbox,
// whose PID namespace shows the stop only the benchmark's own processes.
// QVT_BENCH_REPS repetitions (default 3), each in a fresh sandbox.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/child_process.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/flows/cancel.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/window/tk_heartbeat.h"
#include "support/window/xvfb.h"
#include "window_bench.h"

namespace {

using namespace qvt;
namespace fs = std::filesystem;

// Prints "RESULT <max gap ms> <beats> <cancel to end of the stop, ms>".
int cancel_run(const std::string& dir) {
  test::ChildChecks checks;
  ::unsetenv("SUDO_USER");  // no real user: the stop may only touch this program's tree
  std::string why;
  if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
  set_toolkit_loaded(true);
  set_global_dual_logger(std::make_shared<DualStreamLogger>());
  build_catalog_tables(Json{{"components", Json::array()}, {"archives", Json::array()}}, std::nullopt);
  ApplicationOptions options = bench::window_bench_options(dir);
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  Application app(std::move(options));
  test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
  // A pager on a Wine log: counted as Wine work, never ended, so the wait runs out.
  ChildStart pager;
  pager.argv = {"sh", "-c", "sleep 300; :", "wine.log"};
  std::string error;
  auto survivor = ChildProcess::start(pager, &error);
  if (!checks.expect(survivor.has_value(), "pager: " + error)) return checks.exit_code();
  set_process_state(ProcessState::installing);

  auto done = std::make_shared<std::atomic<bool>>(false);
  WineCancelSeams seams;
  seams.on_done = [done] { done->store(true); };
  test::TkHeartbeat heartbeat;
  heartbeat.start();
  const auto pressed = std::chrono::steady_clock::now();
  test::answer_boxes_in_order({"yes"});
  cancel_operation(*app.wine_tab, seams);
  checks.expect(test::pump_until([&] { return done->load(); }), "the stop ended");
  const double stop_ms = bench::ms_since(pressed);
  heartbeat.stop();
  survivor->kill_process_tree(std::chrono::milliseconds(0));
  set_process_state(ProcessState::idle);
  bench::print_result({heartbeat.max_gap_ms(), static_cast<double>(heartbeat.beats()), stop_ms});
  set_global_progress_manager(nullptr);
  return checks.exit_code();
}

void BM_CancelWineStopHeartbeat(benchmark::State& state) {
  if (!bench::sandbox_ready(state)) return;
  test::XvfbDisplay display("1280x1024x24");
  if (!bench::display_ready(state, display)) return;
  const auto runs = bench::collect_runs(state, bench::window_reps(3), 3,
                                        [&] { return bench::run_in_window_sandbox(display, cancel_run); });
  if (!runs) return;
  const auto& gaps = (*runs)[0];
  state.counters["max_gap_ms_median"] = bench::median(gaps);
  state.counters["max_gap_ms_worst"] = bench::worst(gaps);
  state.counters["stop_ms_median"] = bench::median((*runs)[2]);
  std::printf("Cancel through the Wine stop's full wait, %zu runs: largest heartbeat gap median %.1f ms, worst %.1f ms "
              "(goal <= 100 ms); the stop took %.0f ms (median)\n",
              gaps.size(), bench::median(gaps), bench::worst(gaps), bench::median((*runs)[2]));
}
BENCHMARK(BM_CancelWineStopHeartbeat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
