// The system tab shown while its slow work runs, in a fresh process under
// its own Xvfb display with the tests' 10 ms Tk heartbeat (goal: no gap over
// 100 ms):
//  - BM_FactRunAllTimeOut: one fact refresh in which every command the facts
//    run (lspci, lsb_release, hostnamectl, the Astra tools, wine) hangs until
//    its time-out; prints the largest gap and the time until the labels are
//    applied;
//  - BM_SystemMonitorPress: a press of "Системный монитор" on this machine
//    (no monitor runs; the search and the start run on a worker); prints the
//    largest gap and the time until the stage line answers.
// QVT_BENCH_REPS repetitions (default 3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/system/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/machine/fake_tools.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_heartbeat.h"
#include "support/window/xvfb.h"
#include "window_bench.h"

namespace {

using namespace qvt;
using bench::display_ready;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

int reps() { return bench::window_reps(3); }

ApplicationOptions bench_options(const std::string& dir) {
  ApplicationOptions options = bench::window_bench_options(dir);
  options.hooks.start_background_resource_update = nullptr;  // the run drives the refreshes
  return options;
}

// A shown window on the system tab; `work` starts the slow work and returns
// a test for its end. Prints "RESULT <largest gap> <time to the end>".
test::SubprocessResult timed_run(const std::string& dir,
                                 const std::function<std::function<bool()>(Application&)>& work) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        Application app(bench_options(dir));
        tcl_call({"wm", "deiconify", app.root});
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", app.root}) == "1"; });
        tcl_call({app.notebook, "select", app.frame_of(TAB_SYSTEM)});
        // The tab's first drawing (some 300 ms on a busy machine) is not the work's.
        tcl_call({"update"});
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        const auto start = Clock::now();
        auto done = work(app);
        const bool ended = test::pump_until(done);
        const double took = ms_since(start);
        heartbeat.stop();
        checks.expect(ended, "the work ended");
        bench::print_result({heartbeat.max_gap_ms(), took});
      },
      false);
}

void report(benchmark::State& state, const char* what,
            const std::function<std::function<bool()>(Application&)>& work) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display_ready(state, display)) return;
  test::TempDir dir;
  const auto runs = bench::collect_runs(state, reps(), 2, [&] { return timed_run(dir.path().string(), work); });
  if (!runs) return;
  const auto& [gaps, times] = std::tie((*runs)[0], (*runs)[1]);
  std::printf("%s, %zu runs: largest heartbeat gap median %.1f ms, worst %.1f ms (goal <= 100 ms); "
              "done after %.0f ms (median)\n",
              what, gaps.size(), median(gaps), bench::worst(gaps), median(times));
}

void BM_FactRunAllTimeOut(benchmark::State& state) {
  // Every command the facts run hangs far past its time-out.
  test::FakeTools tools;
  test::FakeToolBehaviour hang;
  hang.read_stdin = false;
  hang.extra_script = "exec sleep 600";
  for (const char* name : {"lspci", "lsb_release", "hostnamectl", "astra-mac-control", "astra-mic-control",
                           "astra-security-monitor", "astra-strictmode-control", "wine"})
    tools.add(name, hang);
  const std::string path = tools.bin_dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  report(state, "Fact refresh with every command timing out", [](Application& app) {
    auto applied = std::make_shared<bool>(false);
    update_system_info(*app.system_tab, [applied] { *applied = true; });
    return std::function<bool()>([applied] { return *applied; });
  });
}
BENCHMARK(BM_FactRunAllTimeOut)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SystemMonitorPress(benchmark::State& state) {
  report(state, "\"Системный монитор\" pressed", [](Application& app) {
    const std::string stage = app.panel.wine_stage_label;
    const std::string before = test::tk_value({stage, "cget", "-text"});
    tcl_call({app.system_tab->system_monitor_button, "invoke"});
    return std::function<bool()>([stage, before] { return test::tk_value({stage, "cget", "-text"}) != before; });
  });
}
BENCHMARK(BM_SystemMonitorPress)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
