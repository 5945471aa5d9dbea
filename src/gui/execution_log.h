// The OS-update tab's small execution log "Лог выполнения" (`log_text`): the
// pane and its sink. Every message the print channel marks for the GUI log
// ends up here as a bare line. The rest of the tab is built around it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qvt {

class Window;

// Builds the labelled frame "Лог выполнения" with an 8-line word-wrapped
// Courier 9 text pane and its scroll bar into `parent`, taking all free
// height. Returns the pane's path. Tk thread; throws on a Tk failure.
std::string create_log_pane(const std::string& parent);

// The sink. On the Tk thread it appends at once; lines from other threads are
// queued and appended by one posted call at a time, in the order they were
// sent (a large burst is appended in slices, so the Tk thread stays
// responsive). Lines that arrive before the pane exists, or after the window
// is gone, are dropped from the pane (they are in the log streams).
class GuiLogSink {
 public:
  GuiLogSink();
  ~GuiLogSink();
  GuiLogSink(const GuiLogSink&) = delete;
  GuiLogSink& operator=(const GuiLogSink&) = delete;

  // The pane to write to; empty for none. Tk thread.
  void set_pane(const std::string& log_text);
  // Any thread; never throws.
  void add(std::string_view message);
  // Appends what is queued now. Tk thread.
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The sink of the window's `log_text` (any thread).
void add_gui_log_output_func(Window& window, std::string_view message);

}  // namespace qvt
