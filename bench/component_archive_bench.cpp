// A component archive of 10,000 files from a prefix-like tree, built through
// the Programs tab's own flow on a real window (Xvfb) at levels 0 and 6,
// alternating with `tar -cf` / `tar -czf` of the same file list in the same
// run. While the window's build runs, a 10 ms Tk heartbeat records the
// largest gap between its beats (goal: none over 100 ms), and how much of
// that gap the Tk thread itself spent on the CPU: near the gap when its own
// work held it, small when it waited for the CPU. Measured once the window's
// start-up fact pass has ended. Fixture and
// outputs live in one folder (see bench_fixture.h), removed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "bench_fixture.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "gui/tabs/programs/archives/component_archive.h"
#include "gui/tabs/programs/archives/component_archive_files.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/tk_dialogs.h"
#include "support/window/tk_heartbeat.h"
#include "window_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace qvt;
using namespace qvt::bench;

constexpr int FILES = 10000;
const std::vector<std::string> INCLUDE = {"drive_c/Program Files/App/**", "system.reg"};

fs::path bench_dir() {
  static fs::path dir = make_bench_dir("component-archive-bench");
  return dir;
}

// 10,000 files of 512 B to 64 KiB (log-spread sizes, mixed content) in
// folders of 50 below drive_c, reached through dosdevices/c: as in Wine.
fs::path make_prefix() {
  const fs::path root = bench_dir() / "prefix";
  if (fs::exists(root / "system.reg")) return root;
  fs::create_directories(root / "dosdevices");
  fs::create_directory_symlink("../drive_c", root / "dosdevices/c:");
  MixedContent content(5);
  std::vector<char> buffer;
  auto write = [&](const fs::path& path, std::size_t size) {
    buffer.resize(size);
    content.fill(buffer.data(), size);
    std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(size));
  };
  write(root / "system.reg", 1 << 20);
  std::uint64_t sizes = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i + 1 < FILES; ++i) {
    const fs::path folder = root / "drive_c/Program Files/App" / ("dir" + std::to_string(i / 50));
    if (i % 50 == 0) fs::create_directories(folder);
    sizes = sizes * 6364136223846793005ull + 1442695040888963407ull;
    const double scale = static_cast<double>(sizes >> 11) / static_cast<double>(1ull << 53);
    write(folder / ("file " + std::to_string(i) + ".dat"), static_cast<std::size_t>(512.0 * std::pow(128.0, scale)));
  }
  return root;
}

// The same list the flow packs, NUL-separated, for the shell's tar.
fs::path make_list(const fs::path& prefix) {
  const fs::path list = bench_dir() / "list";
  std::string names;
  for (const auto& rel : _collect_component_archive_relative_files(prefix.string(), INCLUDE, {}).relative_paths)
    names.append(rel).push_back('\0');
  std::ofstream(list, std::ios::binary) << names;
  return list;
}

// One build through the window. Prints "RESULT <seconds> <largest gap while
// packing, ms> <largest gap over the result step, ms> <largest idle gap, ms>
// <the Tk thread's CPU ms within the packing gap> <... within the result gap>".
test::SubprocessResult window_run(const fs::path& prefix, const fs::path& out, int level) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        const Json record = {{"id", "app"}, {"name", "Программа"}, {"wineprefix_path", prefix.string()},
                             {"archive_id", "app_archive"}, {"local_archive_prepare_enabled", true},
                             {"local_archive_include_paths", INCLUDE}};
        build_catalog_tables(Json{{"components", Json::array({record})},
                                  {"archives", Json::array({{{"id", "app_archive"}, {"local_path", out.string()}}})}},
                             std::nullopt);
        const fs::path dir = bench_dir() / "window";
        fs::create_directories(dir);
        ApplicationOptions options = window_bench_options(dir.string());
        options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
        Application app(std::move(options));
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        wait_for_startup_facts(app);
        auto boxes = std::make_shared<std::vector<test::BoxSeen>>();
        auto stop = std::make_shared<bool>(false);
        test::answer_boxes(boxes, stop);
        ComponentArchiveSeams seams;
        seams.ask_level = [level](WineTab&, int) { return std::optional<int>(level); };
        // The idle window's largest gap first, for the machine's own share;
        // then one heartbeat while the archive is made (until its file is in
        // place), another over the result step with its message box.
        test::TkHeartbeat idle, packing, result;
        idle.start();
        const auto idle_end = Clock::now() + std::chrono::seconds(1);
        test::pump_until([&] { return Clock::now() >= idle_end; });
        idle.stop();
        packing.start();
        const auto started = Clock::now();
        create_component_archive_from_selected(*app.wine_tab, "app", record, seams);
        checks.expect(test::pump_until([&] { return fs::exists(out); }), "the archive is in place");
        packing.stop();
        result.start();
        checks.expect(test::pump_until([&] { return !boxes->empty() && get_process_state() == ProcessState::idle; }),
                      "the build ended");
        const double seconds = seconds_since(started);
        result.stop();
        *stop = true;
        checks.expect(!boxes->empty() && (*boxes)[0].title == "Успех",
                      "built: " + (boxes->empty() ? std::string() : (*boxes)[0].text));
        print_result({seconds, packing.max_gap_ms(), result.max_gap_ms(), idle.max_gap_ms(), packing.max_gap_busy_ms(),
                      result.max_gap_busy_ms()});
      },
      false);
}

void run_level(benchmark::State& state, int level) {
  test::XvfbDisplay display("1280x1024x24");
  if (!display_ready(state, display)) return;
  const fs::path prefix = make_prefix();
  const fs::path list = make_list(prefix);
  const fs::path ours_out = bench_dir() / (level ? "ours.tar.gz" : "ours.tar");
  const fs::path tar_out = bench_dir() / (level ? "shell.tar.gz" : "shell.tar");
  Samples ours, shell;
  std::vector<double> gaps, result_gaps, idle_gaps, busy, result_busy;
  int rep = 0;
  for (auto _ : state) {
    for (int i = 0; i < bench_repetitions(); ++i, ++rep) {
      fs::remove(ours_out);
      fs::remove(tar_out);
      auto run_ours = [&] {
        const auto result = window_run(prefix, ours_out, level);
        Run run;
        double seconds = 0, gap = 0, result_gap = 0, idle_gap = 0, gap_busy = 0, result_gap_busy = 0;
        const auto at = result.out.find("RESULT ");
        if (result.exit_code == 0 && at != std::string::npos &&
            std::sscanf(result.out.c_str() + at + 7, "%lf %lf %lf %lf %lf %lf", &seconds, &gap, &result_gap, &idle_gap,
                        &gap_busy, &result_gap_busy) == 6) {
          idle_gaps.push_back(idle_gap);
          busy.push_back(gap_busy);
          result_busy.push_back(result_gap_busy);
          run.seconds = seconds;
          run.status = 0;
          gaps.push_back(gap);
          result_gaps.push_back(result_gap);
        } else {
          std::fprintf(stderr, "window run failed: %s\n", result.all().c_str());
        }
        ours.add(run);
      };
      auto run_shell = [&] {
        shell.add(run_command({"tar", level ? "-czf" : "-cf", tar_out.string(), "-C", prefix.string(), "--null",
                               "-T", list.string()}));
      };
      if (rep % 2 == 0) {
        run_ours();
        run_shell();
      } else {
        run_shell();
        run_ours();
      }
    }
  }
  std::fprintf(stderr, "\n%d files, level %d, %zu repetitions (in %s)\n", FILES, level, ours.seconds.size(),
               bench_dir().c_str());
  if (fs::exists(ours_out) && fs::exists(tar_out))
    std::fprintf(stderr, "  component archive %.1f MB, shell archive %.1f MB\n", fs::file_size(ours_out) / 1e6,
                 fs::file_size(tar_out) / 1e6);
  print_side("window build (start to result box)", ours);
  print_side(level ? "tar -czf" : "tar -cf", shell);
  print_ratio(level ? "window / tar -czf" : "window / tar -cf", ours, shell);
  if (!gaps.empty())
    std::fprintf(stderr,
                 "  largest Tk heartbeat gap while packing: median %.1f ms, worst %.1f ms (goal <= 100 ms);"
                 " over the result step and its box: median %.1f ms, worst %.1f ms; idle window for 1 s before: median %.1f ms\n",
                 bench::median(gaps), bench::worst(gaps), bench::median(result_gaps), bench::worst(result_gaps),
                 bench::median(idle_gaps));
  if (!gaps.empty())
    std::fprintf(stderr,
                 "  the Tk thread's own CPU time within the largest gap: while packing median %.1f ms, worst %.1f ms;"
                 " over the result step median %.1f ms, worst %.1f ms\n",
                 bench::median(busy), bench::worst(busy), bench::median(result_busy), bench::worst(result_busy));
  state.counters["ours_over_shell_median"] = ours.median() / shell.median();
  if (!gaps.empty()) state.counters["max_gap_ms_worst"] = bench::worst(gaps);
  if (!ours.all_ok || !shell.all_ok) state.SkipWithError("a build failed");
}

void BM_ComponentArchiveLevel0(benchmark::State& state) { run_level(state, 0); }
void BM_ComponentArchiveLevel6(benchmark::State& state) { run_level(state, 6); }
BENCHMARK(BM_ComponentArchiveLevel0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComponentArchiveLevel6)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvt::bench::run_then_remove(argc, argv, bench_dir); }
