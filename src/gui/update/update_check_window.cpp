/*
 * Shows the update sources with a switch each, checks the ticked ones on a worker thread and
 * writes each result into its own log line. Opening builds the widgets, probes the sources and
 * starts a first check shortly after. A button handler on the Tk thread saves the switches, copies
 * the ticked sources and starts a worker, which reaches the widgets only through `post`. Closures
 * share ownership of the window state, so it can outlive the widgets; code that runs late
 * therefore tests that a widget exists before using it.
 */
#include "gui/update/update_check_window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/base/identity.h"
#include "core/base/slots.h"
#include "core/config/sources.h"
#include "core/config/update_source_settings.h"
#include "core/download/source_probe.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/ui_defaults.h"
#include "gui/update/update_result_line.h"
#include "gui/widgets/size_manager.h"
#include "gui/tk/window_class.h"
#include "gui/window.h"
#include "updater/build_facts.h"
#include "updater/update_check_inputs.h"
#include "core/text/text_case.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

// Counts whole checks, not dialogs: the last refused check ends without asking again.
constexpr int MAX_LOGIN_ATTEMPTS = 3;
// The key under which this window's geometry is saved and restored.
constexpr const char* WINDOW_KEY = "dialog_update_check";


// One source as the window shows it. source_rows fills in the record, id and name; build adds the
// paths of the two labels and the name of the Tcl variable behind the switch.
struct Row {
  Json source;
  std::string id, name, name_label, location_label, var;
};

// The window and what it shows. Workers read only the fields fixed at
// opening (top, rows' sources and ids, settings, window, post); everything else
// is the Tk thread's.
struct UpdateCheckWindow {
  // Not owned. Workers only carry it inside posted closures, which use it on the Tk thread.
  Window* window = nullptr;
  // Queues a closure for the Tk thread. The workers do not look at the result, so a closure that
  // cannot be posted is dropped.
  std::function<bool(std::function<void()>)> post;
  UpdateCheckWindowSettings settings;
  std::string version, build_time;
  // Widget paths: `top` is fixed at opening, build sets the others.
  std::string top, log, status, check_button, force_button;
  std::vector<Row> rows;
  // Names of the registered Tcl commands, kept so that close_window can unregister them.
  std::vector<std::string> callbacks;
};

// The open window (Tk thread only).
std::shared_ptr<UpdateCheckWindow>& open_window() {
  // Holds one window at a time. Clearing it does not end the state's life while a worker or a
  // queued closure still has its own reference.
  static std::shared_ptr<UpdateCheckWindow> window;
  return window;
}

using WindowPtr = std::shared_ptr<UpdateCheckWindow>;
// Which line of the check log belongs to which source, for one check.
using LineMap = std::map<std::string, int>;

// Registers `fn` as a Tcl command that ignores its arguments. The name must stay registered for as
// long as a widget or a binding can call it.
std::string add_callback(UpdateCheckWindow& w, std::function<void()> fn) {
  w.callbacks.push_back(tcl_register_callback([fn = std::move(fn)](const std::vector<std::string>&) { fn(); }));
  return w.callbacks.back();
}

// ---- widgets (Tk thread) ----

void set_status(const UpdateCheckWindow& w, const std::string& text, const std::string& color) {
  // Posted closures may run after the window has closed, so a missing label is passed over.
  if (widget_exists(w.status)) tcl_call({w.status, "configure", "-text", text, "-fg", color});
}

void set_check_button(const UpdateCheckWindow& w, bool enabled) {
  if (widget_exists(w.check_button)) tcl_call({w.check_button, "configure", "-state", enabled ? "normal" : "disabled"});
}

// Runs `edit` on the read-only check log.
void edit_log(const UpdateCheckWindow& w, const std::function<void()>& edit) {
  if (!widget_exists(w.log)) return;
  // A disabled text widget ignores insert and delete even from the program, so the log is enabled
  // just for the edit.
  tcl_call({w.log, "configure", "-state", "normal"});
  edit();
  tcl_call({w.log, "configure", "-state", "disabled"});
}

void clear_log(const UpdateCheckWindow& w) {
  edit_log(w, [&] { tcl_call({w.log, "delete", "1.0", "end"}); });
}

void append_log(const UpdateCheckWindow& w, const std::string& line) {
  edit_log(w, [&] {
    // Each entry ends in a line break, so after clear_log the n-th entry is text line n;
    // set_line_for_source depends on that.
    tcl_call({w.log, "insert", "end", line + "\n"});
    tcl_call({w.log, "see", "end"});
  });
}

void save_switches(const UpdateCheckWindow& w) {
  Json switches = Json::object();
  for (const auto& row : w.rows) {
    TclResult value = tcl_call({"set", row.var});
    // Reading an unset variable is a Tcl error, which counts as switched off.
    switches[row.id] = value.ok && value.value == "1";
  }
  save_update_source_settings(switches, w.settings.dialogs.updater.settings_path);
}

// Puts the rows back to the unknown mark before a new round of probes. Both labels of a row are
// created together, so testing one is enough.
void mark_pending(const UpdateCheckWindow& w) {
  for (const auto& row : w.rows) {
    if (!widget_exists(row.name_label)) continue;
    tcl_call({row.name_label, "configure", "-fg", "black"});
    tcl_call({row.location_label, "configure", "-fg", "gray", "-text", "? " + get_source_description(row.source)});
  }
}

// The row's reachability mark.
void apply_source_availability(const UpdateCheckWindow& w, const UpdateSourceInfo& info) {
  const auto row = std::find_if(w.rows.begin(), w.rows.end(), [&](const Row& r) { return r.id == info.id; });
  if (row == w.rows.end() || !widget_exists(row->location_label)) return;
  // Without a description the text already on the label is reused with its old mark cut off: "✗
  // server" becomes "server" and then gets the new mark. Otherwise marks would pile up with each
  // check.
  std::string location = info.description;
  if (location.empty()) {
    TclResult shown = tcl_call({row->location_label, "cget", "-text"});
    location = shown.ok ? shown.value : std::string();
    for (const char* mark : {"? ", "✓ ", "✗ "})
      if (location.starts_with(mark)) {
        // The length is in bytes, as erase needs it: "✓ " is 4 bytes in UTF-8, not 2.
        location.erase(0, std::string(mark).size());
        break;
      }
  }
  const bool up = info.available;
  // Three outcomes: reachable, failed with an error text, or unknown when there is no text to
  // explain the failure.
  const std::string mark = up ? "✓" : (info.error && !info.error->empty() ? "✗" : "?");
  tcl_call({row->name_label, "configure", "-fg", up ? "black" : "gray"});
  tcl_call({row->location_label, "configure", "-fg", up ? "blue" : "gray", "-text", mark + " " + location});
}

// The source's line of the check log, once its check is done.
void set_line_for_source(const UpdateCheckWindow& w, const LineMap& lines, std::uint64_t local_size,
                         const UpdateSourceInfo& info) {
  // A source outside this check's map has no log line, so neither the log nor its row is touched.
  const auto line = lines.find(info.id);
  if (line == lines.end()) return;
  apply_source_availability(w, info);
  const std::string name = short_source_name(info.name);
  std::string text;
  if (info.available) {
    text = _format_source_result_line(name, info, w.version, w.build_time, local_size);
    if (text.empty()) text = "✓ " + name + " доступен";
  } else {
    text = name + ":\t✗ " + (info.error && !info.error->empty() ? *info.error : std::string("Недоступен"));
  }
  edit_log(w, [&] {
    const std::string n = std::to_string(line->second);
    tcl_call({w.log, "delete", n + ".0", n + ".end"});
    tcl_call({w.log, "insert", n + ".0", text});
  });
}

// ---- workers ----

void start_availability_probe(const WindowPtr& w) {
  start_daemon_thread("UpdateSourcesAvail", [w] {
    const DownloadSettings settings = w->settings.dialogs.updater.download_settings;
    for (const auto& row : w->rows) {
      UpdateSourceInfo info;
      info.id = row.id;
      info.name = row.name;
      info.description = get_source_description(row.source);
      // A probe that throws marks only its own source; the loop goes on with the next one.
      try {
        info.available = check_source_available(SourceRecord(row.source), settings);
      } catch (const std::exception& e) {
        info.error = e.what();
      }
      // Posted once per source, so the marks appear one by one while slower sources are still
      // being probed.
      w->post([w, info] { apply_source_availability(*w, info); });
    }
  });
}

// Decides whether a source's failure calls for a login. An error kind of "auth" is enough;
// otherwise the error text is searched for typical phrases, so "session setup failed" counts while
// a plain time-out text does not. Sources of another type are not considered.
bool is_smb_login_error(const UpdateSourceInfo& info) {
  if (info.source_type != "smb") return false;
  if (info.error_kind == "auth") return true;
  if (!info.error) return false;
  for (const char* word : {"auth", "login", "logon", "access denied", "permission denied", "session setup failed",
                           "wrong password", "credentials"})
    if (contains_lower(*info.error, word)) return true;
  return false;
}

// The updater travels with the summary because source records can hold a raw pointer to it;
// whoever uses those records has to keep this shared pointer too.
struct CheckResult {
  std::shared_ptr<SelfUpdater> updater;
  UpdateSummary summary;
};

// The answer of the login dialog, handed from the Tk thread to the worker.
struct LoginAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  // Set under `mutex` and tested by the wait, so an answer given before the worker starts waiting
  // is not missed.
  bool answered = false;
  SmbAuthDialogResult answer;
};

// Checks the selected sources and, while one of them refuses the SMB login, asks for credentials
// and checks them all again. The first pass has no user or password. With a limit of 3 there are
// at most three checks and two dialogs: after the third refusal the summary is returned as it
// stands.
CheckResult _check_summary_with_smb_auth(const WindowPtr& w, const Json& selected,
                                         const std::function<void(const UpdateSourceInfo&)>& progress) {
  std::optional<std::string> user, password;
  CheckResult result;
  for (int attempt = 1; attempt <= MAX_LOGIN_ATTEMPTS; ++attempt) {
    // A new updater for each attempt, since the credentials are given at construction. It replaces
    // the one from the refused attempt.
    result.updater = std::make_shared<SelfUpdater>(w->version, w->build_time, user, password,
                                                   w->settings.dialogs.updater);
    result.summary = result.updater->check_for_updates(progress, selected);
    // Only the first refusing source is named in the dialog, though the credentials entered go to
    // the updater that checks the whole selection.
    const auto refused = std::find_if(result.summary.sources_info.begin(), result.summary.sources_info.end(),
                                      is_smb_login_error);
    if (refused == result.summary.sources_info.end()) return result;
    const std::string name = refused->name.empty() ? std::string("SMB источник") : refused->name;
    w->post([w, line = "Ошибка авторизации для " + name + " (попытка " + std::to_string(attempt) + "/" +
                       std::to_string(MAX_LOGIN_ATTEMPTS) + ")"] { append_log(*w, line); });
    if (attempt == MAX_LOGIN_ATTEMPTS) return result;

    // Shared by both threads: the worker may stop waiting while the dialog is still open, and the
    // Tk thread then writes its answer here later.
    auto login = std::make_shared<LoginAnswer>();
    w->post([w, login, name, attempt] {
      SmbAuthDialogResult answer;
      // An exception leaves `answer` as constructed and is still followed by the notification, so
      // the worker need not sit out the whole wait.
      try {
        answer = w->window->request_smb_credentials(w->top, name, attempt, MAX_LOGIN_ATTEMPTS);
      } catch (const std::exception& e) {
        log_warning(std::string("[WARNING] SMB-диалог (обновления): ") + e.what());
      }
      // Locked only once the dialog has closed. Holding the mutex while it is open would keep the
      // worker's timed wait from returning on time.
      std::lock_guard lock(login->mutex);
      login->answer = answer;
      login->answered = true;
      login->cv.notify_all();
    });
    SmbAuthDialogResult answer;
    {
      std::unique_lock lock(login->mutex);
      // The limit also ends the wait when the posted closure never runs, for example because the
      // window is gone.
      if (!login->cv.wait_for(lock, std::chrono::duration<double>(w->settings.login_wait_seconds),
                              [&] { return login->answered; })) {
        lock.unlock();
        w->post([w, line = "✗ Таймаут ввода учетных данных для " + name] { append_log(*w, line); });
        return result;
      }
      answer = login->answer;
    }
    // Cancelling and timing out both return the summary of the last check, so sources that did
    // answer can still offer their update.
    if (!answer.user || !answer.password) {
      w->post([w, line = "✗ Ввод учетных данных отменен для " + name] { append_log(*w, line); });
      return result;
    }
    user = answer.user;
    password = answer.password;
    w->post([w, line = "Повторная проверка " + name + " с новыми учетными данными..."] { append_log(*w, line); });
  }
  return result;
}

// Steps shared by the check and the forced update: the log lines of the
// selected sources, then the check. Nothing when none is selected.
std::optional<CheckResult> run_selected_check(const WindowPtr& w, const std::vector<Json>& selected) {
  if (selected.empty()) {
    w->post([w] {
      append_log(*w, "Нет включённых источников для проверки");
      set_status(*w, "Нет включённых источников", "orange");
    });
    return std::nullopt;
  }
  const std::uint64_t local_size = running_executable_size(w->settings.dialogs.updater);
  LineMap lines;
  std::vector<std::string> waiting;
  Json configs = Json::array();
  for (const auto& source : selected) {
    const SourceRecord record(source);
    lines[record.id()] = static_cast<int>(waiting.size()) + 1;
    waiting.push_back("⏳ " + short_source_name(record.name()) + ":\tидёт проверка...");
    configs.push_back(source);
  }
  // The rows are reset before the probe thread starts, so a fresh mark cannot be overwritten by
  // "?".
  w->post([w] {
    mark_pending(*w);
    start_availability_probe(w);
  });
  // Posted before the check begins, so that the waiting lines are in the log before a progress
  // call replaces one of them by number.
  w->post([w, waiting] {
    clear_log(*w);
    for (const auto& line : waiting) append_log(*w, line);
  });
  return _check_summary_with_smb_auth(w, configs, [w, lines, local_size](const UpdateSourceInfo& info) {
    // Progress only posts. The map and the source info are copied because the closure runs later,
    // when the caller's objects may be gone.
    w->post([w, lines, local_size, info] { set_line_for_source(*w, lines, local_size, info); });
  });
}

// Opens the update dialog for one source. The window may have been closed while the selection
// dialog was up, hence the test. A source without a version passes an empty one.
void confirm_update(const WindowPtr& w, std::shared_ptr<SelfUpdater> updater, const UpdateSourceInfo& chosen) {
  if (!widget_exists(w->top)) return;
  show_update_dialog_func(*w->window, w->top, std::move(updater), chosen.version.value_or(""), chosen,
                          w->settings.dialogs);
}

// Body of the check thread. It posts one closure that picks the status and the dialog: several
// sources with an update go through the selection dialog first, a single one goes straight to
// confirmation, and with none the status tells an up-to-date version from no reachable source.
void check_worker(const WindowPtr& w, const std::vector<Json>& selected) {
  try {
    if (auto result = run_selected_check(w, selected)) {
      const UpdateSummary& s = result->summary;
      // Copied out for the closure, which runs after `result` may have been destroyed.
      const auto updater = result->updater;
      const auto found = s.update_sources;
      const bool any_available = !s.available_sources.empty();
      w->post([w, updater, found, any_available] {
        if (found.size() > 1) {
          set_status(*w, "Найдено " + std::to_string(found.size()) + " источников с обновлениями", "green");
          if (!widget_exists(w->top)) return;
          if (auto chosen = show_source_selection_dialog_func(*w->window, w->top, found, w->settings.dialogs))
            confirm_update(w, updater, *chosen);
        } else if (found.size() == 1) {
          set_status(*w, "Доступно обновление: " + found.front().version.value_or(""), "green");
          confirm_update(w, updater, found.front());
        } else if (any_available) {
          set_status(*w, "Версия актуальна", "gray");
        } else {
          set_status(*w, "Нет доступных источников обновлений", "orange");
        }
      });
    }
  } catch (const std::exception& e) {
    w->post([w, line = std::string("✗ Ошибка проверки обновлений: ") + e.what()] {
      append_log(*w, line);
      set_status(*w, "Ошибка проверки", "red");
    });
  }
  // Reached after a finished check, an empty selection or a caught exception alike, and undoes the
  // disabling done by check_updates.
  w->post([w] { set_check_button(*w, true); });
}

// Body of the forced update: offers the reachable sources even when the check found nothing newer.
// It leaves the check button alone, as force_update does not disable it.
void force_worker(const WindowPtr& w, const std::vector<Json>& selected) {
  try {
    auto result = run_selected_check(w, selected);
    if (!result) return;
    std::vector<UpdateSourceInfo> available = result->summary.available_sources;
    if (available.empty()) {
      w->post([w] {
        if (widget_exists(w->top))
          tcl_call({"tk_messageBox", "-parent", w->top, "-icon", "warning", "-type", "ok", "-title",
                    "Предупреждение", "-message", "Нет доступных источников для обновления"});
      });
      return;
    }
    // These are copies, so the summary keeps what the check really found.
    for (auto& info : available) {
      info.needs_update = true;
      info.update_reason = "forced";
      // A raw pointer; the closure below captures the shared updater, which keeps it valid while
      // the dialogs are open.
      if (!info.updater) info.updater = result->updater.get();
    }
    const auto updater = result->updater;
    w->post([w, updater, available] {
      if (!widget_exists(w->top)) return;
      if (auto chosen = show_source_selection_dialog_func(*w->window, w->top, available, w->settings.dialogs))
        confirm_update(w, updater, *chosen);
    });
  } catch (const std::exception& e) {
    w->post([w, line = std::string("✗ Ошибка принудительной проверки: ") + e.what()] { append_log(*w, line); });
  }
}

// ---- buttons (Tk thread) ----

std::vector<Json> ticked_sources(const UpdateCheckWindow& w) {
  std::vector<Json> selected;
  for (const auto& row : w.rows) {
    TclResult value = tcl_call({"set", row.var});
    if (value.ok && value.value == "1") selected.push_back(row.source);
  }
  return selected;
}

// Run by the check button and by the timer set at opening. The button is disabled until the check
// ends, which prevents a second check from it meanwhile; a refusal starts no worker and so has to
// enable the button itself.
void check_updates(const WindowPtr& w) {
  clear_log(*w);
  if (!widget_exists(w->top)) return;
  set_status(*w, "Проверка обновлений...", "blue");
  set_check_button(*w, false);
  save_switches(*w);
  const auto refuse = [&](const char* line, const char* status) {
    append_log(*w, line);
    set_status(*w, status, "orange");
    set_check_button(*w, true);
  };
  if (!runs_as_installed_executable())
    return refuse("Проверка обновлений доступна только для бинарника", "Доступно только для бинарника");
  if (!is_linux()) return refuse("Обновление приложения доступно только на Linux.", "Доступно только на Linux");
  // The switches are Tcl variables, so they are read here on the Tk thread. The worker gets
  // copies, and ticks changed later do not affect this check.
  start_daemon_thread("UpdateCheckThread", [w, selected = ticked_sources(*w)] { check_worker(w, selected); });
}

// Applies the same two conditions as check_updates, but tells the user by message box and starts
// no worker when one fails.
void force_update(const WindowPtr& w) {
  if (!runs_as_installed_executable()) {
    tcl_call({"tk_messageBox", "-parent", w->top, "-icon", "warning", "-type", "ok", "-title", "Предупреждение",
              "-message", "Принудительное обновление доступно только для бинарника"});
    return;
  }
  if (!is_linux()) {
    tcl_call({"tk_messageBox", "-parent", w->top, "-icon", "info", "-type", "ok", "-title", "Информация",
              "-message", "Обновление приложения доступно только на Linux."});
    return;
  }
  save_switches(*w);
  start_daemon_thread("ForceUpdateThread", [w, selected = ticked_sources(*w)] { force_worker(w, selected); });
}

// The order matters: the switches are saved while their variables still exist, then the widgets
// go, then the variables, and the callbacks last. A running worker is not stopped; it keeps the
// state alive and its closures find no widgets.
void close_window(const WindowPtr& w) {
  // A failed save must not keep the window from closing.
  try {
    save_switches(*w);
  } catch (...) {
  }
  // The slot may already be empty or hold a newer window; only this window's own entry is cleared.
  if (open_window() == w) open_window().reset();
  tcl_call({"destroy", w->top});
  for (const auto& row : w->rows) tcl_call({"unset", "-nocomplain", row.var});
  // The close itself runs in one of these callbacks: they go once it has returned.
  ui_after(0, [names = std::move(w->callbacks)] {
    // The registered closures each hold a reference to the window state, so it cannot be freed
    // while they stay registered.
    for (const auto& name : names) tcl_unregister_callback(name);
  });
  w->callbacks.clear();
}

// The rows: sources with an id that the sources file does not switch off, by priority.
std::vector<Row> source_rows(const UpdateCheckWindowSettings& settings) {
  const SelfUpdaterOptions& o = settings.dialogs.updater;
  // A list given in the options takes the place of the configured one; a value that is not an
  // array yields no rows.
  const Json& all = o.update_sources ? *o.update_sources : update_sources_config();
  std::vector<Json> kept;
  if (all.is_array())
    for (const auto& s : all)
      if (s.is_object() && !SourceRecord(s).id().empty() && SourceRecord(s).enabled()) kept.push_back(s);
  std::vector<Row> rows;
  for (auto& s : sorted_by_priority(std::move(kept))) {
    Row row;
    row.id = SourceRecord(s).id();
    row.name = SourceRecord(s).name_or(row.id);
    // Moved last, because the id and the name above are still read from the record.
    row.source = std::move(s);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Creates the widgets and fills in the paths the other functions use. The first Tcl error throws,
// and the caller then destroys what exists so far. The window stays withdrawn until the last call,
// so it is not seen half laid out.
void build(const WindowPtr& w) {
  const std::string top = w->top;
  tk_checked(toplevel_words(top));
  tk_checked({"wm", "withdraw", top});
  tk_checked({"wm", "title", top, "Проверка обновлений"});
  Json ids = Json::array();
  for (const auto& row : w->rows) ids.push_back(row.id);
  const Json switches = load_update_source_settings(ids, w->settings.dialogs.updater.settings_path);
  if (SizeManager* sizes = w->window->sizes())
    sizes->setup_window(top, WINDOW_KEY, get_window_geometry_string(WINDOW_KEY), true, true, true, "full");
  else
    tk_checked({"wm", "geometry", top, "1000x440"});

  const std::string paths = top + ".paths";
  tk_checked({"labelframe", paths, "-text", "Пути к ресурсам обновлений"});
  tk_checked({"pack", paths, "-side", "top", "-fill", "x", "-padx", "8", "-pady", "4"});
  // Column 1 takes the spare width. Each row's frame spans columns 0 and 1, so the location text
  // grows while the switch stays at the right edge.
  tk_checked({"grid", "columnconfigure", paths, "1", "-weight", "1"});
  const char* widths[] = {"1", "0", "3"};
  // Empty labels in grid row 0 give the columns a minimum width in characters; the sources start
  // at row 1.
  for (int c = 0; c < 3; ++c) {
    tk_checked({"label", paths + ".space" + std::to_string(c), "-text", "", "-width", widths[c]});
    tk_checked({"grid", paths + ".space" + std::to_string(c), "-row", "0", "-column", std::to_string(c)});
  }
  // One command serves all the switches, since each save writes the whole set.
  const std::string on_toggle = add_callback(*w, [w] { save_switches(*w); });
  for (std::size_t i = 0; i < w->rows.size(); ++i) {
    Row& row = w->rows[i];
    const std::string frame = paths + ".row" + std::to_string(i);
    const std::string r = std::to_string(i + 1);
    row.name_label = frame + ".name";
    row.location_label = frame + ".location";
    // Tcl globals are shared by the whole interpreter, so the name carries row and window number:
    // the first row of a window ending in "_3" uses ::qvt_update_source_0_3.
    row.var = "::qvt_update_source_" + std::to_string(i) + "_" + top.substr(top.rfind('_') + 1);
    tk_checked({"frame", frame});
    tk_checked({"grid", frame, "-row", r, "-column", "0", "-columnspan", "2", "-sticky", "ew"});
    tk_checked({"label", row.name_label, "-text", row.name + ":", "-width", "16", "-anchor", "w", "-font", "Arial 9 bold"});
    tk_checked({"pack", row.name_label, "-side", "left"});
    tk_checked({"label", row.location_label, "-text", "? " + get_source_description(row.source), "-font", "Courier 9",
        "-fg", "blue", "-anchor", "w"});
    tk_checked({"pack", row.location_label, "-side", "left", "-fill", "x", "-expand", "1"});
    // A source with no saved switch starts ticked.
    const bool on = json_flag(switches, row.id, true);
    // Set before the checkbutton is created, so the button shows the saved state from the start.
    tk_checked({"set", row.var, on ? "1" : "0"});
    tk_checked({"checkbutton", frame + "_switch", "-variable", row.var, "-onvalue", "1", "-offvalue", "0", "-command",
        on_toggle});
    tk_checked({"grid", frame + "_switch", "-row", r, "-column", "2", "-sticky", "e"});
  }

  const std::string buttons = top + ".buttons";
  tk_checked({"frame", buttons});
  // The buttons and the status line are packed before the log. Tk's packer hands out space in that
  // order, so the log gives way first when the window shrinks.
  tk_checked({"pack", buttons, "-side", "bottom", "-fill", "x", "-padx", "8", "-pady", "6"});
  w->status = top + ".status";
  tk_checked({"label", w->status, "-text", "Готов к проверке", "-font", "Arial 9", "-anchor", "w"});
  tk_checked({"pack", w->status, "-side", "bottom", "-fill", "x", "-padx", "8"});

  const std::string log_frame = top + ".log";
  tk_checked({"labelframe", log_frame, "-text", "Лог проверки"});
  tk_checked({"pack", log_frame, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "8", "-pady", "4"});
  w->log = log_frame + ".text";
  // Tk appends the scroll position to this command, so it is given as the start of a script.
  tk_checked({"scrollbar", log_frame + ".scroll", "-command", w->log + " yview"});
  // The tab stops line up the parts that log lines separate with tabs; without wrapping each
  // source stays on one visible line.
  tk_checked({"text", w->log, "-wrap", "none", "-font", "Courier 9", "-height", "12", "-tabs", "145p 470p 620p",
      "-yscrollcommand", log_frame + ".scroll set", "-state", "disabled"});
  tk_checked({"pack", log_frame + ".scroll", "-side", "right", "-fill", "y"});
  tk_checked({"pack", w->log, "-side", "left", "-fill", "both", "-expand", "1"});

  auto button = [&](const std::string& path, const std::string& text, const std::string& color,
                    std::function<void()> fn, const char* side) {
    tk_checked({"button", path, "-text", text, "-bg", color, "-fg", "white", "-font", "Arial 10 bold", "-command",
        add_callback(*w, std::move(fn))});
    tk_checked({"pack", path, "-side", side, "-padx", "4"});
  };
  w->check_button = buttons + ".check";
  w->force_button = buttons + ".force";
  button(w->check_button, "Проверить обновления", "#4CAF50", [w] { check_updates(w); }, "left");
  button(w->force_button, "Принудительно обновиться", "#FF9800", [w] { force_update(w); }, "left");
  // One callback serves the button, Escape and the window manager's close, so each of them saves
  // the switches and cleans up.
  const std::string on_close = add_callback(*w, [w] { close_window(w); });
  tk_checked({"button", buttons + ".close", "-text", "Закрыть", "-bg", "#f44336", "-fg", "white", "-font", "Arial 10 bold",
      "-command", on_close});
  tk_checked({"pack", buttons + ".close", "-side", "right", "-padx", "4"});
  tk_checked({"bind", top, "<Escape>", on_close});
  tk_checked({"wm", "protocol", top, "WM_DELETE_WINDOW", on_close});
  tk_checked({"wm", "deiconify", top});
}

// Counts up without reuse, which keeps the widget paths and Tcl variables of successive windows
// apart.
int next_window_number() {
  static int n = 0;
  return ++n;
}

}  // namespace

// The slot can still hold a window whose widget is already gone, so both are tested.
std::optional<std::string> open_update_check_window_path() {
  const auto& w = open_window();
  if (!w || !widget_exists(w->top)) return std::nullopt;
  return w->top;
}

// Opens the window or brings the open one to the front. `settings` apply to a new window only; one
// that is merely raised keeps those it was opened with.
void open_update_check_window_func(Window& window, const UpdateCheckWindowSettings& settings) {
  if (auto& open = open_window(); open) {
    if (widget_exists(open->top)) {
      if (SizeManager* sizes = window.sizes()) {
        // A failed restore is only logged; the window is still raised.
        try {
          if (auto saved = sizes->get_saved_geometry(WINDOW_KEY))
            sizes->_restore_window_geometry(open->top, *saved, "full", get_window_geometry_string(WINDOW_KEY));
        } catch (const std::exception& e) {
          log_warning(std::string("[WARNING] Не удалось восстановить геометрию окна проверки обновлений: ") +
                      e.what());
        }
      }
      tcl_call({"raise", open->top});
      tcl_call({"focus", "-force", open->top});
      return;
    }
    // The widget is gone but the slot was not cleared, so a new window takes its place.
    open.reset();
  }
  auto w = std::make_shared<UpdateCheckWindow>();
  w->window = &window;
  w->post = window.detached_poster();
  w->settings = settings;
  w->version = settings.dialogs.version.value_or(APP_VERSION);
  w->build_time = settings.dialogs.build_time.value_or(APP_BUILD_TIME);
  const std::string& root = window.main_window();
  // A root of "." would give the invalid path "..update_check_1", so it becomes an empty prefix; a
  // root of ".main" gives ".main.update_check_1".
  w->top = (root == "." ? std::string() : root) + ".update_check_" + std::to_string(next_window_number());
  try {
    w->rows = source_rows(settings);
    open_window() = w;
    build(w);
    mark_pending(*w);
    // Comes after build, which still writes to the rows; the worker reads them without a lock, so
    // they must not change from here on.
    start_availability_probe(w);
    // Leaves the event loop time to draw the window first. The test covers a window closed within
    // those 100 ms.
    ui_after(100, [w] {
      if (widget_exists(w->top)) check_updates(w);
    });
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка открытия окна проверки обновлений: ") + e.what());
    // Undoes a partial opening so the next call starts afresh. Tk's destroy accepts a path that
    // does not exist, so this also works when the top-level was never created.
    open_window().reset();
    tcl_call({"destroy", w->top});
    tcl_call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Ошибка", "-message",
              std::string("Не удалось открыть окно проверки обновлений:\n") + e.what()});
  }
}

}  // namespace qvt
