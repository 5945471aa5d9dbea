#include "runtime/gui_monitor.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/base/variants.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/process/process_runner.h"
#include "gui/application/application.h"
#include "gui/gui_log.h"
#include "gui/tabs/terminal/tab.h"
#include "gui/tk/tk_bridge.h"
#include "runtime/error_trace.h"

namespace qvt {
namespace {

// One launch per process at a time.
std::atomic<bool> GUI_LAUNCH_RUNNING{false};

void print_info(const std::string& message) { universal_print(message, {"analysis", "INFO", false}); }
void print_warning(const std::string& message) { universal_print(message, {"analysis", "WARNING", false}); }
void print_error(const std::string& message) { universal_print(message, {"analysis", "ERROR", false}); }

// The log files must be complete before the window loads them: the writer
// writes what is queued (bounded), then both files are flushed to disk. It is
// the writer's answer that is waited for, not a guessed quiet time, so the
// window is not held up longer than the writing takes.
void settle_log_files(DualStreamLogger& logger) {
  constexpr double LIMIT_SECONDS = 5.0;
  logger.flush_queue_to_files(LIMIT_SECONDS);
  logger.sync_log_files();
}

// The window as the logger's and runner's threads see it. Their callbacks may
// fire at any moment, also while the window is being taken down, so they reach
// it only through here; the Tk thread empties it before the window goes.
struct WindowGate {
  std::mutex mutex;
  MonitoredWindow* window = nullptr;
};

// Undoes the launch's wiring on every way out of it.
class LaunchWiring {
 public:
  LaunchWiring() : gate_(std::make_shared<WindowGate>()) {}
  ~LaunchWiring() { release(); }

  void connect(MonitoredWindow& window, UniversalProcessRunner& runner, std::shared_ptr<DualStreamLogger> logger) {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->window = &window;
    }
    runner_ = &runner;
    previous_gui_log_ = runner.gui_log_callback();
    logger_ = std::move(logger);

    std::weak_ptr<WindowGate> weak_gate = gate_;
    if (logger_) {
      // Called from the logger's timer thread, at most once per burst of lines.
      logger_->set_terminal_update_callback([weak_gate] {
        auto gate = weak_gate.lock();
        if (!gate) return;
        std::lock_guard lock(gate->mutex);
        if (!gate->window || !gate->window->has_terminal_state()) return;
        gate->window->post_to_tk(
            [weak_gate] {
              auto gate = weak_gate.lock();
              if (!gate) return;
              MonitoredWindow* target = nullptr;
              {
                std::lock_guard lock(gate->mutex);
                target = gate->window;
              }
              if (target) target->update_terminal_display();
            },
            0);
      });
    }
    runner.set_gui_log_callback([weak_gate](std::string_view message) {
      auto gate = weak_gate.lock();
      if (!gate) return;
      std::lock_guard lock(gate->mutex);
      if (gate->window) gate->window->add_gui_log_output(message);
    });
  }

  // The one forced terminal refresh, 100 ms after the event loop has started.
  void arm_forced_refresh(MonitoredWindow& window) {
    std::weak_ptr<WindowGate> weak_gate = gate_;
    auto refresh = [weak_gate] {
      auto gate = weak_gate.lock();
      if (!gate) return;
      MonitoredWindow* target = nullptr;
      {
        std::lock_guard lock(gate->mutex);
        target = gate->window;
      }
      if (!target) return;
      try {
        target->set_force_terminal_update();
        target->update_terminal_display();
      } catch (const std::exception& e) {
        print_warning(std::string("[WARNING] Ошибка принудительного обновления терминала: ") + e.what());
      }
    };
    // A zero-delay post runs only once the loop runs; the delay counts from there.
    window.post_to_tk(
        [weak_gate, refresh] {
          auto gate = weak_gate.lock();
          if (!gate) return;
          std::lock_guard lock(gate->mutex);
          if (gate->window) gate->window->post_to_tk(refresh, 100);
        },
        0);
  }

  void release() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->window = nullptr;
    }
    if (logger_) logger_->set_terminal_update_callback({});
    logger_.reset();
    if (runner_) runner_->set_gui_log_callback(previous_gui_log_);
    runner_ = nullptr;
  }

 private:
  std::shared_ptr<WindowGate> gate_;
  UniversalProcessRunner* runner_ = nullptr;
  UniversalProcessRunner::GuiLogCallback previous_gui_log_;
  std::shared_ptr<DualStreamLogger> logger_;
};

// The main window's own event loop with its close sequence once it has one;
// until then the Tk events are handled while its root exists.
template <class App>
void run_event_loop(App& app) {
  if constexpr (requires { app.run(); }) {
    app.run();
  } else {
    ui_run_until([&app] { return !app.window_exists(); });
  }
}

class MainWindow final : public MonitoredWindow {
 public:
  explicit MainWindow(ApplicationOptions options) : app_(std::make_unique<Application>(std::move(options))) {}

  void set_universal_runner(UniversalProcessRunner* runner) override { app_->set_universal_runner(runner); }
  bool has_terminal_state() const override {
    return app_->window_exists() && !app_->frame_of(TAB_TERMINAL).empty();
  }
  bool post_to_tk(std::function<void()> fn, int delay_ms) override { return app_->post_to_tk(std::move(fn), delay_ms); }
  void add_gui_log_output(std::string_view message) override { qvt::add_gui_log_output(*app_, message); }
  void update_terminal_display() override { app_->update_terminal_display(); }
  void set_force_terminal_update() override {
    if (app_->terminal_tab) app_->terminal_tab->_force_terminal_update = true;
  }
  void run() override { run_event_loop(*app_); }

 private:
  std::unique_ptr<Application> app_;
};

}  // namespace

std::unique_ptr<MonitoredWindow> make_main_window(ApplicationOptions options) {
  return std::make_unique<MainWindow>(std::move(options));
}

bool run_gui_monitor(const MonitoredWindowFactory& make_window) {
  if (GUI_LAUNCH_RUNNING.exchange(true)) return false;
  struct ClearMark {
    ~ClearMark() { GUI_LAUNCH_RUNNING = false; }
  } clear_mark;

  auto logger = get_global_dual_logger();
  if (logger && logger->is_file_logging_running()) settle_log_files(*logger);

  try {
    // Declared first, so on a failure the wiring lets go of the window before it goes.
    std::unique_ptr<MonitoredWindow> window;
    LaunchWiring wiring;
    window = make_window();
    if (!window) throw std::runtime_error("окно не создано");
    UniversalProcessRunner& runner = get_global_universal_runner();
    window->set_universal_runner(&runner);
    wiring.connect(*window, runner, logger);
    if (logger) {
      try {
        logger->load_existing_file_to_buffer();
      } catch (const std::exception& e) {
        print_warning(std::string("[WARNING] Не удалось загрузить существующие файлы в буфер: ") + e.what());
      }
    }
    wiring.arm_forced_refresh(*window);
    window->run();
    wiring.release();
    window.reset();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    print_error("[ERROR] Ошибка запуска GUI: " + error_text(error));
    print_error("[ERROR] Детали ошибки:");
    for (const auto& line : error_trace_lines(error)) print_error(line);
    return false;
  }
  print_info("[OK] GUI мониторинг завершен успешно!");
  return true;
}

bool run_gui_monitor() {
  return run_gui_monitor([] {
    ApplicationOptions options;
    options.console_mode = false;
    return make_main_window(std::move(options));
  });
}

}  // namespace qvt
