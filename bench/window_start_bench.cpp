// The window program started as root under its own Xvfb display, inside the
// test sandbox: the time from the start to the main window being mapped, as
// an X client watching the screen's map events sees it (goal: 150 ms), and
// the peak resident set of a start over a log pair of 50,000 lines per
// stream, measured after 10 s of idling (goal: 80 MB). QVT_BENCH_REPS starts
// (default 5), each a fresh process; prints the median and the worst.
// BM_ExecToWindow: exec to the mapped main window for each variant's
// executable beside a bare `wish` drawing one ttk notebook, alternating
// start by start in one run (goal: within 2x of the bare window).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/machine/sandbox.h"
#include "support/files/test_paths.h"
#include "support/window/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int LOG_LINES = 50000;
const char* const TIMESTAMP = "20260101_000000";

pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Reads `fd` until a line holding `what` arrives; false at `limit`.
bool wait_for_line(int fd, const std::string& what, Clock::time_point limit, std::string& buffer) {
  char chunk[4096];
  while (Clock::now() < limit) {
    if (buffer.find(what) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count());
    if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer.find(what) != std::string::npos;
}

long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void write_log(const fs::path& path, const char* what) {
  std::ofstream out(path);
  for (int i = 0; i < LOG_LINES; ++i) out << "[INFO] " << what << " строка журнала номер " << i << "\n";
}

// One start inside the sandbox of `program` (a variant's executable, or
// "wish" for the bare Tk window); prints "<ms to map> <peak rss kB>". With
// `idle` the program idles 10 s before its peak is read.
int one_start(const std::string& program = "QVT-Morvane", bool idle = true) {
  const fs::path exe = "/tmp/window-bench/" + program;
  fs::create_directories(exe.parent_path() / "Log");
  if (program != "wish" && !fs::exists(exe)) fs::copy_file(qvt::test::test_bin_dir() / program, exe);
  write_log(exe.parent_path() / "Log" / (std::string("analysis_") + TIMESTAMP + ".log"), "analysis");
  write_log(exe.parent_path() / "Log" / (std::string("apt_raw_") + TIMESTAMP + ".log"), "raw");
  ::setenv("QVT_SKIP_HOME_RELOC", "1", 1);
  ::setenv("QVT_LOG_TIMESTAMP", TIMESTAMP, 1);
  for (const char* name : {"SUDO_USER", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT"}) ::unsetenv(name);

  // The watcher: every map on the screen, as a line of its own.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t watcher = spawn({"/usr/bin/xev", "-root", "-event", "substructure"}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (watcher < 0) return 1;
  // The watcher is ready once it reports a probe window's map.
  std::string seen;
  const fs::path probe_script = exe.parent_path() / "probe.tcl";
  std::ofstream(probe_script) << "wm geometry . 1x1+0+0\nupdate\nexit\n";
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    const pid_t probe = spawn({"/usr/bin/wish", probe_script.string()}, -1);
    if (probe > 0) ::waitpid(probe, nullptr, 0);
    ready = wait_for_line(pipe_fds[0], "MapNotify", Clock::now() + std::chrono::milliseconds(500), seen);
  }
  if (!ready) return 1;
  // What the probe's end still reports.
  wait_for_line(pipe_fds[0], "\x01", Clock::now() + std::chrono::milliseconds(300), seen);
  seen.clear();

  const fs::path bare_script = exe.parent_path() / "bare.tcl";
  std::ofstream(bare_script) << "ttk::notebook .n\n.n add [ttk::frame .n.a] -text { Пакеты }\n"
                                "pack .n -fill both -expand 1\n";
  const auto begin = Clock::now();
  const pid_t program_pid =
      spawn(program == "wish" ? std::vector<std::string>{"/usr/bin/wish", bare_script.string()}
                              : std::vector<std::string>{exe.string()},
            -1);
  if (program_pid < 0) return 1;
  const bool mapped = wait_for_line(pipe_fds[0], "MapNotify", begin + std::chrono::seconds(60), seen);
  const double map_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (idle) std::this_thread::sleep_for(std::chrono::seconds(10));
  const long rss = peak_rss_kb(program_pid);
  ::kill(program_pid, SIGKILL);
  ::waitpid(program_pid, nullptr, 0);
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);
  ::close(pipe_fds[0]);
  if (!mapped || rss < 0) return 1;
  std::printf("%f %ld\n", map_ms, rss);
  std::fflush(stdout);
  return 0;
}

void BM_WindowStartToMapAndPeakRss(benchmark::State& state) {
  if (!qvt::test::sandbox_available()) {
    state.SkipWithError(("no sandbox: " + qvt::test::sandbox_unavailable_reason()).c_str());
    return;
  }
  qvt::test::XvfbDisplay display("1280x1024x24");
  if (!display.ok()) {
    state.SkipWithError(("Xvfb: " + display.error()).c_str());
    return;
  }
  int reps = 5;
  if (const char* r = std::getenv("QVT_BENCH_REPS")) reps = std::max(1, std::atoi(r));
  std::vector<double> maps;
  std::vector<long> rss;
  for (auto _ : state) {
    for (int i = 0; i < reps; ++i) {
      qvt::test::SandboxOptions options;
      options.timeout = std::chrono::minutes(5);
      options.env["DISPLAY"] = display.display();
      auto r = qvt::test::run_in_sandbox([] { return one_start(); }, options);
      double ms = 0;
      long kb = 0;
      std::istringstream in(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
      if (r.exit_code != 0 || !(in >> ms >> kb)) {
        state.SkipWithError(("a start failed: " + r.all()).c_str());
        return;
      }
      maps.push_back(ms);
      rss.push_back(kb);
    }
  }
  std::sort(maps.begin(), maps.end());
  std::sort(rss.begin(), rss.end());
  state.counters["map_median_ms"] = maps[maps.size() / 2];
  state.counters["map_worst_ms"] = maps.back();
  state.counters["rss_median_mb"] = rss[rss.size() / 2] / 1024.0;
  state.counters["rss_worst_mb"] = rss.back() / 1024.0;
  std::printf("start to map: median %.1f ms, worst %.1f ms (goal 150); peak RSS after 10 s idle over 2 x %d log "
              "lines: median %.1f MB, worst %.1f MB (goal 80); %d starts\n",
              maps[maps.size() / 2], maps.back(), LOG_LINES, rss[rss.size() / 2] / 1024.0, rss.back() / 1024.0,
              reps);
}
BENCHMARK(BM_WindowStartToMapAndPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


void BM_ExecToWindow(benchmark::State& state) {
  if (!qvt::test::sandbox_available()) {
    state.SkipWithError(("no sandbox: " + qvt::test::sandbox_unavailable_reason()).c_str());
    return;
  }
  qvt::test::XvfbDisplay display("1280x1024x24");
  if (!display.ok()) {
    state.SkipWithError(("Xvfb: " + display.error()).c_str());
    return;
  }
  int reps = 5;
  if (const char* r = std::getenv("QVT_BENCH_REPS")) reps = std::max(1, std::atoi(r));
  const std::vector<std::string> programs = {"wish", "QVT-Morvane", "QVT-Morvane-Min", "QVT-Morvane-Auto"};
  std::vector<std::vector<double>> maps(programs.size());
  for (auto _ : state) {
    for (int i = 0; i < reps; ++i) {
      for (std::size_t p = 0; p < programs.size(); ++p) {
        qvt::test::SandboxOptions options;
        options.timeout = std::chrono::minutes(5);
        options.env["DISPLAY"] = display.display();
        const std::string program = programs[p];
        auto r = qvt::test::run_in_sandbox([program] { return one_start(program, false); }, options);
        double ms = 0;
        long kb = 0;
        std::istringstream in(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
        if (r.exit_code != 0 || !(in >> ms >> kb)) {
          state.SkipWithError((program + " failed to start: " + r.all()).c_str());
          return;
        }
        maps[p].push_back(ms);
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double bare = median(maps[0]);
  std::printf("exec to mapped window, %d alternating starts each: bare wish with a ttk notebook median %.1f ms\n", reps,
              bare);
  for (std::size_t p = 1; p < programs.size(); ++p)
    std::printf("  %s: median %.1f ms, worst %.1f ms, %.2fx the bare window (goal <= 2x)\n", programs[p].c_str(),
                median(maps[p]), *std::max_element(maps[p].begin(), maps[p].end()), median(maps[p]) / bare);
}
BENCHMARK(BM_ExecToWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
