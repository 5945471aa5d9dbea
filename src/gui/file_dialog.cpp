/*
 * Shows Tk's open-file dialog and lets a worker thread block until the operator answers. On the Tk
 * thread the dialog runs directly; from another thread a Waiter is registered, the dialog is
 * posted and the worker sleeps on the waiter's condition variable. Whichever comes first, the
 * dialog's answer or a cancel, settles the waiter through finish(), and the later one is ignored.
 * The registry mutex and a waiter's mutex are not held together, so the two locks cannot deadlock.
 */
#include "gui/file_dialog.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/base/slots.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

// One worker waiting for its dialog.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  // Needed beside `answer`, because an empty answer is also the valid outcome of a cancel.
  bool done = false;
  FileDialogAnswer answer;
  std::optional<std::string> error;
};

std::mutex REGISTRY_MUTEX;
std::set<std::shared_ptr<Waiter>> WAITING;
bool WINDOW_CLOSED = false;

// Tk thread only: the Tcl command bound to the main window's destruction.
std::string DESTROY_WATCH;

void finish(const std::shared_ptr<Waiter>& waiter, FileDialogAnswer answer, std::optional<std::string> error) {
  std::lock_guard lock(waiter->mutex);
  if (waiter->done) return;
  waiter->done = true;
  waiter->answer = std::move(answer);
  waiter->error = std::move(error);
  waiter->cv.notify_all();
}

bool still_waiting(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(waiter->mutex);
  return !waiter->done;
}

// Tk thread. The main window's destruction releases every waiting worker:
// once the event loop stops, dialogs posted to it would never run.
void watch_main_window() {
  // Registered once and reused. A toplevel's binding also fires for its descendants, so the
  // callback compares the %W argument with "." and ignores the rest.
  if (DESTROY_WATCH.empty())
    DESTROY_WATCH = tcl_register_callback([](const std::vector<std::string>& args) {
      if (!args.empty() && args.front() == ".") cancel_waiting_file_dialogs();
    });
  TclResult bound = tcl_call({"bind", ".", "<Destroy>"});
  // Keeps a second dialog from appending the same command again. The "+" below adds to the
  // existing bindings instead of replacing them.
  if (bound.ok && bound.value.find(DESTROY_WATCH) != std::string::npos) return;
  tcl_call({"bind", ".", "<Destroy>", "+" + DESTROY_WATCH + " %W"});
}

// A Tcl list of the words, quoted by Tcl itself.
std::string tcl_list(const std::vector<std::string>& words) {
  std::vector<std::string> call = {"list"};
  call.insert(call.end(), words.begin(), words.end());
  return tk_checked(call);
}

// Tk thread.
FileDialogAnswer show_dialog(const FileDialogRequest& request) {
  if (!widget_exists(".")) return std::nullopt;
  watch_main_window();
  tcl_call({"update", "idletasks"});

  std::vector<std::string> types;
  // Each type becomes a two-element list, so a label with spaces stays one element when the lists
  // are nested.
  for (const auto& [label, pattern] : request.file_types) types.push_back(tcl_list({label, pattern}));
  std::vector<std::string> words = {"tk_getOpenFile", "-parent", ".", "-title", request.title};
  if (!types.empty()) {
    words.push_back("-filetypes");
    words.push_back(tcl_list(types));
  }
  if (!request.initial_dir.empty()) {
    words.push_back("-initialdir");
    words.push_back(request.initial_dir);
  }
  std::string chosen = tk_checked(words);
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

}  // namespace

bool file_dialog_available() { return get_gui_instance() != nullptr && tk_loaded(); }

FileDialogAnswer ask_open_file(const FileDialogRequest& request) {
  {
    std::lock_guard lock(REGISTRY_MUTEX);
    if (WINDOW_CLOSED) return std::nullopt;
  }
  if (on_ui_thread()) return show_dialog(request);

  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(REGISTRY_MUTEX);
    // Checked again under the lock that guards the insert: a close since the first check has
    // already emptied the set, and this waiter would never be released.
    if (WINDOW_CLOSED) return std::nullopt;
    WAITING.insert(waiter);
  }
  auto forget = [&waiter] {
    std::lock_guard lock(REGISTRY_MUTEX);
    WAITING.erase(waiter);
  };
  std::string reason;
  const bool posted = post_to_ui(
      [waiter, request] {
        // A cancelled wait leaves its posted call queued; it must not open a dialog that nobody
        // waits for.
        if (!still_waiting(waiter)) return;
        try {
          finish(waiter, show_dialog(request), std::nullopt);
        } catch (const std::exception& e) {
          finish(waiter, std::nullopt, std::string(e.what()));
        }
      },
      &reason);
  if (!posted) {
    forget();
    throw std::runtime_error(detail::ui_unavailable_message(reason));
  }
  std::unique_lock lock(waiter->mutex);
  // The predicate covers a waiter settled before the wait begins, as well as spurious wake-ups.
  waiter->cv.wait(lock, [&] { return waiter->done; });
  FileDialogAnswer answer = waiter->answer;
  std::optional<std::string> error = waiter->error;
  lock.unlock();
  forget();
  if (error) throw std::runtime_error(*error);
  return answer;
}

void cancel_waiting_file_dialogs() {
  std::set<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(REGISTRY_MUTEX);
    WINDOW_CLOSED = true;
    waiting.swap(WAITING);
  }
  for (const auto& waiter : waiting) finish(waiter, std::nullopt, std::nullopt);
}

void reset_file_dialogs_for_tests() {
  std::lock_guard lock(REGISTRY_MUTEX);
  WINDOW_CLOSED = false;
}

}  // namespace qvt
