#include "gui/tk/tk_bridge.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <limits.h>
#include <map>
#include <thread>

#include "core/base/identity.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "gui/tk/tcl_tk_library.h"

namespace qvt {
namespace {

// Set once, before INTERP is published; every Tcl call goes through it.
const TclFunctions* TCL = nullptr;
std::atomic<Tcl_Interp*> INTERP{nullptr};
std::atomic<bool> TK_READY{false};
std::atomic<std::thread::id> UI_THREAD{};
std::atomic<Tcl_ThreadId> UI_TCL_THREAD{nullptr};
std::mutex INIT_MUTEX;

// Work posted from other threads. Each posted item is paired with one Tcl event
// that wakes the Tk thread and runs the oldest item, so order is kept.
std::mutex POSTED_MUTEX;
std::deque<std::function<void()>> POSTED;

struct WakeEvent {
  Tcl_Event header;
};

void run_guarded(const std::function<void()>& fn, const char* where) {
  try {
    fn();
  } catch (const std::exception& e) {
    universal_print(std::string("[ERROR] ") + where + ": " + e.what(), {"analysis", "ERROR", false});
  } catch (...) {
    universal_print(std::string("[ERROR] ") + where + ": неизвестная ошибка", {"analysis", "ERROR", false});
  }
}

// Posted work runs where a timer would: in a full event loop, never in one
// restricted to window or idle events. Tk waits in such loops inside its own
// calls (`wm deiconify` waits there for the map), and posted work that opens
// a dialog or destroys a window there pulls the window out from under Tk.
// Returning 0 leaves the event queued for the next full turn.
int run_posted(Tcl_Event*, int flags) {
  if (!(flags & TCL_TIMER_EVENTS)) return 0;
  std::function<void()> fn;
  {
    std::lock_guard lock(POSTED_MUTEX);
    if (POSTED.empty()) return 1;
    fn = std::move(POSTED.front());
    POSTED.pop_front();
  }
  run_guarded(fn, "UI-задача");
  return 1;
}

// Tcl 8.6 times its timers by the wall clock: a clock set forward (ntpdate,
// a resumed virtual machine) runs them early, one set back holds them back by
// as much. The program's timers are timed by the steady clock instead, on a
// thread of their own that hands each due one to the Tk thread as an event.
// Their table lives on the Tk thread and is touched nowhere else.
std::map<UiTimerId, std::function<void()>> TIMERS;
std::atomic<UiTimerId> NEXT_TIMER_ID{1};

struct TimerClock {
  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<std::chrono::steady_clock::time_point, UiTimerId> due;  // equal times keep their order
};
std::atomic<TimerClock*> TIMER_CLOCK{nullptr};

struct TimerDueEvent {
  Tcl_Event header;
  UiTimerId id;
};

void fire_timer(UiTimerId id) {
  auto it = TIMERS.find(id);
  if (it == TIMERS.end()) return;  // cancelled
  auto fn = std::move(it->second);
  TIMERS.erase(it);
  run_guarded(fn, "UI-таймер");
}

// Like posted work, a timer runs in a full event loop only.
int run_due_timer(Tcl_Event* ev, int flags) {
  if (!(flags & TCL_TIMER_EVENTS)) return 0;
  fire_timer(reinterpret_cast<TimerDueEvent*>(ev)->id);
  return 1;
}

// Only Tcl's own calls here, so it is safe from any thread, even at exit.
void queue_due_timer(UiTimerId id) {
  Tcl_ThreadId target = UI_TCL_THREAD.load();
  auto* ev = reinterpret_cast<TimerDueEvent*>(TCL->Alloc(sizeof(TimerDueEvent)));
  ev->header.proc = run_due_timer;
  ev->header.nextPtr = nullptr;
  ev->id = id;
  TCL->ThreadQueueEvent(target, &ev->header, TCL_QUEUE_TAIL);
  TCL->ThreadAlert(target);
}

void run_timer_clock(TimerClock* clock) {
  std::unique_lock lock(clock->mutex);
  for (;;) {
    if (clock->due.empty()) {
      clock->wake.wait(lock);
      continue;
    }
    const auto first = clock->due.begin();
    const auto when = first->first;  // a copy: a cancel may erase the entry during the wait
    if (when > std::chrono::steady_clock::now()) {
      clock->wake.wait_until(lock, when);
      continue;
    }
    const UiTimerId id = first->second;
    clock->due.erase(first);
    queue_due_timer(id);
  }
}

// A fork waits for the clock's lock, under which the clock hands timers to
// Tcl: a child never gets Tcl's locks held by a thread it does not have. The
// child has no copy of the thread either; it starts its own clock, and its
// parent's pending timers do not run in it.
thread_local TimerClock* FORKING_CLOCK = nullptr;

void lock_clock_for_fork() {
  FORKING_CLOCK = TIMER_CLOCK.load();
  if (FORKING_CLOCK) FORKING_CLOCK->mutex.lock();
}

void unlock_clock_after_fork() {
  if (FORKING_CLOCK) FORKING_CLOCK->mutex.unlock();
  FORKING_CLOCK = nullptr;
}

void drop_clock_in_child() {
  FORKING_CLOCK = nullptr;
  TIMER_CLOCK.store(nullptr);
}

// Started on first use and never freed, as its thread outlives static
// destruction. The fork hooks come after Tcl's (a timer needs Tcl up), so the
// clock's lock is taken before Tcl takes its own for the fork.
TimerClock* timer_clock() {
  static const int fork_hook = pthread_atfork(lock_clock_for_fork, unlock_clock_after_fork, drop_clock_in_child);
  (void)fork_hook;
  TimerClock* clock = TIMER_CLOCK.load();
  if (clock) return clock;
  auto* fresh = new TimerClock;
  if (!TIMER_CLOCK.compare_exchange_strong(clock, fresh)) {
    delete fresh;
    return clock;
  }
  start_daemon_thread("UiTimerClock", [fresh] { run_timer_clock(fresh); });
  return fresh;
}

// Tk thread: registers the timer and hands its time to the clock.
void create_timer(UiTimerId id, std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  TIMERS[id] = std::move(fn);
  if (when <= std::chrono::steady_clock::now()) {
    queue_due_timer(id);
    return;
  }
  TimerClock* clock = timer_clock();
  {
    std::lock_guard lock(clock->mutex);
    clock->due.emplace(when, id);
  }
  clock->wake.notify_one();
}

void delete_timer(UiTimerId id) {
  if (!TIMERS.erase(id)) return;
  if (TimerClock* clock = TIMER_CLOCK.load()) {
    std::lock_guard lock(clock->mutex);
    std::erase_if(clock->due, [id](const auto& entry) { return entry.second == id; });
  }
}

std::string exe_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

int callback_proc(ClientData data, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
  auto* fn = static_cast<std::function<void(const std::vector<std::string>&)>*>(data);
  std::vector<std::string> args;
  for (int i = 1; i < objc; ++i) {
    int len = 0;
    const char* s = TCL->GetStringFromObj(objv[i], &len);
    args.emplace_back(s, static_cast<size_t>(len));
  }
  run_guarded([&] { (*fn)(args); }, "UI-обработчик");
  return TCL_OK;
}

void callback_deleted(ClientData data) {
  delete static_cast<std::function<void(const std::vector<std::string>&)>*>(data);
}

std::atomic<std::uint64_t> NEXT_CALLBACK{1};

// Tcl creates the notifier's mutexes lazily, on first use, without a barrier
// that workers could see. Passing once through a posted event and a blocking
// wait here, before any worker can post, creates them all up front.
void warm_up_notifier() {
  bool ran = false;
  post_to_ui([&ran] { ran = true; });
  Tcl_TimerToken tick = TCL->CreateTimerHandler(1, [](ClientData) {}, nullptr);
  for (int i = 0; i < 100 && !ran; ++i) TCL->DoOneEvent(TCL_ALL_EVENTS);
  TCL->DeleteTimerHandler(tick);
  TCL->DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
}

}  // namespace

namespace detail {
std::string ui_unavailable_message(const std::string& reason) {
  return "UI root недоступен для показа диалога: " + reason;
}
std::string ui_timeout_message(double seconds) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "Таймаут ожидания UI-диалога (%.1f сек)", seconds);
  return buf;
}
}  // namespace detail

bool tcl_init(std::string* error) {
  std::lock_guard lock(INIT_MUTEX);
  if (INTERP.load()) return true;
  std::string load_error;
  const TclFunctions* tcl = load_tcl_library(&load_error);
  if (!tcl) {
    if (error) *error = load_error;
    return false;
  }
  TCL = tcl;
  // Tcl finds its script library through the executable and its compiled-in
  // paths (Debian's /usr/share/tcltk); nothing else is searched.
  std::string exe = exe_path();
  TCL->FindExecutable(exe.empty() ? nullptr : exe.c_str());
  Tcl_Interp* interp = TCL->CreateInterp();
  if (!interp) {
    if (error) *error = "Tcl_CreateInterp вернул NULL";
    return false;
  }
  if (TCL->Init(interp) != TCL_OK) {
    if (error) *error = TCL->GetStringResult(interp);
    TCL->DeleteInterp(interp);
    return false;
  }
  UI_THREAD.store(std::this_thread::get_id());
  UI_TCL_THREAD.store(TCL->GetCurrentThread());
  INTERP.store(interp);
  // Standard dialogs speak Russian: the locale must be set before Tk loads its
  // message catalogs.
  TclResult r = tcl_call({"package", "require", "msgcat"});
  if (r.ok) r = tcl_call({"::msgcat::mclocale", "ru"});
  if (!r.ok)
    universal_print("[WARNING] Не удалось включить русские стандартные диалоги: " + r.value,
                    {"analysis", "WARNING", false});
  warm_up_notifier();
  return true;
}

bool tcl_loaded() { return INTERP.load() != nullptr; }

// Tk's message box makes its window in the class "Dialog", which task bars
// show as the window's name; it gets the program's class, and the option
// defaults Tk sets for "Dialog" follow it so the box looks the same. Tk's
// code for the box is loaded on the first box, not at start (a few ms before
// the first draw): until then a stand-in takes the name, loads it, changes it
// and passes the call on.
static void give_message_boxes_the_program_class() {
  const std::string app = APP_NAME;
  const std::string script =
      "proc ::tk::MessageBox {args} {\n"
      "  rename ::tk::MessageBox {}\n"
      "  catch { auto_load ::tk::MessageBox }\n"
      "  if {[info procs ::tk::MessageBox] ne {}} {\n"
      "    proc ::tk::MessageBox {args} [string map {{-class Dialog} {-class {" + app + "}} {*Dialog.} {*" + app +
      ".}} [info body ::tk::MessageBox]]\n"
      "  }\n"
      "  uplevel 1 [list ::tk::MessageBox {*}$args]\n"
      "}";
  tcl_call({"eval", script});
}

bool tk_init(std::string* error) {
  Tcl_Interp* interp = INTERP.load();
  if (!interp) {
    if (error) *error = "Tcl не инициализирован";
    return false;
  }
  if (!on_ui_thread()) {
    if (error) *error = "Tk инициализируется только в потоке Tk";
    return false;
  }
  if (TK_READY.load()) return true;
  std::string load_error;
  const TkFunctions* tk = load_tk_library(&load_error);
  if (!tk) {
    if (error) *error = load_error;
    return false;
  }
  if (tk->Init(interp) != TCL_OK) {
    if (error) *error = TCL->GetStringResult(interp);
    return false;
  }
  // Without this the class is taken from the interpreter's name ("Tk").
  if (Tk_Window_* main = tk->MainWindow(interp)) tk->SetClass(main, APP_NAME);
  give_message_boxes_the_program_class();
  TK_READY.store(true);
  return true;
}

bool tk_loaded() { return TK_READY.load(); }

bool on_ui_thread() { return INTERP.load() && UI_THREAD.load() == std::this_thread::get_id(); }

Tcl_Interp* tcl_interp() { return INTERP.load(); }

bool post_to_ui(std::function<void()> fn, std::string* error) {
  Tcl_ThreadId target = UI_TCL_THREAD.load();
  if (!INTERP.load() || !target) {
    if (error) *error = "Tcl не инициализирован";
    return false;
  }
  {
    std::lock_guard lock(POSTED_MUTEX);
    POSTED.push_back(std::move(fn));
  }
  auto* ev = reinterpret_cast<WakeEvent*>(TCL->Alloc(sizeof(WakeEvent)));
  ev->header.proc = run_posted;
  ev->header.nextPtr = nullptr;
  TCL->ThreadQueueEvent(target, &ev->header, TCL_QUEUE_TAIL);
  TCL->ThreadAlert(target);
  return true;
}

UiTimerId ui_after(int delay_ms, std::function<void()> fn) {
  if (!tcl_loaded()) return 0;
  UiTimerId id = NEXT_TIMER_ID.fetch_add(1);
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms);
  if (on_ui_thread()) {
    create_timer(id, when, std::move(fn));
    return id;
  }
  if (!post_to_ui([id, when, fn = std::move(fn)]() mutable { create_timer(id, when, std::move(fn)); })) return 0;
  return id;
}

void ui_after_cancel(UiTimerId id) {
  if (id == 0 || !tcl_loaded()) return;
  if (on_ui_thread())
    delete_timer(id);
  else
    post_to_ui([id] { delete_timer(id); });
}

bool ui_do_one_event(bool wait) {
  if (!on_ui_thread()) return false;
  return TCL->DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0;
}

void ui_run_until(const std::function<bool()>& done) {
  if (!on_ui_thread()) return;
  while (!done()) {
    // A short timer bounds each wait, so a condition changed by another thread
    // without an event is still seen.
    Tcl_TimerToken tick = TCL->CreateTimerHandler(20, [](ClientData) {}, nullptr);
    TCL->DoOneEvent(TCL_ALL_EVENTS);
    TCL->DeleteTimerHandler(tick);
  }
}

TclResult tcl_call(const std::vector<std::string>& words) {
  TclResult result;
  Tcl_Interp* interp = INTERP.load();
  if (!interp || !on_ui_thread()) {
    result.value = interp ? "вызов Tcl не из потока Tk" : "Tcl не инициализирован";
    return result;
  }
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const auto& w : words) {
    Tcl_Obj* o = TCL->NewStringObj(w.data(), static_cast<int>(w.size()));
    TCL->incr_ref(o);
    objv.push_back(o);
  }
  int rc = TCL->EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* o : objv) TCL->decr_ref(o);
  result.ok = rc == TCL_OK;
  result.value = TCL->GetStringResult(interp);
  return result;
}

std::string tcl_register_callback(std::function<void(const std::vector<std::string>&)> fn) {
  Tcl_Interp* interp = INTERP.load();
  if (!interp || !on_ui_thread()) return {};
  std::string name = "qvt_callback_" + std::to_string(NEXT_CALLBACK.fetch_add(1));
  auto* holder = new std::function<void(const std::vector<std::string>&)>(std::move(fn));
  TCL->CreateObjCommand(interp, name.c_str(), callback_proc, holder, callback_deleted);
  return name;
}

void tcl_unregister_callback(const std::string& name) {
  Tcl_Interp* interp = INTERP.load();
  if (!interp || !on_ui_thread() || name.empty()) return;
  TCL->DeleteCommand(interp, name.c_str());
}

// The elements of a Tcl list, each read back by lindex (no script text).
static std::vector<std::string> style_map_elements(const std::string& list) {
  std::vector<std::string> out;
  const TclResult count = tcl_call({"llength", list});
  const int n = count.ok ? std::atoi(count.value.c_str()) : 0;
  for (int i = 0; i < n; ++i) out.push_back(tcl_call({"lindex", list, std::to_string(i)}).value);
  return out;
}

void keep_treeview_tag_colours() {
  for (const char* option : {"-foreground", "-background"}) {
    const TclResult map = tcl_call({"ttk::style", "map", "Treeview", option});
    if (!map.ok) continue;
    const std::vector<std::string> entries = style_map_elements(map.value);
    std::vector<std::string> kept{"list"};
    bool dropped = false;
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      std::vector<std::string> states = style_map_elements(entries[i]);
      std::sort(states.begin(), states.end());
      if (states == std::vector<std::string>{"!disabled", "!selected"}) {
        dropped = true;
        continue;
      }
      kept.push_back(entries[i]);
      kept.push_back(entries[i + 1]);
    }
    if (!dropped) continue;
    // The kept pairs go back as one list built by Tcl's own `list`.
    const TclResult list = tcl_call(kept);
    if (list.ok) tcl_call({"ttk::style", "map", "Treeview", option, list.value});
  }
}

}  // namespace qvt
