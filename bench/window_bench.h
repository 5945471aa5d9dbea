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
#include "gui/tabs/system_tab.h"
#include "support/tk_child.h"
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

}  // namespace qvt::bench
