#include "gui/execution_log.h"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "gui/window.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

// Lines appended by one posted call; the rest goes to the next call.
constexpr std::size_t LINES_PER_SLICE = 100;

}  // namespace

struct GuiLogSink::State {
  std::mutex mutex;
  std::deque<std::string> queued;
  bool post_pending = false;
  bool alive = true;
  std::string pane;  // Tk thread only
};

namespace {

// `redraw`: flush pending redraws now (a line written on the Tk thread);
// posted slices leave the redraw to the next idle pass.
void append_now(GuiLogSink::State& s, const std::string& text, bool redraw) {
  if (s.pane.empty() || text.empty()) return;
  try {
    if (!widget_exists(s.pane)) return;
    // The pane may be read-only for the operator; the log writes all the same.
    const std::string state = tk_checked({s.pane, "cget", "-state"});
    if (state != "normal") tk_checked({s.pane, "configure", "-state", "normal"});
    tk_checked({s.pane, "insert", "end", text});
    if (state != "normal") tk_checked({s.pane, "configure", "-state", state});
    tk_checked({s.pane, "see", "end"});
    if (redraw) tk_checked({"update", "idletasks"});
  } catch (...) {
    // A lost line stays in the log streams.
  }
}

// One slice of the queue, in order; posts the next slice when more is left.
void drain_slice(const std::shared_ptr<GuiLogSink::State>& s) {
  std::string text;
  bool more = false;
  {
    std::lock_guard lock(s->mutex);
    if (!s->alive) return;
    for (std::size_t n = 0; n < LINES_PER_SLICE && !s->queued.empty(); ++n) {
      text += s->queued.front();
      text += '\n';
      s->queued.pop_front();
    }
    more = !s->queued.empty();
    s->post_pending = more;
  }
  append_now(*s, text, false);
  if (more) {
    // The next slice comes as a timer, not a posted event: Tcl serves queued
    // events before it looks at timers, so a chain of posts would hold back
    // every timer of the window until the burst is through.
    std::weak_ptr<GuiLogSink::State> weak = s;
    if (!ui_after(0, [weak] {
          if (auto state = weak.lock()) drain_slice(state);
        })) {
      std::lock_guard lock(s->mutex);
      s->post_pending = false;
    }
  }
}

}  // namespace

std::string create_log_pane(const std::string& parent) {
  const std::string frame = (parent == "." ? std::string() : parent) + ".log_frame";
  const std::string text = frame + ".log_text";
  const std::string bar = frame + ".log_scroll";
  tk_checked({"ttk::labelframe", frame, "-text", "Лог выполнения"});
  tk_checked({"pack", frame, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
  tk_checked({"text", text, "-height", "8", "-wrap", "word", "-font", "Courier 9", "-state", "disabled",
              "-yscrollcommand", bar + " set"});
  tk_checked({"ttk::scrollbar", bar, "-orient", "vertical", "-command", text + " yview"});
  tk_checked({"pack", bar, "-side", "right", "-fill", "y"});
  tk_checked({"pack", text, "-side", "left", "-fill", "both", "-expand", "1"});
  return text;
}

GuiLogSink::GuiLogSink() : state_(std::make_shared<State>()) {}

GuiLogSink::~GuiLogSink() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
  state_->queued.clear();
}

void GuiLogSink::set_pane(const std::string& log_text) { state_->pane = log_text; }

void GuiLogSink::add(std::string_view message) {
  try {
    if (on_ui_thread()) {
      // Lines queued by workers before this one go first.
      flush();
      append_now(*state_, std::string(message) + '\n', true);
      return;
    }
    bool post = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->alive) return;
      state_->queued.emplace_back(message);
      if (!state_->post_pending) post = state_->post_pending = true;
    }
    if (!post) return;
    std::weak_ptr<State> weak = state_;
    if (!post_to_ui([weak] {
          if (auto state = weak.lock()) drain_slice(state);
        })) {
      std::lock_guard lock(state_->mutex);
      state_->post_pending = false;
      state_->queued.clear();
    }
  } catch (...) {
  }
}

void GuiLogSink::flush() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queued.empty()) return;
    }
    std::string text;
    {
      std::lock_guard lock(state_->mutex);
      while (!state_->queued.empty()) {
        text += state_->queued.front();
        text += '\n';
        state_->queued.pop_front();
      }
    }
    append_now(*state_, text, true);
  }
}

void add_gui_log_output_func(Window& window, std::string_view message) { window.gui_log_sink().add(message); }

}  // namespace qvt
