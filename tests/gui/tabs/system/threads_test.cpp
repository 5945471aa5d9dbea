// The thread overview and the resource monitor of the system tab, on a real
// window: live named threads as the overview lists them, the "АКТИВЕН"
// entries by their conditions, one monitor whose samples reach the window on
// the Tk thread, and its stop at the close.
#include "gui/tabs/system/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/config/catalog.h"
#include "core/process/named_thread.h"
#include "gui/application/application.h"
#include "gui/tabs/system/tab.h"
#include "managers/component_status_manager.h"
#include "support/window/app_window.h"
#include "support/fakes/progress_fakes.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;

// Returns a copy of the first entry with this name, or nullopt if there is none. The copy matters
// because callers pass the temporary list of a fresh overview, which is gone by the end of the
// statement; a pointer or iterator into it would dangle.
std::optional<SystemThreadInfo> find_entry(const std::vector<SystemThreadInfo>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const SystemThreadInfo& e) { return e.name == name; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

// Flattens an overview into "name (info); " pieces for failure messages, so a failed check shows
// what was listed. An empty list gives an empty string.
std::string names_of(const std::vector<SystemThreadInfo>& list) {
  std::string out;
  for (const auto& e : list) out += e.name + " (" + e.info + "); ";
  return out;
}

// A monitor over fixture readings that grow by a fixed step each pass: half of
// the processor time busy and 1 MiB received per (injected) second.
struct GrowingReadings {
  fs::path stat, net_dev;
  // Atomic, like `seconds`, so the counters can be advanced in the `sleep` callback while another
  // thread reads them.
  std::atomic<int> passes{0};
  std::atomic<long long> seconds{0};

  // Writes the files for pass 0 at once, so both exist before a monitor first reads them. The
  // counters have their default values by the time this body runs.
  explicit GrowingReadings(const fs::path& dir) : stat(dir / "stat"), net_dev(dir / "net_dev") { write(); }
  void write() const {
    const long long n = passes.load();
    // Busy and idle ticks grow equally. From pass 1 to pass 2 both go from 1050 to 1100, so 50 of
    // the 100 new ticks are busy, which is 50 %. The temporary stream closes at the end of the
    // statement, so the text is flushed before `write` returns.
    std::ofstream(stat) << "cpu  " << 1000 + 50 * n << " 0 0 " << 1000 + 50 * n << "\n";
    // The two heading lines keep the shape of /proc/net/dev. The received byte count is a running
    // total, 0 at pass 0 and 2097152 at pass 2, so a speed comes from the difference between two
    // passes.
    std::ofstream(net_dev) << "Inter-|   Receive\n face |bytes\n  eth0: " << 1048576LL * n << " 0 0 0 0 0 0 0 0\n";
  }
  // The callbacks capture `this`, so the object must outlive any monitor built from these sources.
  // The tests ensure it by declaring the readings before the Application, which is then destroyed
  // first.
  InstallationMonitorSources sources() {
    InstallationMonitorSources s;
    s.proc_stat = stat;
    s.proc_net_dev = net_dev;
    // Time comes from the counter, so a speed does not depend on how long a pass really takes.
    s.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };
    // Each call moves on one pass and one second together, then rewrites the files, so the step
    // between readings stays 1 MiB per second. Advancing only one counter would change the
    // computed speed.
    s.sleep = [this](std::chrono::milliseconds) {
      ++passes;
      ++seconds;
      write();
      // Paces the loop only; nothing waits for this time.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    s.ps_output = [] { return std::optional<std::string>(""); };
    return s;
  }
};

// A system tab whose monitor reads `readings` (the tab's other sources stay idle).
ApplicationOptions window_with_monitor(const fs::path& dir, GrowingReadings& readings) {
  ApplicationOptions options = test::window_options_in(dir);
  options.hooks.start_background_resource_update = nullptr;
  // `readings` is held by reference and the sources are made when the builder runs, so the
  // readings must stay alive as long as the window.
  options.hooks.tab_builders[TAB_SYSTEM] = [&readings](Application& app) {
    SystemTabSources sources;
    sources.monitor = readings.sources();
    create_system_info_tab(app, std::move(sources));
  };
  return options;
}

TEST(SystemThreadsThreads, OverviewListsLiveNamedThreadsButNotTheCallerOrTheLogWriter) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    // One promise holds all three threads at once. Each lambda copies the shared future, so they
    // stay alive and listable until `set_value`.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread worker = start_named_thread("DownloadWorker", [released] { released.wait(); });
    std::atomic<bool> daemon_done{false};
    start_daemon_thread("ResourceMonitoringLoop", [released, &daemon_done] {
      released.wait();
      daemon_done = true;
    });
    std::thread writer = start_named_thread("DualStreamLogger-Writer", [released] { released.wait(); });

    std::vector<SystemThreadInfo> seen;
    // The overview is taken on a named thread of its own, so that leaving out the caller can be
    // checked by name. Joining it before `seen` is read makes the list complete and visible here.
    std::thread caller =
        start_named_thread("OverviewCaller", [&] { seen = _get_all_system_threads_info(*app.system_tab); });
    caller.join();

    // The entry name carries a prefix that differs by thread: "Thread-" here, "SystemThread-" for
    // the monitoring loop below. The info text keeps the bare thread name.
    const auto plain = find_entry(seen, "Thread-DownloadWorker");
    checks.expect(plain && plain->status == "РАБОТАЕТ" && plain->info == "Поток: DownloadWorker", "plain thread");
    const auto monitoring = find_entry(seen, "SystemThread-ResourceMonitoringLoop");
    checks.expect(monitoring && monitoring->status == "РАБОТАЕТ" &&
                      monitoring->info == "Поток: ResourceMonitoringLoop (daemon)",
                  "a monitoring thread, detached");
    checks.expect(!find_entry(seen, "Thread-OverviewCaller"), "not the caller");
    checks.expect(std::none_of(seen.begin(), seen.end(),
                               [](const SystemThreadInfo& e) { return e.name.find("DualStreamLogger") != std::string::npos; }),
                  "not the log writer");
    checks.expect(std::none_of(seen.begin(), seen.end(), [](const SystemThreadInfo& e) { return e.status == "АКТИВЕН"; }),
                  "nothing active on an idle window");

    // Must come before the joins, since both threads wait on this promise and joining first would
    // hang.
    release.set_value();
    worker.join();
    writer.join();
    // The daemon thread is detached and cannot be joined, so its flag is awaited instead. It
    // writes to a local variable by reference, which must not go out of scope before that write.
    checks.expect(test::pump_until([&] { return daemon_done.load(); }), "daemon ended");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(SystemThreadsThreads, ActiveEntriesFollowTheirConditions) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    GrowingReadings readings(dir.path());
    Application app(window_with_monitor(dir.path(), readings));
    // Takes a new overview at each call, so each check sees the state just set.
    auto overview = [&] { return _get_all_system_threads_info(*app.system_tab); };

    // GUI timers: an overview refreshed 2 s ago counts, one 6 s ago does not.
    app.system_tab->_last_processes_refresh = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    const auto timers = find_entry(overview(), "GUI-Timers");
    checks.expect(timers && timers->status == "АКТИВЕН" &&
                      timers->info == "Активные таймеры GUI (последнее обновление: 2с назад)",
                  "fresh timers: " + names_of(overview()));
    app.system_tab->_last_processes_refresh = std::chrono::steady_clock::now() - std::chrono::seconds(6);
    checks.expect(!find_entry(overview(), "GUI-Timers"), "stale timers");

    // Components being installed or removed.
    build_catalog_tables(Json::parse(R"({"components": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"},
                                                         {"id": "c", "name": "C"}], "archives": []})"),
                         std::nullopt);
    // Two components installing and one removing give different counts, so swapped figures in the
    // info text would be noticed.
    app.component_status_manager->update_component_status("a", ComponentTag::installing);
    app.component_status_manager->update_component_status("b", ComponentTag::installing);
    app.component_status_manager->update_component_status("c", ComponentTag::removing);
    const auto ops = find_entry(overview(), "ComponentInstaller-Operations");
    checks.expect(ops && ops->info == "Установка: 2, Удаление: 1", "installer operations counted: " + names_of(overview()));
    app.component_status_manager->clear_all_states();
    checks.expect(!find_entry(overview(), "ComponentInstaller-Operations"), "none once cleared");

    // The OS update.
    app.is_running() = true;
    const auto updater = find_entry(overview(), "SystemUpdater");
    checks.expect(updater && updater->info == "Обновление системы активно", "update running: " + names_of(overview()));
    app.is_running() = false;
    checks.expect(!find_entry(overview(), "SystemUpdater"), "update over");

    // The resource monitor.
    checks.expect(!find_entry(overview(), "SystemMonitor"), "no monitor yet");
    start_system_monitoring(*app.system_tab);
    const auto monitor = find_entry(overview(), "SystemMonitor");
    checks.expect(monitor && monitor->info == "Мониторинг системы активен", "monitor running");
    stop_system_monitoring(*app.system_tab);
    checks.expect(!find_entry(overview(), "SystemMonitor"), "monitor stopped");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(SystemThreadsThreads, OneMonitorFeedsTheWindowAndStopsAtTheClose) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    GrowingReadings readings(dir.path());
    Application app(window_with_monitor(dir.path(), readings));

    start_system_monitoring(*app.system_tab);
    // Keeps the address of the first monitor, so that a second start replacing it would show as a
    // different pointer.
    InstallationMonitor* first = app.system_tab->system_monitor.get();
    start_system_monitoring(*app.system_tab);
    checks.expect(first && app.system_tab->system_monitor.get() == first, "a second start keeps the one monitor");
    auto names = running_thread_names();
    checks.expect(std::count(names.begin(), names.end(), "SystemMonitorThread") == 1, "one sampling thread");

    // Each pass: half the processor time busy, 1 MiB in one second.
    checks.expect(
        test::pump_until([&] { return app.system_tab->last_cpu_usage == 50 && app.system_tab->last_net_speed == 1.0; }),
        "the samples' figures reach the window");

    app._on_closing();
    checks.expect(app.system_tab->system_monitor == nullptr, "the close drops the monitor");
    // Read straight after the close with no waiting, so the sampling thread must already have
    // ended when `_on_closing` returns.
    names = running_thread_names();
    checks.expect(std::count(names.begin(), names.end(), "SystemMonitorThread") == 0, "sampling ended");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(SystemThreads, DisplayRefreshReArmsEveryHalfSecond) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    test::ManualClock clock(0.0);
    // The test keeps its own shared pointer, because the options are moved into the Application
    // while the timers are still driven from here.
    auto timers = std::make_shared<test::FakeScheduler>(clock);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.timers = timers;
    Application app(std::move(options));
    auto count_500 = [&] {
      auto pending = timers->pending_delays();
      return std::count(pending.begin(), pending.end(), 500);
    };
    // Other 500 ms timers may already be pending on a new window, so the checks compare with this
    // starting count rather than with 1.
    const auto before = count_500();
    _update_system_display(*app.system_tab);
    checks.expect(count_500() == before + 1, "armed at 500 ms");
    timers->advance(0.5);
    // The fired timer leaves the list and its successor joins it, so the count comes back to
    // `before + 1`. No re-arming would leave it at `before`, and a double one at `before + 2`.
    // Posted work is run on each try, so a refresh handed over that way can finish.
    checks.expect(test::pump_until([&] {
                    timers->run_posted();
                    return count_500() == before + 1;
                  }),
                  "re-armed once after it ran");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

}  // namespace
}  // namespace qvt
