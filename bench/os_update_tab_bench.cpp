// The OS-update and packages tabs under load, each in a fresh process under
// its own Xvfb display with the tests' 10 ms Tk heartbeat (goal: no gap over
// 100 ms):
//  - BM_SortedUpdateTable: 5,000 entries in the apt output parser's table,
//    the update table sorted by "Статус" and shown, the scheduler's task
//    refreshing it every 100 ms while each tick one entry moves a stage on;
//    prints the largest gap and the refresh time (median, worst; goal:
//    refresh <= 100 ms);
//  - BM_OsUpdateRun: "Обновить OS" with the window shown while the worker
//    writes an upgrade of 4,591 packages into RAW in the runner's blocks;
//    the parser's task reads it, the stage bars and the update table follow.
//    Prints the largest gap and the time until every package shows configured.
// Both measure once the window's start-up fact probes have ended: the child
// processes they start share the machine with the measurement otherwise.
// QVT_BENCH_REPS repetitions (default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/os_update/tab.h"
#include "gui/tabs/packages/update_table.h"
#include "gui/tk/tk_bridge.h"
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

// With 150 ticks at least 100 ms apart, the table measurement lasts 15 s or more in each run, long
// enough for many refreshes to fall inside it.
constexpr int TABLE_ENTRIES = 5000;
constexpr int TABLE_TICKS = 150;
constexpr int UPGRADE_PACKAGES = 4591;

ApplicationOptions bench_options(const std::string& dir) {
  ApplicationOptions options = bench::window_bench_options(dir);
  return options;
}

// The same name serves as the table key, as the text in the transcript and as the lookup in the
// final check, so all of them must go through this function.
std::string name_of(int i) { return "qvt-package-" + std::to_string(i); }

// The upgrade as the runner cuts it into lines, in the recorded Russian shapes.
std::vector<std::string> transcript() {
  std::vector<std::string> lines = {"Чтение списков пакетов… Готово", "Построение дерева зависимостей… Готово",
                                    "Расчёт обновлений… Готово", "Следующие пакеты будут обновлены:"};
  std::string list = " ";
  for (int i = 0; i < UPGRADE_PACKAGES; ++i) {
    // The space added with the name is not counted here, so a line can reach 79 characters. The
    // first line starts at 1 and grows by 14 for each one-digit name: after five names it is 71
    // long, and 71 + 13 = 84 sends the sixth name to a new line.
    if (list.size() + name_of(i).size() > 78) {
      lines.push_back(list);
      list = " ";
    }
    list += " " + name_of(i);
  }
  // The loop pushes a line only when the next name does not fit, so the last one is still pending
  // here and is never blank.
  lines.push_back(list);
  lines.push_back("Обновлено " + std::to_string(UPGRADE_PACKAGES) +
                  " пакетов, установлено 0 новых пакетов, для удаления отмечено 0 пакетов, и 0 пакетов не обновлено.");
  for (int i = 0; i < UPGRADE_PACKAGES; ++i)
    lines.push_back("Пол:" + std::to_string(i + 1) + " http://127.0.0.1:8080/repo stable/main amd64 " + name_of(i) +
                    " amd64 2.0-1 [" + std::to_string(3 + i % 900) + " kB]");
  for (int i = 0; i < UPGRADE_PACKAGES; ++i) {
    // The progress from 0 to 100 in steps of 5 gives 21 lines before every 50th package: 92 rounds
    // for 4,591 packages, or 1,932 lines that name no package.
    if (i % 50 == 0)
      for (int p = 0; p <= 100; p += 5) lines.push_back("(Чтение базы данных … " + std::to_string(p) + "%");
    lines.push_back("Подготовка к распаковке …/" + name_of(i) + "_2.0-1_amd64.deb …");
    lines.push_back("Распаковывается " + name_of(i) + " (2.0-1) на замену (1.0) …");
  }
  // Configuring starts only after every package is unpacked, so the count of configured packages
  // that upgrade_run waits for can be complete only at the very end of the transcript.
  for (int i = 0; i < UPGRADE_PACKAGES; ++i) lines.push_back("Настраивается пакет " + name_of(i) + " (2.0-1) …");
  return lines;
}

// One measured run in a child process. It hands back three figures in the order
// BM_SortedUpdateTable unpacks them: largest heartbeat gap, median refresh, worst refresh.
test::SubprocessResult sorted_table_run(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "light", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        Application app(bench_options(dir));
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        bench::wait_for_startup_facts(app);
        tcl_call({app.notebook, "select", app.frame_of(TAB_PACKAGES)});
        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->update_process_frame});
        SystemUpdateParser& parser = app.system_updater()->system_update_parser();
        for (int i = 0; i < TABLE_ENTRIES; ++i) {
          // Every seventh entry is an INSTALL and every third starts as downloaded, so the sort by
          // status has differing rows to order.
          parser.add_package_to_table(name_of(i), i % 7 ? "UPDATE" : "INSTALL", std::to_string(1 + i % 900) + " KB");
          if (i % 3 == 0) parser.update_package_flag(name_of(i), PackageFlag::downloaded, true);
        }
        _sort_packages_table(*app.packages_tab, "status");
        tcl_call({"update", "idletasks"});  // the sorted table drawn once before the measurement
        set_process_state(ProcessState::updating);
        std::vector<double> refreshes;
        app.tab_update_manager->register_update(
            "packages_table",
            [&] {
              const auto start = Clock::now();
              update_packages_table(*app.packages_tab);
              refreshes.push_back(ms_since(start));
            },
            100, 2000, app.packages_tab_index(), true);
        // Each tick one entry moves a stage on.
        int tick = 0;
        // A named std::function lets the callback schedule itself again. It captures itself and
        // the tick counter by reference, so both must live until the last tick; the wait below
        // holds this scope open until then.
        std::function<void()> change = [&] {
          // The step of 37 spreads the changes over the table and shares no factor with 5,000, so
          // 150 ticks touch 150 different entries. Tick 0 takes entry 0, already downloaded, to
          // unpacked; tick 1 takes entry 37 to downloaded; tick 136 wraps around to entry 5032 %
          // 5000 = 32.
          const std::string name = name_of((tick * 37) % TABLE_ENTRIES);
          const PackageEntry* row = parser.find_package(name);
          if (row && !row->flags.downloaded) parser.update_package_flag(name, PackageFlag::downloaded, true);
          else if (row && !row->flags.unpacked) parser.update_package_flag(name, PackageFlag::unpacked, true);
          else parser.update_package_flag(name, PackageFlag::configured, true);
          // The next tick is scheduled after this one's work, so changes never pile up when the Tk
          // thread is late. The 150th tick schedules nothing.
          if (++tick < TABLE_TICKS) ui_after(100, change);
        };
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        ui_after(100, change);
        test::pump_until([&] { return tick >= TABLE_TICKS; });
        heartbeat.stop();
        set_process_state(ProcessState::idle);
        std::sort(refreshes.begin(), refreshes.end());
        // The vector must be sorted and hold at least one refresh here. For an even number of
        // refreshes the median is the upper of the two middle values.
        bench::print_result({heartbeat.max_gap_ms(), refreshes[refreshes.size() / 2], refreshes.back()});
        checks.expect(app.packages_tab->_packages_table_items.size() == TABLE_ENTRIES, "all rows shown");
      },
      false);
}

test::SubprocessResult upgrade_run(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        auto logger = std::make_shared<DualStreamLogger>();
        set_global_dual_logger(logger);
        // The worker's blocks are views into these strings, so the vector must stay unchanged
        // until the worker has ended.
        const auto lines = transcript();
        ApplicationOptions options = bench_options(dir);
        // These replacements stand in for the repository check, the statistics and the upgrade
        // itself, so the run goes through the application's own automation without depending on
        // the machine's packages.
        options.os_update.automation.ensure_repos_ready = [] { return std::make_pair(true, std::string()); };
        options.os_update.automation.statistics = [] {
          return AutomationStatistics{[] { return true; }, [] { return true; }, [] { return true; }, [] {}};
        };
        options.os_update.automation.update_system = [&] {
          // Blocks hold 64 lines, the last one perhaps fewer. The transcript has over 20,000
          // lines, so the pauses alone add more than 0.6 s to the measured total.
          for (std::size_t i = 0; i < lines.size(); i += 64) {
            std::vector<std::string_view> block(lines.begin() + static_cast<long>(i),
                                                lines.begin() + static_cast<long>(std::min(lines.size(), i + 64)));
            logger->write_lines(LogStream::raw, block, "INFO");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          return true;
        };
        Application app(std::move(options));
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        bench::wait_for_startup_facts(app);
        tcl_call({app.notebook, "select", app.frame_of(TAB_PACKAGES)});
        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->update_process_frame});
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        const auto start = Clock::now();
        start_automation_func(*app.os_update_tab);
        SystemUpdateParser& parser = app.system_updater()->system_update_parser();
        // The order of the conditions matters: at() throws for a missing key, so the row count is
        // checked first. The parser's count can run ahead of the window, hence the look at the
        // drawn cell of the last package, which is also the last to be configured.
        const bool done = test::pump_until([&] {
          return parser._calculate_detailed_progress().config_count == UPGRADE_PACKAGES &&
                 app.packages_tab->_packages_table_items.size() == static_cast<std::size_t>(UPGRADE_PACKAGES) &&
                 test::tk_value({app.packages_tab->packages_tree, "set",
                                 app.packages_tab->_packages_table_items.at(name_of(UPGRADE_PACKAGES - 1)),
                                 "configured"}) == "[OK]";
        });
        // Taken before the heartbeat stops and the worker is waited for, so neither adds to the
        // time.
        const double total = ms_since(start);
        heartbeat.stop();
        // The worker uses the logger and the transcript by reference, so it has to finish before
        // this scope ends.
        test::pump_until([&] { return !app.os_update_tab->process_thread->load(); });
        bench::print_result({heartbeat.max_gap_ms(), total});
        checks.expect(done, "every package shown configured");
      },
      false);
}

int reps() { return bench::window_reps(5); }

void BM_SortedUpdateTable(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display_ready(state, display)) return;
  test::TempDir dir;
  const auto runs = bench::collect_runs(state, reps(), 3, [&] { return sorted_table_run(dir.path().string()); });
  if (!runs) return;
  // The tuple holds references to the columns inside runs, one value per run in each, so runs must
  // outlive these names. The 3 passed above must match the number of figures a run prints.
  const auto& [gaps, medians, worsts] = std::tie((*runs)[0], (*runs)[1], (*runs)[2]);
  // The refresh median is the median of the runs' own medians, while the worst is the largest
  // single refresh of all runs.
  std::printf("%d entries sorted by status, one change a tick, %zu runs: largest heartbeat gap median %.1f ms, "
              "worst %.1f ms (goal <= 100 ms); refresh median %.2f ms, worst %.2f ms (goal <= 100 ms)\n",
              TABLE_ENTRIES, gaps.size(), median(gaps), bench::worst(gaps), median(medians), bench::worst(worsts));
}
// One iteration is enough because the function repeats its child runs itself, reps() times; more
// iterations would multiply them.
BENCHMARK(BM_SortedUpdateTable)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OsUpdateRun(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display_ready(state, display)) return;
  test::TempDir dir;
  const auto runs = bench::collect_runs(state, reps(), 2, [&] { return upgrade_run(dir.path().string()); });
  if (!runs) return;
  // Column order follows print_result in upgrade_run: largest gap, then total time.
  const auto& [gaps, totals] = std::tie((*runs)[0], (*runs)[1]);
  std::printf("\"Обновить OS\" over %d packages, %zu runs: largest heartbeat gap median %.1f ms, worst %.1f ms "
              "(goal <= 100 ms); all shown configured after %.0f ms (median)\n",
              UPGRADE_PACKAGES, gaps.size(), median(gaps), bench::worst(gaps), median(totals));
}
BENCHMARK(BM_OsUpdateRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
