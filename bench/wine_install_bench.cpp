// The Programs tab's install on the real window under its own Xvfb display,
// a 10 ms Tk heartbeat throughout (goal: no gap over 100 ms): 20 archives of
// 4 MiB downloaded from the loopback HTTP server, then three components whose
// handler writes 32 MiB through a real child each, with the rows, the bottom
// panel and the log following along. The components need no repositories, so
// no apt step runs; the window's list files lie in the benchmark's folder.
//
// The window runs as root in the tests' sandbox: its PID namespace shows the
// installer's Wine-process waits only the benchmark's own processes (on the
// host, any process whose command line mentions Wine, the shell that started
// this benchmark among them, holds each wait for its full 30 s).
// QVT_BENCH_REPS repetitions (default 3), each in a fresh sandbox; medians
// and worst cases are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/child_process.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "core/transfer/network_status.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/flows/install.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "handlers/archives/archive_download.h"
#include "handlers/component_handler.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/handler_table.h"
#include "support/peers/http_test_server.h"
#include "support/peers/loopback_downloads.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/window/tk_heartbeat.h"
#include "support/window/xvfb.h"
#include "utils/components/component_utils.h"
#include "utils/kits/archive_seams.h"
#include "window_bench.h"

namespace {

using namespace qvt;
namespace fs = std::filesystem;

constexpr int ARCHIVES = 20;
constexpr std::size_t ARCHIVE_BYTES = 4 << 20;
const char* const COMPONENTS[] = {"work1", "work2", "work3"};
const char* const CATEGORY = "bench_work";

// Installs a component by writing its file through a child process.
class WorkHandler : public ComponentHandler {
 public:
  WorkHandler(HandlerOptions options, fs::path dir) : ComponentHandler(std::move(options)), dir_(std::move(dir)) {}
  std::string get_category() const override { return CATEGORY; }
  bool install(const std::string& id, const Json&) override {
    _update_status(id, ComponentTag::installing);
    const std::string file = (dir_ / id).string();
    const ChildRun run =
        ChildProcess::run({"sh", "-c", "head -c 33554432 /dev/zero > \"$0.part\" && mv \"$0.part\" \"$0\"", file},
                          std::chrono::minutes(5));
    const bool ok = run.exited() && run.exit_code == 0;
    _update_status(id, ok ? ComponentTag::ok : ComponentTag::error);
    return ok;
  }
  bool uninstall(const std::string& id, const Json&) override { return fs::remove(dir_ / id); }
  bool check_status(const std::string& id, const Json&) override { return fs::exists(dir_ / id); }

 private:
  fs::path dir_;
};

void load_catalog(const fs::path& dir) {
  Json components = Json::array();
  for (const char* id : COMPONENTS)
    components.push_back({{"id", id}, {"name", std::string("Компонент ") + id}, {"category", CATEGORY},
                          {"gui_selectable", true}, {"requires_repos", false},
                          {"check_paths", {(dir / "work" / id).string()}}});
  Json archives = Json::array();
  for (int i = 0; i < ARCHIVES; ++i) {
    const std::string id = "a" + std::to_string(i);
    archives.push_back({{"id", id}, {"always_visible", true}, {"local_path", "Pkg/" + id + ".tar.gz"},
                        {"folder_path", "pkg"}, {"file_name", id + ".tar.gz"}});
  }
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
  reset_dependency_graph();
}

// Prints "RESULT <install ms> <max gap ms> <Tk thread's CPU ms within it>".
int install_run(const std::string& dir_text) {
  test::ChildChecks checks;
  const fs::path dir = dir_text;
  ::unsetenv("SUDO_USER");  // no real user: the Wine waits look only at this program's tree
  std::string why;
  if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
  set_toolkit_loaded(true);
  auto logger = std::make_shared<DualStreamLogger>();
  set_global_dual_logger(logger);
  fs::create_directories(dir / "work");
  load_catalog(dir);

  test::HttpTestServer server;
  test::HttpRoute route;
  route.body = std::string(ARCHIVE_BYTES, 'a');
  for (int i = 0; i < ARCHIVES; ++i) server.set_route("/files/pkg/a" + std::to_string(i) + ".tar.gz", route);
  test::LoopbackDownloads net(dir);
  net.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, server.port())});
  archive_seams::set_script_dir_for_tests(dir.string());
  ArchiveDownloadHooks hooks;
  hooks.settings = net.settings();
  hooks.download = net.hooks();
  WineInstallSeams seams;
  seams.archives.download = [&hooks](const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                     const ArchiveDoneCallback& on_done) {
    return download_archives(ids, {}, EnabledSources{}, true, on_start, on_done, hooks);
  };

  ApplicationOptions options = bench::window_bench_options(dir.string());
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  options.is_root = [] { return true; };
  SystemUpdaterSettings updater;
  updater.flow.repo_paths = repo_paths_under((dir / "apt-root").string(), false);
  updater.flow.network_status = [] { return NetworkStatus{false, "нет сети", false, false}; };
  options.system_updater_settings = updater;
  auto app = std::make_unique<Application>(std::move(options));
  InstallerSeams installer_seams;
  installer_seams.settings_path = (dir / "installer-settings.json").string();
  installer_seams.script_dir = [dir] { return dir.string(); };
  installer_seams.kelmora_dir = [dir] { return (dir / "Kelmora").string(); };
  HandlerOptions handler_options;
  handler_options.kelmora_dir = (dir / "Kelmora").string();
  Application* window = app.get();
  handler_options.callback = [window](const std::string& message) { window->_component_status_callback(message); };
  handler_options.status_manager = app->component_status_manager.get();
  // The window's handlers (the first one controls Wine's processes) and the work handler.
  ComponentHandlerTable table = make_component_handler_table(handler_options);
  table.add(CATEGORY, std::make_shared<WorkHandler>(handler_options, dir / "work"));
  app->component_installer = std::make_unique<ComponentInstaller>(
      table, app->component_status_manager, get_global_progress_manager(), nullptr, logger, installer_seams);

  tcl_call({app->notebook, "select", app->frame_of(TAB_WINE)});
  checks.expect(test::pump_until([&] { return test::tk_value({"winfo", "viewable", app->wine_tab->tree}) == "1"; }),
                "the tree shown");
  bench::wait_for_startup_facts(*app);
  _update_wine_status(*app->wine_tab);
  for (auto& [item, on] : app->wine_tab->wine_checkboxes) _set_component_checkbox(*app->wine_tab, item, false);
  for (int i = 0; i < ARCHIVES; ++i) _set_component_checkbox(*app->wine_tab, "archive:a" + std::to_string(i), true);
  for (const char* id : COMPONENTS) _set_component_checkbox(*app->wine_tab, id, true);
  test::when_open(".wine_confirm", [](const std::string& top) { tcl_call({top + ".buttons.ok", "invoke"}); });

  const auto log = [&] { return test::tk_value({app->os_update_tab->log_text, "get", "1.0", "end-1c"}); };
  test::TkHeartbeat heartbeat;
  heartbeat.start();
  test::drain_posted();
  const auto start = std::chrono::steady_clock::now();
  run_wine_install(*app->wine_tab, seams);
  const bool done = test::pump_until([&] {
    return get_process_state() == ProcessState::idle &&
           (log().find("[OK] Установка компонентов завершена успешно") != std::string::npos ||
            log().find("[ERROR] Ошибка установки компонентов") != std::string::npos);
  });
  const double total = bench::ms_since(start);
  test::drain_posted();
  heartbeat.stop();
  checks.expect(done && log().find("[OK] Установка компонентов завершена успешно") != std::string::npos,
                "the install succeeded: " + log());
  for (int i = 0; i < ARCHIVES; ++i)
    checks.expect(!app->wine_tab->wine_checkboxes["archive:a" + std::to_string(i)], "archive placed");
  for (const char* id : COMPONENTS) checks.expect(fs::exists(dir / "work" / id), std::string(id) + " installed");
  archive_seams::set_script_dir_for_tests("");
  bench::print_result({total, heartbeat.max_gap_ms(), heartbeat.max_gap_busy_ms()});
  app.reset();
  set_global_progress_manager(nullptr);
  return checks.exit_code();
}

void BM_WineInstall(benchmark::State& state) {
  if (!bench::sandbox_ready(state)) return;
  test::XvfbDisplay display("1280x1024x24");
  if (!bench::display_ready(state, display)) return;
  const auto runs = bench::collect_runs(state, bench::window_reps(3), 3,
                                        [&] { return bench::run_in_window_sandbox(display, install_run); });
  if (!runs) return;
  const auto& total = (*runs)[0];
  const auto& gaps = (*runs)[1];
  const auto& busy = (*runs)[2];
  std::printf("install of %d archives and 3 components, %zu runs: time median %.0f ms, worst %.0f ms; largest "
              "heartbeat gap median %.1f ms, worst %.1f ms (goal <= 100 ms), the Tk thread on the CPU within it "
              "median %.1f ms\n",
              ARCHIVES, total.size(), bench::median(total), bench::worst(total), bench::median(gaps),
              bench::worst(gaps), bench::median(busy));
  state.counters["install_ms_median"] = bench::median(total);
  state.counters["max_gap_ms_median"] = bench::median(gaps);
  state.counters["max_gap_ms_worst"] = bench::worst(gaps);
  state.counters["max_gap_busy_ms_median"] = bench::median(busy);
}

BENCHMARK(BM_WineInstall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
