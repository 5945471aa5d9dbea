// Start-up cost of the window program beside /bin/true, the floor of any
// process start: `QVT-Morvane --check-sudo` (what a launcher runs before every
// start) here, and a console start (`--console`, as root) inside the test
// sandbox, where it may write its logs and snapshots. The two sides alternate,
// each started the same way (posix_spawn, output to /dev/null, waited for), and
// the ratios of their medians and minima are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/machine/sandbox.h"
#include "support/files/test_paths.h"

extern char** environ;

namespace {

constexpr int REPETITIONS = 21;
const std::string PROGRAM = (qvt::test::test_bin_dir() / "QVT-Morvane").string();
const std::vector<std::string> FLOOR{"/bin/true"};

// Wall time of one start in milliseconds, or -1 when it failed.
double start_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

struct Stats {
  double median = 0;
  double min = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

struct Comparison {
  Stats program, floor;
  bool ok = false;
};

// One warm-up start each (the first start unpacks the resources), then
// REPETITIONS alternating pairs.
Comparison compare(const std::vector<std::string>& program) {
  Comparison out;
  if (start_ms(program) < 0 || start_ms(FLOOR) < 0) return out;
  std::vector<double> p, f;
  for (int i = 0; i < REPETITIONS; ++i) {
    double a = start_ms(program);
    double b = start_ms(FLOOR);
    if (a < 0 || b < 0) return out;
    p.push_back(a);
    f.push_back(b);
  }
  out.program = stats(p);
  out.floor = stats(f);
  out.ok = true;
  return out;
}

void report(benchmark::State& state, const char* what, const Comparison& c) {
  state.counters["median_ms"] = c.program.median;
  state.counters["min_ms"] = c.program.min;
  state.counters["true_median_ms"] = c.floor.median;
  state.counters["true_min_ms"] = c.floor.min;
  state.counters["ratio_median"] = c.program.median / c.floor.median;
  state.counters["ratio_min"] = c.program.min / c.floor.min;
  std::printf("%s: median %.2f ms, min %.2f ms; /bin/true: median %.2f ms, min %.2f ms; "
              "ratio median %.2fx, min %.2fx (%d alternating runs)\n",
              what, c.program.median, c.program.min, c.floor.median, c.floor.min, c.program.median / c.floor.median,
              c.program.min / c.floor.min, REPETITIONS);
}

void BM_CheckSudoBesideTrue(benchmark::State& state) {
  Comparison c;
  for (auto _ : state) c = compare({PROGRAM, "--check-sudo"});
  if (!c.ok) {
    state.SkipWithError("a start failed");
    return;
  }
  report(state, "--check-sudo", c);
}
BENCHMARK(BM_CheckSudoBesideTrue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console start runs as root inside the sandbox, from a copy of the program
// in a throwaway folder; the numbers come back on standard output.
void BM_ConsoleStartBesideTrue(benchmark::State& state) {
  if (!qvt::test::sandbox_available()) {
    state.SkipWithError(("no sandbox: " + qvt::test::sandbox_unavailable_reason()).c_str());
    return;
  }
  qvt::test::SandboxOptions options;
  options.timeout = std::chrono::minutes(10);
  qvt::test::SubprocessResult r;
  for (auto _ : state) {
    r = qvt::test::run_in_sandbox([] {
      const std::filesystem::path exe = "/tmp/startup-bench/QVT-Morvane";
      std::filesystem::create_directories(exe.parent_path());
      std::filesystem::copy_file(PROGRAM, exe);
      ::setenv("QVT_SKIP_HOME_RELOC", "1", 1);
      for (const char* name : {"DISPLAY", "SUDO_USER", "QVT_LOG_TIMESTAMP", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT"})
        ::unsetenv(name);
      Comparison c = compare({exe.string(), "--console"});
      if (!c.ok) return 1;
      std::printf("%f %f %f %f\n", c.program.median, c.program.min, c.floor.median, c.floor.min);
      return 0;
    }, options);
  }
  Comparison c;
  std::istringstream in(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
  c.ok = r.exit_code == 0 && (in >> c.program.median >> c.program.min >> c.floor.median >> c.floor.min);
  if (!c.ok) {
    state.SkipWithError(("the console start failed: " + r.all()).c_str());
    return;
  }
  report(state, "--console (root, sandbox)", c);
}
BENCHMARK(BM_ConsoleStartBesideTrue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
