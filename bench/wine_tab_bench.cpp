// The Programs tab under load, on the real window under its own Xvfb display:
// - the full rebuild of a 300-component catalog whose installed tests are
//   file checks under a temporary root (goal: <= 50 ms), median and worst of
//   20 rebuilds per run;
// - a 10 ms Tk heartbeat while the background timers (1 s periods) run waves
//   and local passes over 300 archive rows against slow loopback peers: an
//   HTTP peer that answers each request after 50 ms and an FTP port that
//   accepts and never greets (goal: no gap over 100 ms) for 10 s.
// QVT_BENCH_REPS repetitions (default 5), each in a fresh process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/slots.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_heartbeat.h"
#include "support/window/xvfb.h"
#include "window_bench.h"

namespace {

using namespace qvt;
namespace fs = std::filesystem;

constexpr int COMPONENTS = 300;
constexpr int ARCHIVES = 300;
constexpr int REBUILDS = 20;
constexpr int LOAD_SECONDS = 10;

// The kernel picks the port: the address is bound with port zero, and port_of reads the real one
// back. The backlog of 512 is larger than the 300 archive rows, so a burst of one connection per
// row can queue while the accept loop is busy (the system's own limit may lower it). The caller
// owns the descriptor.
int listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero-initialised, so sin_port stays 0, which asks for any free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 512);
  return fd;
}

// Works only on a socket that is already bound; the port comes back in network byte order and is
// converted for use in URLs and settings.
int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Loopback peers that answer slowly (HTTP) or not at all (FTP); they stop
// with the benchmark's process.
struct SlowPeers {
  // Both sockets listen before the constructor body starts its threads, so a client can connect as
  // soon as the object exists, even before the first accept.
  int http_fd = listen_loopback();
  int ftp_fd = listen_loopback();
  SlowPeers() {
    // The descriptor is captured by value, not through this, because the detached thread may
    // outlive the object.
    std::thread([fd = http_fd] {
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // One thread per connection lets the delays overlap. Answered one after another, 300
        // requests would take 300 x 50 ms = 15 s; side by side, each waits only about 50 ms.
        std::thread([c] {
          char buf[4096];
          (void)::read(c, buf, sizeof buf);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          // The same headers answer every request, whatever it asked. The write sends one byte
          // less than sizeof, to leave out the string's terminating NUL.
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
          (void)::write(c, answer, sizeof answer - 1);
          ::close(c);
        }).detach();
      }
    }).detach();
    std::thread([fd = ftp_fd] {
      // Keeps the accepted descriptors open. Closing one would give the client an immediate end of
      // stream instead of the silence this peer is meant to produce.
      std::vector<int> held;
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        held.push_back(c);  // never greeted; the client's own limit ends it
      }
    }).detach();
  }
};

// Fills the catalog tables with either components or archives, never both, and creates the marker
// files under root that the components' check_paths name.
void write_catalog(const fs::path& root, bool archives) {
  fs::create_directories(root);
  Json components = Json::array();
  for (int i = 0; i < COMPONENTS; ++i) {
    const std::string id = "c" + std::to_string(i);
    const fs::path check = root / (id + ".installed");
    // Only even indices get their file, so c0 passes its installed test and c1 does not: 150 of
    // each, and a rebuild meets both states.
    if (i % 2 == 0) std::ofstream(check) << "x";
    Json record = {{"id", id}, {"name", "Компонент " + std::to_string(i)}, {"check_paths", {check.string()}},
                   {"gui_selectable", true}, {"sort_order", i % 17}};
    // Groups of ten share one dependency: c37 depends on c30, and c30 itself has none. Chains are
    // therefore one step deep and cannot form a cycle.
    if (i % 10 != 0) record["dependencies"] = {"c" + std::to_string(i - i % 10)};
    components.push_back(record);
  }
  // Stays empty unless archives are asked for. The local_path files are named but not created
  // here, so local passes look for files that are absent. Sections repeat every five rows: a7
  // falls in section 2, and each section gets 60 rows.
  Json list = Json::array();
  if (archives)
    for (int i = 0; i < ARCHIVES; ++i)
      list.push_back({{"id", "a" + std::to_string(i)}, {"always_visible", true}, {"folder_path", "Kits"},
                      {"file_name", "a" + std::to_string(i) + ".tar.gz"},
                      {"local_path", (root / ("a" + std::to_string(i) + ".tar.gz")).string()},
                      {"ui_section", "Раздел " + std::to_string(i % 5)}});
  build_catalog_tables(Json{{"components", archives ? Json::array() : components},
                            {"archives", list},
                            {"availability_intervals",
                             {{"local_refresh_sec", 1}, {"sources_refresh_sec", 1}, {"remote_wave_sec", 1}}}},
                       std::nullopt);
}

ApplicationOptions options_in(const std::string& dir) { return bench::window_bench_options(dir); }

// Prints "RESULT <median ms> <worst ms>".
test::SubprocessResult rebuild_run(const std::string& dir) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        write_catalog(fs::path(dir) / "root", false);
        // No source is probed: the rebuild alone is measured.
        ApplicationOptions options = options_in(dir);
        options.hooks.tab_builders[TAB_WINE] = [](Application& app) {
          AvailabilitySources s;
          s.network_available = [] { return false; };
          s.log_manifest = [] {};
          create_wine_tab(app, s);
        };
        Application app(std::move(options));
        // Waits until the main window is mapped, so the timed rebuilds act on a visible window and
        // its first appearance is not counted.
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        std::vector<double> times;
        for (int i = 0; i < REBUILDS; ++i) {
          const auto start = std::chrono::steady_clock::now();
          _update_wine_status(*app.wine_tab);
          times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          // Runs the work a rebuild has posted after its time was taken, so it neither counts in
          // that sample nor spills into the next one.
          test::drain_posted();
        }
        // Guards the figures: a rebuild that lost rows would look fast for the wrong reason.
        checks.expect(app.wine_tab->rows.size() == COMPONENTS, "all rows shown");
        std::sort(times.begin(), times.end());
        // With 20 sorted samples, index 10 is the upper of the two middle values. The order of the
        // two numbers must match the columns BM_WineTreeRebuild300 reads.
        bench::print_result({times[times.size() / 2], times.back()});
      },
      false);
}

// Prints "RESULT <max gap ms> <beats> <waves> <local passes>".
test::SubprocessResult heartbeat_run(const std::string& dir, int http_port, int ftp_port) {
  // The peers live in the calling process and only their ports are passed in, so their threads do
  // not run inside the process whose event loop is measured.
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        write_catalog(fs::path(dir) / "root", true);
        // Static, so the captureless tab builder can name it and the pointer given to the tab
        // stays valid after this body's locals are gone. It is initialised once per process, with
        // that process's ports.
        static Json sources = Json::array(
            {{{"id", "web"}, {"name", "Веб"}, {"type", "http"},
              {"params", {{"base_url", "http://127.0.0.1:" + std::to_string(http_port) + "/Kelmora"}}}},
             {{"id", "ftp"}, {"name", "FTP"}, {"type", "ftp"},
              {"params", {{"host", "127.0.0.1"}, {"port", ftp_port}, {"path", "/"}}}}});
        ApplicationOptions options = options_in(dir);
        options.hooks.tab_builders[TAB_WINE] = [](Application& app) {
          AvailabilitySources s;
          s.network_available = [] { return true; };
          s.sources = &sources;
          s.log_manifest = [] {};
          create_wine_tab(app, s);
        };
        Application app(std::move(options));
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        // Done before the heartbeat starts, so a full status update does not count as a gap.
        _update_wine_status(*app.wine_tab);
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        // Invoking the checkbox acts like a click. It comes after the heartbeat has started, so
        // the cost of switching the background checks on is measured too.
        tcl_call({app.wine_tab->downloads.background_checkbox, "invoke"});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(LOAD_SECONDS);
        // The event loop has to keep turning here; a plain sleep would stop the heartbeat itself
        // and show up as one long gap.
        test::pump_until([&] { return std::chrono::steady_clock::now() >= end; });
        heartbeat.stop();
        // Toggles the checkbox back only after the heartbeat has stopped, which keeps the
        // switch-off out of the largest gap.
        tcl_call({app.wine_tab->downloads.background_checkbox, "invoke"});
        // Without a single wave there was no load, and a small gap would prove nothing.
        checks.expect(app.wine_tab->downloads.waves_started > 0, "waves ran");
        bench::print_result({heartbeat.max_gap_ms(), static_cast<double>(heartbeat.beats()),
                             static_cast<double>(app.wine_tab->downloads.waves_started),
                             static_cast<double>(app.wine_tab->downloads.local_passes_started)});
        // Ends the process without running destructors, so the application is not torn down under
        // those probes. The normal return is skipped, so the checks' result has to be passed on as
        // the exit code here.
        std::_Exit(checks.exit_code());  // daemon probes still wait on the silent peer
      },
      false);
}

int reps() { return bench::window_reps(5); }

void BM_WineTreeRebuild300(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!bench::display_ready(state, display)) return;
  // Each repetition gets its own temporary directory, which lasts until its child has finished.
  // The 2 is the number of values on a result line.
  const auto runs = bench::collect_runs(state, reps(), 2, [] {
    test::TempDir dir;
    return rebuild_run(dir.path().string());
  });
  if (!runs) return;
  // The tuple holds references, so both names refer to the vectors inside runs: column 0 has each
  // run's median, column 1 its slowest rebuild.
  const auto& [medians, worsts] = std::tie((*runs)[0], (*runs)[1]);
  state.counters["rebuild_ms_median"] = bench::median(medians);
  state.counters["rebuild_ms_worst"] = bench::worst(worsts);
  std::printf("rebuild of %d components, %zu runs of %d: median %.1f ms, worst %.1f ms (goal <= 50 ms)\n",
              COMPONENTS, medians.size(), REBUILDS, bench::median(medians), bench::worst(worsts));
}
// One iteration is enough because the repetitions happen inside the function; the counters carry
// the result, not the library's own timing.
BENCHMARK(BM_WineTreeRebuild300)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WineAvailabilityHeartbeat(benchmark::State& state) {
  test::XvfbDisplay display("1280x1024x24");
  if (!bench::display_ready(state, display)) return;
  // One pair of peers serves all repetitions, so the ports stay the same from run to run.
  SlowPeers peers;
  const auto runs = bench::collect_runs(state, reps(), 4, [&] {
    test::TempDir dir;
    return heartbeat_run(dir.path().string(), port_of(peers.http_fd), port_of(peers.ftp_fd));
  });
  if (!runs) return;
  // Columns follow the order heartbeat_run prints: gap, beats, waves, local passes. Only the gaps
  // are summarised over all runs; the wave and pass counts printed below come from the last one.
  const auto& gaps = (*runs)[0];
  state.counters["max_gap_ms_median"] = bench::median(gaps);
  state.counters["max_gap_ms_worst"] = bench::worst(gaps);
  std::printf("%d archive rows, background timers at 1 s for %d s, %zu runs: largest heartbeat gap median %.1f ms, "
              "worst %.1f ms (goal <= 100 ms); last run %.0f waves, %.0f local passes\n",
              ARCHIVES, LOAD_SECONDS, gaps.size(), bench::median(gaps), bench::worst(gaps), (*runs)[2].back(),
              (*runs)[3].back());
}
BENCHMARK(BM_WineAvailabilityHeartbeat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
