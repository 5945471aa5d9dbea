#include "runtime/gui_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config/settings_store.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_runner.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "runtime/entry.h"
#include "runtime/run_mode_hooks.h"
#include "support/files/log_capture.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

std::string read_file_gui_monitor(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::shared_ptr<DualStreamLogger> start_logger(const fs::path& dir) {
  auto logger = std::make_shared<DualStreamLogger>(DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                                                   (dir / "apt_raw.log").string(), (dir / "analysis.log").string());
  logger->start_file_logging();
  set_global_dual_logger(logger);
  return logger;
}

// A small Tk application: the root window with one text pane as its execution
// log, recording what the launch asks of it.
class TestWindow final : public MonitoredWindow {
 public:
  TestWindow() {
    tcl_call({"wm", "title", ".", "gui monitor test"});
    tcl_call({"text", ".log"});
    tcl_call({"pack", ".log"});
  }
  ~TestWindow() override { destroyed = true; }

  void set_universal_runner(UniversalProcessRunner* given) override { runner = given; }
  bool has_terminal_state() const override {
    ++terminal_state_asked;
    return terminal_state.load();
  }
  bool post_to_tk(std::function<void()> fn, int delay_ms) override {
    {
      std::lock_guard lock(mutex);
      post_delays.push_back(delay_ms);
    }
    return ui_after(delay_ms, std::move(fn)) != 0;
  }
  void add_gui_log_output(std::string_view message) override {
    post_to_ui([text = std::string(message)] { tcl_call({".log", "insert", "end", text + "\n"}); });
  }
  void update_terminal_display() override {
    forced_at_refresh.push_back(force.exchange(false));
    refreshed_on_tk_thread = refreshed_on_tk_thread && on_ui_thread();
  }
  void set_force_terminal_update() override { force = true; }
  void run() override {
    if (on_loop) post_to_ui(on_loop);
    ui_run_until([this] { return closed; });
  }

  void close() {
    tcl_call({"destroy", ".log"});
    closed = true;
  }
  static int posts_with_delay(int delay) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (int d : post_delays) n += d == delay;
    return n;
  }

  // Runs on the Tk thread once the loop runs.
  inline static std::function<void()> on_loop;
  UniversalProcessRunner* runner = nullptr;
  std::atomic<bool> terminal_state{true};
  std::atomic<bool> force{false};
  std::vector<bool> forced_at_refresh;  // Tk thread
  bool refreshed_on_tk_thread = true;
  bool closed = false;
  // Each test runs in a child of its own, so these outlive the window there.
  inline static bool destroyed = false;
  inline static std::atomic<int> terminal_state_asked{0};
  inline static std::mutex mutex;
  inline static std::vector<int> post_delays;
};

// A window whose loop first runs a test's scenario on the Tk thread.
class LoopScenario final : public MonitoredWindow {
 public:
  LoopScenario(std::unique_ptr<MonitoredWindow> inner, std::function<void()> scenario)
      : inner_(std::move(inner)), scenario_(std::move(scenario)) {}
  void set_universal_runner(UniversalProcessRunner* runner) override { inner_->set_universal_runner(runner); }
  bool has_terminal_state() const override { return inner_->has_terminal_state(); }
  bool post_to_tk(std::function<void()> fn, int delay_ms) override { return inner_->post_to_tk(std::move(fn), delay_ms); }
  void add_gui_log_output(std::string_view message) override { inner_->add_gui_log_output(message); }
  void update_terminal_display() override { inner_->update_terminal_display(); }
  void set_force_terminal_update() override { inner_->set_force_terminal_update(); }
  void run() override {
    post_to_ui(scenario_);
    inner_->run();
  }

 private:
  std::unique_ptr<MonitoredWindow> inner_;
  std::function<void()> scenario_;
};

// The whole launch on a small window: the log files are on disk before the
// window is built; the window gets the process-wide runner, whose GUI-log
// lines reach its pane from any thread; one forced refresh follows the loop's
// start; a second launch meanwhile builds nothing; a burst of log lines posts
// one refresh; the window closes, the launch reports success, and the runner
// no longer reaches the gone window.
TEST(GuiMonitor, LaunchWiresLoggerAndRunnerAndRunsTheWindow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::run_tk_child([&](ChildChecks& checks) {
    auto logger = start_logger(dir.path());
    logger->write_analysis("строка до запуска окна");

    int builds = 0;
    bool log_complete_at_build = false;
    TestWindow* window = nullptr;
    auto factory = [&]() -> std::unique_ptr<MonitoredWindow> {
      ++builds;
      log_complete_at_build = read_file_gui_monitor(dir.path() / "analysis.log").find("строка до запуска окна") != std::string::npos;
      auto made = std::make_unique<TestWindow>();
      window = made.get();
      return made;
    };

    TestWindow::on_loop = [&] {
      checks.expect(test::pump_until([&] { return !window->forced_at_refresh.empty(); }), "forced refresh");
      checks.expect(window->forced_at_refresh == std::vector<bool>{true}, "one refresh, with the force mark set");
      checks.expect(window->posts_with_delay(100) == 1, "the forced refresh comes 100 ms later");

      std::thread worker([] { get_global_universal_runner().gui_log_callback()("строка из рабочего потока"); });
      worker.join();
      checks.expect(test::pump_until([] {
                      return tk_value({".log", "get", "1.0", "end"}).find("строка из рабочего потока") != std::string::npos;
                    }),
                    "GUI-log line in the pane: " + tk_value({".log", "get", "1.0", "end"}));

      checks.expect(!run_gui_monitor(factory), "a second launch answers false");
      checks.expect(builds == 1, "a second launch builds nothing");

      const int posted_before = window->posts_with_delay(0);
      std::vector<std::string> burst(1000, "строка пачки");
      std::vector<std::string_view> views(burst.begin(), burst.end());
      logger->write_lines(LogStream::analysis, views, "INFO");
      checks.expect(test::pump_until([&] { return window->forced_at_refresh.size() == 2; }), "burst refresh");
      window->close();
      checks.expect(window->posts_with_delay(0) == posted_before + 1, "one refresh posted for the burst");
      checks.expect(window->refreshed_on_tk_thread, "refreshes run on the Tk thread");
    };

    const bool ok = run_gui_monitor(factory);
    checks.expect(ok, "the launch reports a normal close");
    checks.expect(builds == 1, "built once");
    checks.expect(log_complete_at_build, "log file complete before the window was built");
    checks.expect(TestWindow::destroyed, "the window is gone when the launch returns");
    checks.expect(get_global_universal_runner().gui_log_callback() == nullptr, "runner callback released");
    logger->stop_file_logging(true);
    set_global_dual_logger(nullptr);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
  EXPECT_NE(result.out.find("[OK] GUI мониторинг завершен успешно!"), std::string::npos) << result.out;
}

// A window without a terminal view gets no refresh posted for new lines.
TEST(GuiMonitor, NoTerminalStateNoRefreshPosted) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::run_tk_child([&](ChildChecks& checks) {
    auto logger = start_logger(dir.path());
    TestWindow* window = nullptr;
    TestWindow::on_loop = [&] {
      checks.expect(test::pump_until([&] { return !window->forced_at_refresh.empty(); }), "forced refresh");
      window->terminal_state = false;
      logger->write_analysis("новая строка");
      checks.expect(test::pump_until([&] { return window->terminal_state_asked.load() > 0; }), "logger asked");
      window->close();
    };
    checks.expect(run_gui_monitor([&] {
                    auto made = std::make_unique<TestWindow>();
                    window = made.get();
                    return made;
                  }),
                  "normal close");
    // The launch let go of the window only after an answer in flight had finished.
    checks.expect(TestWindow::posts_with_delay(0) == 1, "only the loop-start post, no refresh");
    logger->stop_file_logging(true);
    set_global_dual_logger(nullptr);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A window that cannot be built: the error, its detail lines with the nested
// cause, false; `main` then reports the failed GUI mode and goes on; the mark
// is cleared, so a later launch builds its window.
TEST(GuiMonitor, FailingBuildReportsAndClearsTheMark) {
  test::LogCapture capture;
  int builds = 0;
  auto failing = [&]() -> std::unique_ptr<MonitoredWindow> {
    ++builds;
    try {
      throw std::runtime_error("нет дисплея");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Не удалось создать главное окно"));
    }
  };
  EXPECT_FALSE(run_gui_monitor(failing));
  set_run_mode_hooks({.gui_launch = [&] { return run_gui_monitor(failing); }});
  run_main();
  set_run_mode_hooks({});
  EXPECT_FALSE(run_gui_monitor([]() -> std::unique_ptr<MonitoredWindow> { return nullptr; }));
  const std::string out = capture.finish();
  EXPECT_EQ(builds, 2);
  const std::string expected =
      "[ERROR] Ошибка запуска GUI: Не удалось создать главное окно\n"
      "[ERROR] Детали ошибки:\n"
      "[ERROR]   Не удалось создать главное окно\n"
      "[ERROR]   Причина: нет дисплея\n";
  EXPECT_EQ(test::count_of(out, expected), 2u) << out;
  EXPECT_NE(out.find("[ERROR] Ошибка GUI мониторинга"), std::string::npos) << out;
  EXPECT_NE(out.find("[ERROR] Ошибка запуска GUI: окно не создано"), std::string::npos) << out;
}

// The program's main window under the launch: it runs on the process-wide
// runner, whose GUI-log lines reach the OS-update tab's log, and the launch
// ends when the window is closed.
TEST(GuiMonitor, MainWindowRunsOnTheProcessRunner) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::run_tk_child(
      [&](ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "full", 1);
        set_toolkit_loaded(true);
        auto logger = start_logger(dir.path());
        ApplicationOptions options;
        options.settings_file = (dir.path() / SETTINGS_FILE_NAME).string();
        options.kelmora_dir = (dir.path() / "Kelmora").string();
        options.resource_dir = dir.path() / "resources";
        options.redirect_output = [] {};
        options.repo_paths = repo_paths_under((dir.path() / "apt-root").string(), false);

        auto scenario = [&] {
          auto* app = dynamic_cast<Application*>(get_gui_instance());
          checks.expect(app != nullptr, "window published");
          if (!app) return;
          checks.expect(app->universal_runner() == &get_global_universal_runner(), "process-wide runner");
          std::thread worker([] { get_global_universal_runner().gui_log_callback()("строка исполнителя"); });
          worker.join();
          checks.expect(
              test::pump_until([&] {
                return tk_value({app->os_update_tab->log_text, "get", "1.0", "end"}).find("строка исполнителя") !=
                       std::string::npos;
              }),
              "GUI-log line in the execution log");
          tcl_call({"destroy", app->root});
        };
        checks.expect(run_gui_monitor([&] { return std::make_unique<LoopScenario>(make_main_window(options), scenario); }),
                      "normal close");
        checks.expect(get_gui_instance() == nullptr, "window unpublished");
        logger->stop_file_logging(true);
        set_global_dual_logger(nullptr);
        set_global_progress_manager(nullptr);
      },
      false);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
