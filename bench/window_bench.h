// What the window benchmarks share: a window over a temporary start folder
// without timed start-up tasks, the Xvfb display check, the repetitions and
// the median of their figures.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/application.h"
#include "support/xvfb.h"

namespace qvt::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

// Points DISPLAY at the benchmark's display, or skips it with the reason.
inline bool display_ready(benchmark::State& state, test::XvfbDisplay& display) {
  if (!display.ok()) {
    state.SkipWithError(("Xvfb: " + display.error()).c_str());
    return false;
  }
  display.set_display_env();
  return true;
}

}  // namespace qvt::bench
