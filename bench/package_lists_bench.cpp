// The packages tab's list sub-tabs under load, each run in a fresh process
// under its own Xvfb display with the tests' 10 ms Tk heartbeat:
//  - BM_SearchKeystroke: 5,000 records in the installed cache; "qvt-pa" typed
//    and erased one key at a time. Prints the keystroke's own time (the
//    redraw call) and the time until its table is filled (median, worst;
//    goal <= 100 ms per keystroke) and the largest heartbeat gap;
//  - BM_FillAvailable/5000 and /60000: "Загрузить список пакетов" over a dump
//    of that many stanzas (apt-cache and dpkg-query stand-ins that print a
//    prepared dump), until the table shows its first rows. Prints the total time
//    and the largest heartbeat gap (goal: no gap over 100 ms), and the time of
//    one redraw of the table from the whole cache.
//  - BM_WindowAtRest: the full variant's window over 60,000 available and
//    1,000 installed packages (stand-ins print them): the largest heartbeat
//    gap while the available list loads (goal: none over 50 ms), the first
//    visit of "Доступные" until its rows are drawn (goal <= 300 ms), a search
//    keystroke on the whole list until its rows are drawn (goal <= 50 ms),
//    then every tab visited and the peak and settled resident set (goal:
//    settled <= 60 MB). Each run alternates with a bare `wish` holding one
//    ttk notebook, whose resident set is printed beside. The window runs in a
//    child forked from the benchmark, so its figures include what it
//    inherited (printed too).
// Each run also beats the heartbeat over an idle stretch as long as the
// measured one (at most 5 s): the gap a loaded machine makes by itself.
// QVT_BENCH_REPS repetitions (default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/packages/lists_tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_heartbeat.h"
#include "support/window/xvfb.h"
#include "window_bench.h"

extern char** environ;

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
  tcl_call({app.packages_tab->packages_notebook, "select", frame});
  tcl_call({"update"});
}

test::SubprocessResult keystroke_run(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "light", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        Application app(bench_options(dir));
        show_sub_tab(app, app.packages_tab->installed_packages_frame);
        PackageListsTab& tab = *app.packages_tab->package_lists;
        std::vector<PackageRecord> records;
        for (int i = 0; i < CACHE_RECORDS; ++i)
          records.push_back({name_of(i), "1.0-" + std::to_string(i), std::to_string(1 + i % 900) + ".0 KB",
                             "Пакет номер " + std::to_string(i) + " для проверки поиска", i % 3 ? "Утилиты" : "Системные",
                             ""});
        _update_installed_packages_gui(*app.packages_tab, std::move(records));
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
          on_installed_search(*app.packages_tab);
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
        show_sub_tab(app, app.packages_tab->available_packages_frame);
        PackageListsTab& tab = *app.packages_tab->package_lists;
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        const auto start = Clock::now();
        load_available_packages(*app.packages_tab);
        test::pump_until([&] { return !tab._available_packages_loading && !tab.available_fill.running; });
        const double total = ms_since(start);
        heartbeat.stop();
        // One redraw from the whole cache: the Tk thread's share of a load's end.
        const auto redraw = Clock::now();
        _filter_available_packages(*app.packages_tab);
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


// ---- the window at rest over a large list ----

constexpr int REST_AVAILABLE = 60000;
constexpr int REST_INSTALLED = 1000;

// kB of a /proc status field ("VmRSS", "VmHWM") of `pid` (0: this process).
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Stand-ins for dpkg-query and apt-cache over a prepared dump: the names
// query, the installed list and the cache dump.
void write_rest_tools(const std::filesystem::path& dir) {
  const auto dump = dir / "rest-dump.txt";
  write_dump(dump.string(), REST_AVAILABLE);
  {
    std::ofstream names(dir / "rest-names.txt"), installed(dir / "rest-installed.txt");
    for (int i = 0; i < REST_INSTALLED; ++i) {
      const int n = i * (REST_AVAILABLE / REST_INSTALLED);
      names << "installed\t" << name_of(n) << "\n";
      installed << "installed\t" << name_of(n) << "\t1." << n << "-1\t" << (1 + n % 5000) << "\tpackage number " << n
                << "\n";
    }
  }
  const auto tools = dir / "rest-tools";
  std::filesystem::create_directories(tools);
  std::ofstream(tools / "apt-cache") << "#!/bin/sh\nexec cat " << dump.string() << "\n";
  std::ofstream(tools / "dpkg-query") << "#!/bin/sh\ncase \"$*\" in *Version*) exec cat " << (dir / "rest-installed.txt").string()
                                      << ";; esac\nexec cat " << (dir / "rest-names.txt").string() << "\n";
  for (const char* t : {"apt-cache", "dpkg-query"})
    std::filesystem::permissions(tools / t, std::filesystem::perms(0755));
}

// Waits until the Tk thread has drawn what is pending.
void drawn() { tcl_call({"update", "idletasks"}); }

test::SubprocessResult rest_run(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        const double inherited_mb = status_kb(0, "VmRSS") / 1024.0;
        ::setenv("QVT_UI_VARIANT", "full", 1);
        const std::string path = dir + "/rest-tools:" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        Application app(bench_options(dir));
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        PackageListsTab& tab = *app.packages_tab->package_lists;

        // The load the start-up timer makes, the window idling meanwhile.
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        const auto load_start = Clock::now();
        load_available_packages(*app.packages_tab);
        test::pump_until([&] { return !tab._available_packages_loading && !tab.available_fill.running; });
        const double load_ms = ms_since(load_start);
        heartbeat.stop();

        // The first visit of "Доступные" with the list in its cache.
        tcl_call({app.notebook, "select", app.frame_of(TAB_PACKAGES)});
        drawn();
        test::pump_until([&] { return !tab._installed_packages_loading && !tab.installed_fill.running; });
        drawn();
        const auto visit = Clock::now();
        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->available_packages_frame});
        tcl_call({"update"});
        test::pump_until([&] { return !tab.available_fill.running; });
        drawn();
        const double visit_ms = ms_since(visit);

        // Keystrokes on the whole list: "pack" typed, then erased.
        std::vector<double> keys;
        const std::string word = "pack";
        std::vector<std::string> texts;
        for (std::size_t i = 1; i <= word.size(); ++i) texts.push_back(word.substr(0, i));
        for (std::size_t i = word.size(); i-- > 0;) texts.push_back(word.substr(0, i));
        for (const auto& text : texts) {
          tcl_call({tab.available_search_entry, "delete", "0", "end"});
          tcl_call({tab.available_search_entry, "insert", "end", text});
          const auto start = Clock::now();
          _filter_available_packages(*app.packages_tab);
          test::pump_until([&] { return !tab.available_fill.running; });
          drawn();
          keys.push_back(ms_since(start));
          tcl_call({"update"});
        }

        // Every tab visited, then the window left alone.
        std::istringstream tabs(test::tk_value({app.notebook, "tabs"}));
        for (std::string frame; tabs >> frame;) {
          tcl_call({app.notebook, "select", frame});
          tcl_call({"update"});
        }
        for (const char* sub : {"0", "1", "2"}) {
          tcl_call({app.notebook, "select", app.frame_of(TAB_PACKAGES)});
          tcl_call({app.packages_tab->packages_notebook, "select", sub});
          tcl_call({"update"});
        }
        test::pump_until([&] {
          return !tab._installed_packages_loading && !tab.installed_fill.running && !tab.available_fill.running &&
                 tab.available_fill.stale.empty() && tab.installed_fill.stale.empty();
        });
        const auto settle = Clock::now() + std::chrono::seconds(5);
        test::pump_until([&] { return Clock::now() >= settle; });
        const double settled_mb = status_kb(0, "VmRSS") / 1024.0;
        const double peak_mb = status_kb(0, "VmHWM") / 1024.0;
        bench::print_result(
            {heartbeat.max_gap_ms(), load_ms, visit_ms, median(keys), bench::worst(keys), peak_mb, settled_mb, inherited_mb});
        checks.expect(tab._available_packages_cache && tab._available_packages_cache->size() == REST_AVAILABLE,
                      "the whole list loaded");
      },
      false);
}

// A bare Tk window beside it: `wish` with one ttk notebook, drawn, left alone
// as long as the window; its resident set then and at its peak.
test::SubprocessResult bare_wish_run(const std::string& dir) {
  const std::string script = dir + "/bare.tcl";
  std::ofstream(script) << "ttk::notebook .n\n.n add [ttk::frame .n.a] -text { Пакеты }\npack .n -fill both -expand 1\n"
                           "update\nputs ready\nflush stdout\nafter 5000 {puts done; flush stdout; vwait forever}\n";
  int fds[2];
  test::SubprocessResult result;
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {"/usr/bin/wish", script.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; out.find("done") == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  const double settled = status_kb(pid, "VmRSS") / 1024.0, peak = status_kb(pid, "VmHWM") / 1024.0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  if (out.find("done") == std::string::npos) return result;
  char line[96];
  std::snprintf(line, sizeof line, "RESULT %.3f %.3f\n", peak, settled);
  result.out = line;
  result.exit_code = 0;
  return result;
}

void BM_WindowAtRest(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display_ready(state, display)) return;
  test::TempDir dir;
  write_rest_tools(dir.path());
  // The window and the bare wish alternate, run by run.
  bool bare_next = false;
  const auto runs = bench::collect_runs(state, 2 * reps(), 8, [&]() -> test::SubprocessResult {
    bare_next = !bare_next;
    if (!bare_next) {
      auto bare = bare_wish_run(dir.path().string());
      if (bare.exit_code == 0) bare.out.replace(bare.out.size() - 1, 1, " 0 0 0 0 0 0\n");
      return bare;
    }
    return rest_run(dir.path().string());
  });
  if (!runs) return;
  // Columns hold the window's and wish's runs in turn.
  auto of = [&](std::size_t column, bool bare) {
    std::vector<double> v;
    for (std::size_t i = bare ? 1 : 0; i < (*runs)[column].size(); i += 2) v.push_back((*runs)[column][i]);
    return v;
  };
  std::printf("window at rest over %d available and %d installed packages, %zu runs (full variant):\n"
              "  load: largest heartbeat gap median %.1f ms, worst %.1f ms (goal <= 50 ms); loaded after %.0f ms\n"
              "  first visit of \"Доступные\" until drawn: median %.1f ms, worst %.1f ms (goal <= 300 ms)\n"
              "  search keystroke on the whole list until drawn: median %.1f ms, worst %.1f ms (goal <= 50 ms)\n"
              "  after every tab: peak RSS median %.1f MB, settled RSS median %.1f MB, worst %.1f MB (goal <= 60 MB;"
              " %.1f MB of it inherited from the benchmark)\n"
              "  bare wish with one ttk notebook: peak RSS median %.1f MB, settled %.1f MB\n",
              REST_AVAILABLE, REST_INSTALLED, of(0, false).size(), median(of(0, false)), bench::worst(of(0, false)),
              median(of(1, false)), median(of(2, false)), bench::worst(of(2, false)), median(of(3, false)),
              bench::worst(of(4, false)), median(of(5, false)), median(of(6, false)), bench::worst(of(6, false)),
              median(of(7, false)), median(of(0, true)), median(of(1, true)));
}
BENCHMARK(BM_WindowAtRest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
