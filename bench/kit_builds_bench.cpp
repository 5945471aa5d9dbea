// The window's responsiveness through the long builds of the create button:
// a 10 ms Tk heartbeat records the largest gap (goal: none over 100 ms) while
// the real Dunvale kit builder packs 1 GiB of archives (QVT_BENCH_ARCHIVE_MB)
// at level QVT_BENCH_LEVEL (default 1), and while the real Wine-environment
// handler packs a prefix of QVT_BENCH_PREFIX_MB (default 256) into its image
// at level 6 (its fixed pauses skipped). The build's heartbeat starts when the
// compression dialog is answered; a second one that also spans the dialog's
// opening (X round trips to the display while a modal window is mapped and
// grabbed) is reported beside it. Measured once the window's start-up fact
// pass has ended. Fixtures under QVT_BENCH_DIR (default /dev/shm);
// QVT_BENCH_REPS fresh windows each (default 3).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/kit_builds.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "handlers/wine/wine_environment_handler.h"
#include "support/files/random_file.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/window/tk_heartbeat.h"
#include "utils/kits/archive_seams.h"
#include "window_bench.h"

namespace {

using namespace qvt;
namespace fs = std::filesystem;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(0L, std::atol(v)) : fallback;
}


constexpr int ARCHIVES = 8;

// The start folder: the kit's archives in Kelmora and a Wine prefix.
void make_fixture(const fs::path& dir) {
  const std::uint64_t archive_bytes = static_cast<std::uint64_t>(env_number("QVT_BENCH_ARCHIVE_MB", 1024)) << 20;
  for (int i = 0; i < ARCHIVES; ++i)
    test::write_random_file(dir / "Kelmora/Pkg" / ("a" + std::to_string(i) + ".tar.gz"), archive_bytes / ARCHIVES, i + 1);
  const std::uint64_t prefix_bytes = static_cast<std::uint64_t>(env_number("QVT_BENCH_PREFIX_MB", 256)) << 20;
  fs::create_directories(dir / "prefix");
  std::ofstream(dir / "prefix/system.reg") << "WINE REGISTRY Version 2";
  for (int i = 0; i < 64; ++i)
    test::write_random_file(dir / "prefix/drive_c/windows/system32" / ("lib" + std::to_string(i) + ".dll"), prefix_bytes / 64,
                      100 + i);
}

void load_catalog(const fs::path& dir) {
  Json archives = Json::array({{{"id", "dunvale"}, {"local_path", "Dunvale.tar.gz"}, {"local_base", "root"},
                                {"monolith_role", "output"}, {"local_prepare_kind", "monolith"}, {"always_visible", true}},
                               {{"id", "img"}, {"local_path", (dir / "Images/prefix.tar.gz").string()},
                                {"include_in_monolith", false}}});
  for (int i = 0; i < ARCHIVES; ++i) {
    const std::string name = "a" + std::to_string(i) + ".tar.gz";
    archives.push_back({{"id", "a" + std::to_string(i)}, {"local_path", "Pkg/" + name}, {"folder_path", "pkg"},
                        {"file_name", name}});
  }
  Json components = Json::array({{{"id", "pfx"}, {"name", "Префикс"}, {"category", "wine_environment"},
                                  {"check_paths", {(dir / "prefix/system.reg").string()}},
                                  {"wineprefix_path", (dir / "prefix").string()}, {"full_prefix_archive_id", "img"}}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// One build in a fresh window; prints "<max gap ms of the build> <build ms>
// <max gap ms with the dialog's opening> <Tk thread's CPU ms in the build's max gap>".
test::SubprocessResult one_build(const fs::path& dir, bool kit) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        set_global_dual_logger(std::make_shared<DualStreamLogger>());
        archive_seams::set_script_dir_for_tests(dir.string());
        load_catalog(dir);
        fs::remove(dir / "Dunvale.tar.gz");
        fs::remove_all(dir / "Images");
        ApplicationOptions options = bench::window_bench_options(dir.string());
        options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
        Application app(std::move(options));
        HandlerOptions handler_options;
        handler_options.kelmora_dir = (dir / "Kelmora").string();
        WineEnvironmentTimings timings;
        timings.sleep = [](std::chrono::milliseconds) {};
        app.component_handlers =
            ComponentHandlerTable({{"wine_environment", std::make_shared<WineEnvironmentHandler>(handler_options, timings)}});
        _update_wine_status(*app.wine_tab);
        test::pump_until([&] { return test::tk_value({"winfo", "viewable", "."}) == "1"; });
        bench::wait_for_startup_facts(app);
        tcl_call({app.wine_tab->tree, "selection", "set", kit ? "archive:dunvale" : "pfx"});
        test::drain_posted();
        const int level = kit ? static_cast<int>(env_number("QVT_BENCH_LEVEL", 1)) : 6;
        test::TkHeartbeat build, with_dialog;
        auto start = std::chrono::steady_clock::now();
        test::when_open("archive_compression", [level, &build, &start](const std::string& top) {
          tcl_call({top + ".body.compression.row.scale", "set", std::to_string(level)});
          build.start();
          start = std::chrono::steady_clock::now();
          tcl_call({top + ".body.buttons.create", "invoke"});
        });
        // Boxes the image step shows are answered at once.
        auto stop = std::make_shared<bool>(false);
        test::answer_boxes(std::make_shared<std::vector<test::BoxSeen>>(), stop);
        with_dialog.start();
        create_template_or_archive_from_selected(*app.wine_tab);
        test::pump_until([&] { return get_process_state() == ProcessState::idle; });
        const double total = bench::ms_since(start);
        build.stop();
        with_dialog.stop();
        *stop = true;
        const fs::path made = kit ? dir / "Dunvale.tar.gz" : dir / "Images/prefix.tar.gz";
        checks.expect(fs::exists(made), "the build wrote its file");
        bench::print_result({build.max_gap_ms(), total, with_dialog.max_gap_ms(), build.max_gap_busy_ms()});
      },
      false);
}

void run(benchmark::State& state, bool kit) {
  test::XvfbDisplay display("1280x1024x24");
  if (!bench::display_ready(state, display)) return;
  const char* base = std::getenv("QVT_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : "/dev/shm") / ("qvt-kit-builds-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  make_fixture(dir);
  const auto runs = bench::collect_runs(state, bench::window_reps(3), 4, [&] { return one_build(dir, kit); });
  fs::remove_all(dir);
  if (!runs) return;
  const auto& gaps = (*runs)[0];
  const auto& totals = (*runs)[1];
  const auto& dialog_gaps = (*runs)[2];
  const auto& busy = (*runs)[3];
  const std::size_t worst_run = static_cast<std::size_t>(std::max_element(gaps.begin(), gaps.end()) - gaps.begin());
  state.counters["max_gap_ms_median"] = bench::median(gaps);
  state.counters["max_gap_ms_worst"] = bench::worst(gaps);
  state.counters["max_gap_busy_ms_worst_run"] = busy[worst_run];
  state.counters["with_dialog_max_gap_ms_worst"] = bench::worst(dialog_gaps);
  state.counters["build_ms_median"] = bench::median(totals);
  std::printf("%s, %zu runs: largest heartbeat gap through the build median %.1f ms, worst %.1f ms (goal <= 100 ms), "
              "the Tk thread busy %.1f ms of it; with the dialog's opening median %.1f ms, worst %.1f ms; build %.0f "
              "ms (median)\n",
              kit ? "Dunvale kit" : "prefix image", gaps.size(), bench::median(gaps), bench::worst(gaps),
              busy[worst_run], bench::median(dialog_gaps), bench::worst(dialog_gaps), bench::median(totals));
}

void BM_DunvaleKitBuild(benchmark::State& state) { run(state, true); }
void BM_PrefixImage(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_DunvaleKitBuild)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefixImage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
