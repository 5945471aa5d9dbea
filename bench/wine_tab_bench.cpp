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
#include "gui/application.h"
#include "gui/tabs/wine_tab.h"
#include "gui/tk_bridge.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tk_child.h"
#include "support/tk_heartbeat.h"
#include "support/xvfb.h"
#include "window_bench.h"

namespace {

using namespace qvt;
namespace fs = std::filesystem;

constexpr int COMPONENTS = 300;
constexpr int ARCHIVES = 300;
constexpr int REBUILDS = 20;
constexpr int LOAD_SECONDS = 10;

int listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 512);
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Loopback peers that answer slowly (HTTP) or not at all (FTP); they stop
// with the benchmark's process.
struct SlowPeers {
  int http_fd = listen_loopback();
  int ftp_fd = listen_loopback();
  SlowPeers() {
    std::thread([fd = http_fd] {
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          (void)::read(c, buf, sizeof buf);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
          (void)::write(c, answer, sizeof answer - 1);
          ::close(c);
        }).detach();
      }
    }).detach();
    std::thread([fd = ftp_fd] {
      std::vector<int> held;
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        held.push_back(c);  // never greeted; the client's own limit ends it
      }
    }).detach();
  }
};

void write_catalog(const fs::path& root, bool archives) {
  fs::create_directories(root);
  Json components = Json::array();
  for (int i = 0; i < COMPONENTS; ++i) {
    const std::string id = "c" + std::to_string(i);
    const fs::path check = root / (id + ".installed");
    if (i % 2 == 0) std::ofstream(check) << "x";
    Json record = {{"id", id}, {"name", "Компонент " + std::to_string(i)}, {"check_paths", {check.string()}},
                   {"gui_selectable", true}, {"sort_order", i % 17}};
    if (i % 10 != 0) record["dependencies"] = {"c" + std::to_string(i - i % 10)};
    components.push_back(record);
  }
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
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        std::vector<double> times;
        for (int i = 0; i < REBUILDS; ++i) {
          const auto start = std::chrono::steady_clock::now();
          _update_wine_status(app);
          times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          test::drain_posted();
        }
        checks.expect(app.wine_tab->rows.size() == COMPONENTS, "all rows shown");
        std::sort(times.begin(), times.end());
        std::printf("RESULT %.2f %.2f\n", times[times.size() / 2], times.back());
        std::fflush(stdout);
      },
      false);
}

// Prints "RESULT <max gap ms> <beats> <waves> <local passes>".
test::SubprocessResult heartbeat_run(const std::string& dir, int http_port, int ftp_port) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        write_catalog(fs::path(dir) / "root", true);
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
        _update_wine_status(app);
        test::TkHeartbeat heartbeat;
        heartbeat.start();
        tcl_call({app.wine_tab->downloads.background_checkbox, "invoke"});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(LOAD_SECONDS);
        test::pump_until([&] { return std::chrono::steady_clock::now() >= end; });
        heartbeat.stop();
        tcl_call({app.wine_tab->downloads.background_checkbox, "invoke"});
        checks.expect(app.wine_tab->downloads.waves_started > 0, "waves ran");
        std::printf("RESULT %.1f %ld %d %d\n", heartbeat.max_gap_ms(), heartbeat.beats(),
                    app.wine_tab->downloads.waves_started, app.wine_tab->downloads.local_passes_started);
        std::fflush(stdout);
        std::_Exit(checks.exit_code());  // daemon probes still wait on the silent peer
      },
      false);
}

int reps() {
  if (const char* r = std::getenv("QVT_BENCH_REPS")) return std::max(1, std::atoi(r));
  return 5;
}

template <class Fn>
bool with_display(benchmark::State& state, Fn fn) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display.ok()) {
    state.SkipWithError(("Xvfb: " + display.error()).c_str());
    return false;
  }
  display.set_display_env();
  return fn();
}

void BM_WineTreeRebuild300(benchmark::State& state) {
  with_display(state, [&] {
    std::vector<double> medians, worsts;
    for (auto _ : state) {
      for (int i = 0; i < reps(); ++i) {
        test::TempDir dir;
        auto result = rebuild_run(dir.path().string());
        double median = 0, worst = 0;
        const auto at = result.out.find("RESULT ");
        if (result.exit_code != 0 || at == std::string::npos ||
            std::sscanf(result.out.c_str() + at, "RESULT %lf %lf", &median, &worst) != 2) {
          state.SkipWithError(("run failed: " + result.all()).c_str());
          return false;
        }
        medians.push_back(median);
        worsts.push_back(worst);
      }
    }
    std::sort(medians.begin(), medians.end());
    std::sort(worsts.begin(), worsts.end());
    state.counters["rebuild_ms_median"] = medians[medians.size() / 2];
    state.counters["rebuild_ms_worst"] = worsts.back();
    std::printf("rebuild of %d components, %zu runs of %d: median %.1f ms, worst %.1f ms (goal <= 50 ms)\n",
                COMPONENTS, medians.size(), REBUILDS, medians[medians.size() / 2], worsts.back());
    return true;
  });
}
BENCHMARK(BM_WineTreeRebuild300)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WineAvailabilityHeartbeat(benchmark::State& state) {
  with_display(state, [&] {
    SlowPeers peers;
    std::vector<double> gaps;
    int waves = 0, passes = 0;
    for (auto _ : state) {
      for (int i = 0; i < reps(); ++i) {
        test::TempDir dir;
        auto result = heartbeat_run(dir.path().string(), port_of(peers.http_fd), port_of(peers.ftp_fd));
        double gap = 0;
        long beats = 0;
        const auto at = result.out.find("RESULT ");
        if (result.exit_code != 0 || at == std::string::npos ||
            std::sscanf(result.out.c_str() + at, "RESULT %lf %ld %d %d", &gap, &beats, &waves, &passes) != 4) {
          state.SkipWithError(("run failed: " + result.all()).c_str());
          return false;
        }
        gaps.push_back(gap);
      }
    }
    std::sort(gaps.begin(), gaps.end());
    state.counters["max_gap_ms_median"] = gaps[gaps.size() / 2];
    state.counters["max_gap_ms_worst"] = gaps.back();
    std::printf("%d archive rows, background timers at 1 s for %d s, %zu runs: largest heartbeat gap median %.1f ms, "
                "worst %.1f ms (goal <= 100 ms); last run %d waves, %d local passes\n",
                ARCHIVES, LOAD_SECONDS, gaps.size(), gaps[gaps.size() / 2], gaps.back(), waves, passes);
    return true;
  });
}
BENCHMARK(BM_WineAvailabilityHeartbeat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
