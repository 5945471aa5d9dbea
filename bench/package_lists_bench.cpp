// The packages tab's list sub-tabs under load, each run in a fresh process
// under its own Xvfb display with the tests' 10 ms Tk heartbeat:
//  - BM_SearchKeystroke: 5,000 records in the installed cache; "qvt-pa" typed
//    and erased one key at a time. Prints the keystroke's own time (the
//    redraw call) and the time until its table is filled (median, worst;
//    goal <= 100 ms per keystroke) and the largest heartbeat gap;
//  - BM_FillAvailable/5000 and /60000: "Загрузить список пакетов" over a dump
//    of that many stanzas (apt-cache and dpkg-query stand-ins that print a
//    prepared dump), until the table shows them all. Prints the total time
//    and the largest heartbeat gap (goal: no gap over 100 ms), and the time of
//    one redraw of the table from the whole cache.
// Each run also beats the heartbeat over an idle stretch as long as the
// measured one (at most 5 s): the gap a loaded machine makes by itself.
// QVT_BENCH_REPS repetitions (default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "gui/application.h"
#include "gui/tabs/packages/lists_tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tk_child.h"
#include "support/tk_heartbeat.h"
#include "support/xvfb.h"
#include "window_bench.h"

namespace {

using namespace qvt;
using bench::display_ready;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int CACHE_RECORDS = 5000;

ApplicationOptions bench_options(const std::string& dir) {
  ApplicationOptions options = bench::window_bench_options(dir);
  return options;
}

std::string name_of(int i) { return "qvt-package-" + std::to_string(i); }

// The largest heartbeat gap while the window idles for `ms` (at most 5 s).
double idle_gap_ms(double ms) {
  test::TkHeartbeat heartbeat;
  heartbeat.start();
  const auto end = Clock::now() + std::chrono::duration<double, std::milli>(std::min(ms, 5000.0));
  test::pump_until([&] { return Clock::now() >= end; });
  heartbeat.stop();
  return heartbeat.max_gap_ms();
}

void show_sub_tab(Application& app, const std::string& frame) {
  test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
  tcl_call({app.notebook, "select", app.frame_of(TAB_PACKAGES)});
  tcl_call({app.packages_notebook, "select", frame});
  tcl_call({"update"});
}

test::SubprocessResult keystroke_run(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "light", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        Application app(bench_options(dir));
        show_sub_tab(app, app.installed_packages_frame);
        PackageListsTab& tab = *app.package_lists;
        std::vector<PackageRecord> records;
        for (int i = 0; i < CACHE_RECORDS; ++i)
          records.push_back({name_of(i), "1.0-" + std::to_string(i), std::to_string(1 + i % 900) + ".0 KB",
                             "Пакет номер " + std::to_string(i) + " для проверки поиска", i % 3 ? "Утилиты" : "Системные",
                             ""});
        _update_installed_packages_gui(app, std::move(records));
        test::pump_until([&] { return !tab.installed_fill.running; });
        const std::string word = "qvt-pa";
        std::vector<std::string> texts;
        for (std::size_t i = 1; i <= word.size(); ++i) texts.push_back(word.substr(0, i));
        for (std::size_t i = word.size(); i-- > 0;) texts.push_back(word.substr(0, i));
        std::vector<double> calls, fills;
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        const auto typing = Clock::now();
        for (const auto& text : texts) {
          tcl_call({tab.installed_search_entry, "delete", "0", "end"});
          tcl_call({tab.installed_search_entry, "insert", "end", text});
          const auto start = Clock::now();
          on_installed_search(app);
          calls.push_back(ms_since(start));
          test::pump_until([&] { return !tab.installed_fill.running; });
          fills.push_back(ms_since(start));
          // The event loop's round between two keys (a table filled within
          // the keystroke's own call would otherwise leave the heartbeat no
          // turn until the typing ends).
          tcl_call({"update"});
        }
        heartbeat.stop();
        const double idle = idle_gap_ms(ms_since(typing));
        std::sort(calls.begin(), calls.end());
        std::sort(fills.begin(), fills.end());
        bench::print_result(
            {heartbeat.max_gap_ms(), calls[calls.size() / 2], calls.back(), fills[fills.size() / 2], fills.back(), idle});
        checks.expect(test::tk_value({"llength", test::tk_value({tab.installed_packages_tree, "children", ""})}) ==
                          std::to_string(CACHE_RECORDS),
                      "all rows back");
      },
      false);
}

// A dump of `count` stanzas in the shape apt-cache prints.
void write_dump(const std::string& path, int count) {
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) {
    out << "Package: " << name_of(i) << "\nVersion: 1." << i << "-1\nInstalled-Size: " << (1 + i % 5000)
        << "\nMaintainer: Someone <someone@example.org>\nArchitecture: amd64\nDepends: libc6 (>= 2.36)\n"
        << "Section: " << (i % 4 ? "utils" : "contrib/net") << "\nSize: " << (1000 + i)
        << "\nDescription: package number " << i << " for the fill benchmark\n a longer text on its second line\n"
        << " .\n and a third one\nDescription-md5: 0123456789abcdef0123456789abcdef\n\n";
  }
}

test::SubprocessResult fill_run(const std::string& dir, const std::string& tools) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "light", 1);
        const std::string path = tools + ":" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        Application app(bench_options(dir));
        show_sub_tab(app, app.available_packages_frame);
        PackageListsTab& tab = *app.package_lists;
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        const auto start = Clock::now();
        load_available_packages(app);
        test::pump_until([&] { return !tab._available_packages_loading && !tab.available_fill.running; });
        const double total = ms_since(start);
        heartbeat.stop();
        // One redraw from the whole cache: the Tk thread's share of a load's end.
        const auto redraw = Clock::now();
        _filter_available_packages(app);
        const double redraw_ms = ms_since(redraw);
        test::pump_until([&] { return !tab.available_fill.running && tab.available_fill.stale.empty(); });
        const double idle = idle_gap_ms(total);
        bench::print_result({heartbeat.max_gap_ms(), total, redraw_ms, idle});
        checks.expect(tab._available_packages_cache.has_value(), "loaded");
      },
      false);
}

int reps() { return bench::window_reps(5); }

void BM_SearchKeystroke(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display_ready(state, display)) return;
  test::TempDir dir;
  const auto runs = bench::collect_runs(state, reps(), 6, [&] { return keystroke_run(dir.path().string()); });
  if (!runs) return;
  const auto& [gaps, calls, call_worsts, fills, fill_worsts, idles] =
      std::tie((*runs)[0], (*runs)[1], (*runs)[2], (*runs)[3], (*runs)[4], (*runs)[5]);
  std::printf("search keystroke over %d cached records, %zu runs: keystroke call median %.2f ms, worst %.2f ms; "
              "table filled median %.2f ms, worst %.2f ms (goal <= 100 ms); largest heartbeat gap median %.1f ms, "
              "worst %.1f ms; idle window's largest gap median %.1f ms, worst %.1f ms\n",
              CACHE_RECORDS, gaps.size(), median(calls), bench::worst(call_worsts), median(fills),
              bench::worst(fill_worsts), median(gaps), bench::worst(gaps), median(idles), bench::worst(idles));
}
BENCHMARK(BM_SearchKeystroke)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FillAvailable(benchmark::State& state) {
  const int stanzas = static_cast<int>(state.range(0));
  test::XvfbDisplay display("1280x1024x24");
  if (!display_ready(state, display)) return;
  test::TempDir dir;
  const std::string dump = (dir.path() / "dump.txt").string();
  write_dump(dump, stanzas);
  const auto tools = dir.path() / "tools";
  std::filesystem::create_directories(tools);
  {
    std::ofstream(tools / "apt-cache") << "#!/bin/sh\nexec cat " << dump << "\n";
    std::ofstream(tools / "dpkg-query") << "#!/bin/sh\necho 'installed\tqvt-package-1'\n";
  }
  for (const char* t : {"apt-cache", "dpkg-query"})
    std::filesystem::permissions(tools / t, std::filesystem::perms(0755));
  const auto runs =
      bench::collect_runs(state, reps(), 4, [&] { return fill_run(dir.path().string(), tools.string()); });
  if (!runs) return;
  const auto& [gaps, totals, redraws, idles] = std::tie((*runs)[0], (*runs)[1], (*runs)[2], (*runs)[3]);
  std::printf("available list from a dump of %d stanzas, %zu runs: filled after %.0f ms (median); largest heartbeat "
              "gap median %.1f ms, worst %.1f ms (goal <= 100 ms); one redraw from the cache %.2f ms (median); "
              "idle window's largest gap median %.1f ms, worst %.1f ms\n",
              stanzas, gaps.size(), median(totals), median(gaps), bench::worst(gaps), median(redraws), median(idles),
              bench::worst(idles));
}
BENCHMARK(BM_FillAvailable)->Arg(5000)->Arg(60000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
