// The terminal tab under load, the real window under its own Xvfb display
// with a 10 ms Tk heartbeat (goal for each case: done within 100 ms and no
// heartbeat gap over 100 ms):
//  - a full redraw of 50,000 RAW lines, and of 2 x 50,000 lines in "ОБА";
//  - 1,000 lines appended to a full pane;
//  - one search keystroke over full buffers;
//  - a 20,000-line replay at 10.0x with the terminal shown (its time is the
//    pace's: 20 s and more; the heartbeat is the figure).
// A full redraw draws what the pane shows at once and the older lines on the
// next turns: both times are printed ("shown", "all drawn").
// QVT_BENCH_REPS repetitions (default 3), each in a fresh process; medians
// and worst cases are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/slots.h"
#include "core/base/variants.h"
#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/terminal/log_replay_bar.h"
#include "gui/tabs/terminal/tab.h"
#include "gui/tk/tk_bridge.h"
#include "interactive/log_replay_simulator.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_heartbeat.h"
#include "support/window/xvfb.h"
#include "window_bench.h"

namespace {

using namespace qvt;

constexpr int BUFFER_LINES = 50000;
constexpr int APPENDED = 1000;
constexpr int REPLAY_LINES = 20000;

std::string apt_line(int i) {
  return "[INFO] Get:" + std::to_string(i) + " http://dl.astralinux.ru/astra/stable/1.8_x86-64/repository-main 1.8_x86-64/main "
         "amd64 libpackage" + std::to_string(i % 997) + " amd64 2.36-9+deb12u" + std::to_string(i % 13) + " [1 234 kB]";
}

const char* const CASES[] = {"raw_full", "both_full", "append", "search_key", "replay"};

// Runs `op` on the Tk thread under the heartbeat; adds to `figures` the time
// until the pane has drawn what it shows, the time until every portion is in,
// and the largest gap.
void measure(Application& app, std::vector<double>& figures, const std::function<void()>& op) {
  test::TkHeartbeat heartbeat;
  heartbeat.start();
  test::drain_posted();
  const auto start = std::chrono::steady_clock::now();
  op();
  tcl_call({"update", "idletasks"});
  figures.push_back(bench::ms_since(start));
  // A redraw's later portions follow on the next turns.
  auto tab = app.terminal_tab;
  test::pump_until([&] { return !tab->redraw.rest_pending; });
  figures.push_back(bench::ms_since(start));
  test::drain_posted();
  heartbeat.stop();
  figures.push_back(heartbeat.max_gap_ms());
}

test::SubprocessResult one_run(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        auto logger = std::make_shared<DualStreamLogger>();
        set_global_dual_logger(logger);
        ApplicationOptions options = bench::window_bench_options(dir);
        TerminalTabSources sources;
        sources.start_dir = dir;
        sources.pick_file = [dir](const FileDialogRequest&) { return FileDialogAnswer(dir + "/replay.log"); };
        options.hooks.tab_builders[TAB_TERMINAL] = [sources](Application& a) { create_terminal_tab(a, sources); };
        Application app(std::move(options));
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        bench::wait_for_startup_facts(app);
        tcl_call({app.notebook, "select", app.frame_of(TAB_TERMINAL)});
        auto tab = app.terminal_tab;
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", tab->terminal_text}) == "1"; });
        const std::string row = tab->control_panel + ".row1";
        std::vector<double> figures;

        for (int i = 0; i < BUFFER_LINES; ++i) logger->write_raw(apt_line(i));
        measure(app, figures, [&] { test::tk_value({row + ".mode_raw", "invoke"}); });
        for (int i = 0; i < BUFFER_LINES; ++i) logger->write_analysis("[INFO] Анализ строки " + apt_line(i));
        measure(app, figures, [&] { test::tk_value({row + ".mode_both", "invoke"}); });
        for (int i = 0; i < APPENDED; ++i) logger->write_raw(apt_line(BUFFER_LINES + i));
        measure(app, figures, [&] { _update_terminal_display(*app.terminal_tab); });
        test::tk_value({"set", app.terminal_tab->terminal_search_var, "libpackage1"});
        measure(app, figures, [&] { test::tk_value({"set", app.terminal_tab->terminal_search_var, "libpackage12"}); });
        test::tk_value({"set", app.terminal_tab->terminal_search_var, ""});

        {
          std::ofstream out(dir + "/replay.log");
          for (int i = 0; i < REPLAY_LINES; ++i) out << "[2026-01-01 10:00:00.123] " << apt_line(i) << "\n";
        }
        open_replay_dialog(*app.terminal_tab);
        test::tk_value({tab->replay_speed_scale, "set", "10.0"});
        test::drain_posted();
        measure(app, figures, [&] {
          start_replay(*app.terminal_tab);
          test::pump_until([&] {
            return test::tk_value({tab->replay_status_label, "cget", "-text"}) == "Завершено";
          });
        });
        bench::print_result(figures);
        checks.expect(true, "");
      },
      false);
}

void BM_Terminal(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!bench::display_ready(state, display)) return;
  test::TempDir dir;
  const auto runs = bench::collect_runs(state, bench::window_reps(3), 15, [&] { return one_run(dir.path().string()); });
  if (!runs) return;
  for (std::size_t k = 0; k < 5; ++k) {
    const auto& shown = (*runs)[3 * k];
    const auto& times = (*runs)[3 * k + 1];
    const auto& gaps = (*runs)[3 * k + 2];
    std::printf("%-10s %zu runs: shown median %.1f ms, worst %.1f ms; all drawn median %.1f ms, worst %.1f ms; "
                "largest heartbeat gap median %.1f ms, worst %.1f ms (goal <= 100 ms)\n",
                CASES[k], times.size(), bench::median(shown), bench::worst(shown), bench::median(times),
                bench::worst(times), bench::median(gaps), bench::worst(gaps));
    state.counters[std::string(CASES[k]) + "_shown_ms"] = bench::median(shown);
    state.counters[std::string(CASES[k]) + "_ms"] = bench::median(times);
    state.counters[std::string(CASES[k]) + "_gap_ms"] = bench::median(gaps);
  }
}
BENCHMARK(BM_Terminal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
