// The Tcl/Tk bridge: the one Tcl interpreter of the process, the Tk thread that
// owns it, posting work to that thread from any other thread, timers, and calls
// into Tcl with values passed as Tcl_Obj arguments (never as script text).
//
// "Toolkit loaded" means the interpreter is up. Tk is initialised separately and
// only when a window is needed, so console mode never needs a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

struct Tcl_Interp;

namespace qvt {

// Creates the interpreter on the calling thread, which becomes the Tk thread.
// Safe to call again (true once created). On failure fills `error`.
bool tcl_init(std::string* error = nullptr);
// True once the interpreter exists (the toolkit-loaded flag).
bool tcl_loaded();

// Initialises Tk in the interpreter (Tk thread only); needs an X display.
// Standard dialogs are switched to Russian first. Safe to call again.
bool tk_init(std::string* error = nullptr);
bool tk_loaded();

// True on the thread that created the interpreter.
bool on_ui_thread();
// The interpreter; only for use on the Tk thread (null before tcl_init).
Tcl_Interp* tcl_interp();

// Runs `fn` on the Tk thread at its next event pass (zero delay). From any thread.
// False (and `error`) when there is no Tk thread to post to.
bool post_to_ui(std::function<void()> fn, std::string* error = nullptr);

using UiTimerId = std::uint64_t;
// Runs `fn` on the Tk thread after `delay_ms`, timed by the steady clock (a
// clock set meanwhile moves nothing). From any thread; 0 when unavailable.
UiTimerId ui_after(int delay_ms, std::function<void()> fn);
// Cancels a timer that has not run yet. From any thread; unknown ids are ignored.
void ui_after_cancel(UiTimerId id);

// Event loop pieces for the Tk thread.
// Handles one event; with `wait` blocks until one arrives. True when one was handled.
bool ui_do_one_event(bool wait);
// Handles events until `done()` is true.
void ui_run_until(const std::function<bool()>& done);

// Raised by run_on_ui_thread.
class UiUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class UiTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct UiCallState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;
};
std::string ui_unavailable_message(const std::string& reason);
std::string ui_timeout_message(double seconds);
}  // namespace detail

inline constexpr double UI_CALL_TIMEOUT_DEFAULT = 180.0;

// Runs `fn` on the Tk thread and returns its result; an exception thrown by `fn`
// is raised again in the caller. On the Tk thread it runs at once. From another
// thread it posts `fn` and waits at most `timeout_seconds` (no limit when unset);
// on time-out it raises UiTimeoutError and stops waiting (fn may still run later).
template <class Fn>
auto run_on_ui_thread(Fn fn, std::optional<double> timeout_seconds = UI_CALL_TIMEOUT_DEFAULT)
    -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  if (on_ui_thread()) return fn();

  struct State : detail::UiCallState {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  auto state = std::make_shared<State>();
  auto task = [state, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        state->value.emplace(true);
      } else {
        state->value.emplace(fn());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->done_cv.notify_all();
  };
  std::string reason;
  if (!post_to_ui(std::move(task), &reason)) throw UiUnavailableError(detail::ui_unavailable_message(reason));

  std::unique_lock lock(state->mutex);
  if (timeout_seconds) {
    auto limit = std::chrono::duration<double>(*timeout_seconds);
    if (!state->done_cv.wait_for(lock, limit, [&] { return state->done; }))
      throw UiTimeoutError(detail::ui_timeout_message(*timeout_seconds));
  } else {
    state->done_cv.wait(lock, [&] { return state->done; });
  }
  // Take the outcome out while holding the lock, so the Tk thread (which may
  // drop the last reference to the state later) never touches it again.
  std::exception_ptr error = std::move(state->error);
  state->error = nullptr;
  if (error) {
    lock.unlock();
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<R>) {
    R value = std::move(*state->value);
    state->value.reset();
    return value;
  }
}

// Calls one Tcl command with each word passed as its own Tcl_Obj (Tk thread only).
struct TclResult {
  bool ok = false;
  std::string value;  // the interpreter's result (the error text when !ok)
};
TclResult tcl_call(const std::vector<std::string>& words);

// Registers `fn` as a Tcl command under a fresh name and returns that name, for
// use as a widget's -command or a binding (Tk thread only). `fn` gets the
// command's arguments.
std::string tcl_register_callback(std::function<void(const std::vector<std::string>&)> fn);
void tcl_unregister_callback(const std::string& name);

// Tk 8.6.9 (Astra Linux 1.7) maps the Treeview's foreground and background for
// the state {!disabled !selected}, and such a state map outranks a tag's
// colours: every tagged row shows black on white. Drops that entry from both
// maps of the current theme, keeping the others (disabled, selected); a map
// without it is left as it is. Tk thread, after tk_init.
void keep_treeview_tag_colours();

}  // namespace qvt
