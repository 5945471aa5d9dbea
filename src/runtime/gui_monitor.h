// The GUI run mode: builds the one application window, connects it to the
// process-wide logger and process runner, and runs its event loop until the
// window closes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace qvt {

class UniversalProcessRunner;
struct ApplicationOptions;

// What the GUI launch needs of the application window. The main window is the
// one the program runs; tests give a small Tk window of their own.
class MonitoredWindow {
 public:
  virtual ~MonitoredWindow() = default;
  // Replaces the runner the window made for itself.
  virtual void set_universal_runner(UniversalProcessRunner* runner) = 0;
  // True while the Tk root exists and the window has a terminal view to refresh.
  virtual bool has_terminal_state() const = 0;
  // Runs `fn` on the Tk thread after `delay_ms` (0: at the next event pass).
  // From any thread; false when the window cannot take it.
  virtual bool post_to_tk(std::function<void()> fn, int delay_ms) = 0;
  // Appends one line to the small execution log. From any thread.
  virtual void add_gui_log_output(std::string_view message) = 0;
  // Redraws the terminal view from the logger's buffers (Tk thread).
  virtual void update_terminal_display() = 0;
  // Marks the next terminal redraw as one that must happen.
  virtual void set_force_terminal_update() = 0;
  // The event loop, until the window has closed (Tk thread).
  virtual void run() = 0;
};

// Builds the window; throws when it cannot be built.
using MonitoredWindowFactory = std::function<std::unique_ptr<MonitoredWindow>()>;

// Opens the window `make_window` builds and runs it. True after a normal close;
// false when building or running it failed or another launch is running in
// this process (then nothing is built).
bool run_gui_monitor(const MonitoredWindowFactory& make_window);

// The program's main window as the GUI launch drives it; throws when it
// cannot be built.
std::unique_ptr<MonitoredWindow> make_main_window(ApplicationOptions options);

// run_gui_monitor with the program's main window (console mode off).
bool run_gui_monitor();

}  // namespace qvt
