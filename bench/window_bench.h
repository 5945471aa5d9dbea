// What the window benchmarks share: a window over a temporary start folder
// without timed start-up tasks, the Xvfb display check, the repetitions, the
// figures each run's child hands back and their median.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "gui/application/application.h"
#include "gui/tabs/system/tab.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Repetitions: QVT_BENCH_REPS, at least 1; `fallback` when it is not set.
inline int window_reps(int fallback) {
  const char* r = std::getenv("QVT_BENCH_REPS");
  return r ? std::max(1, std::atoi(r)) : fallback;
}

// A window whose settings, Kelmora folder and APT list files lie in `dir`
// (run as root, it must not take backups of this host's lists), with its
// standard streams left alone and no timed start-up tasks.
inline ApplicationOptions window_bench_options(const std::string& dir) {
  ApplicationOptions options;
  options.settings_file = dir + "/.settings.json";
  options.kelmora_dir = dir + "/Kelmora";
  options.redirect_output = [] {};
  options.hooks.arm_startup_timers = nullptr;
  options.repo_paths = repo_paths_under(dir + "/apt-root", false);
  return options;
}

// Waits until the window's start-up work that starts child processes (the
// system tab's first fact pass) has ended, so a measurement that follows is
// not shared with it; returns at once for a window without that tab.
inline void wait_for_startup_facts(Application& app) {
  if (!app.system_tab) return;
  auto label = app.system_tab->labels.find("kernel_label");
  if (label == app.system_tab->labels.end()) return;
  const std::string waiting = test::tk_value({label->second, "cget", "-text"});
  test::pump_until([&] { return test::tk_value({label->second, "cget", "-text"}) != waiting; });
}

// Points DISPLAY at the benchmark's display, or skips it with the reason.
inline bool display_ready(benchmark::State& state, test::XvfbDisplay& display) {
  if (!display.ok()) {
    state.SkipWithError(("Xvfb: " + display.error()).c_str());
    return false;
  }
  display.set_display_env();
  return true;
}

// True when the tests' sandbox can be made here; otherwise the benchmark is
// skipped with the reason.
inline bool sandbox_ready(benchmark::State& state) {
  const std::string no_sandbox = test::sandbox_unavailable_reason();
  if (no_sandbox.empty()) return true;
  state.SkipWithError(("sandbox: " + no_sandbox).c_str());
  return false;
}

// Runs `run` as root in a fresh sandbox of the tests, on the benchmark's
// display, with a fresh temporary folder (shared with the sandbox) as its
// argument; `run` answers the exit code.
inline test::SubprocessResult run_in_window_sandbox(const test::XvfbDisplay& display,
                                                   const std::function<int(const std::string& dir)>& run) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(5);
  const std::string path = dir.path().string();
  return test::run_in_sandbox([path, run] { return run(path); }, options);
}

// A run's figures go from its child to the benchmark as one line on stdout:
// "RESULT <first> <second> ...".
inline void print_result(std::span<const double> figures) {
  std::string line = "RESULT";
  for (double figure : figures) {
    char text[32];
    std::snprintf(text, sizeof text, " %.3f", figure);
    line += text;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
inline void print_result(std::initializer_list<double> figures) {
  print_result(std::span<const double>(figures.begin(), figures.size()));
}

// The figures of every run by column: column i holds each run's i-th figure.
using RunFigures = std::vector<std::vector<double>>;

// Runs `run` `reps` times in the benchmark's loop and gathers the `count`
// figures of each run's RESULT line. A run that fails or hands back fewer
// figures skips the benchmark with the run's output; the answer is then empty.
inline std::optional<RunFigures> collect_runs(benchmark::State& state, int reps, std::size_t count,
                                              const std::function<test::SubprocessResult()>& run) {
  RunFigures columns(count);
  for (auto _ : state) {
    for (int i = 0; i < reps; ++i) {
      const auto result = run();
      std::vector<double> figures;
      if (const auto at = result.out.find("RESULT "); result.exit_code == 0 && at != std::string::npos) {
        std::istringstream line(result.out.substr(at + 7, result.out.find('\n', at) - at - 7));
        double figure = 0;
        while (figures.size() < count && line >> figure) figures.push_back(figure);
      }
      if (figures.size() != count) {
        state.SkipWithError(("run failed: " + result.all()).c_str());
        return std::nullopt;
      }
      for (std::size_t k = 0; k < count; ++k) columns[k].push_back(figures[k]);
    }
  }
  return columns;
}

}  // namespace qvt::bench
