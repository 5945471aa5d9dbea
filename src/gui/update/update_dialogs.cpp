/*
 * Builds three modal dialogs as Tk toplevels that stay withdrawn until their widgets are packed,
 * then blocks in a nested event loop until the window is destroyed. Callbacks record a
 * confirmation in shared state before they destroy the window, and the function reads that state
 * once the loop ends, so closing in another way counts as a refusal. The confirmation dialog goes
 * on to start a worker thread. That worker has the settings saved on the Tk thread, waits a
 * bounded time for it, then downloads and applies the update, sending its message boxes back
 * through a poster.
 */
#include "gui/update/update_dialogs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/identity.h"
#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/operation_name.h"
#include "gui/gui_log.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/ui_defaults.h"
#include "gui/widgets/size_manager.h"
#include "gui/tk/window_class.h"
#include "gui/window.h"
#include "updater/update_check_inputs.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

// Shared by all dialog kinds, so two windows alive at once get different widget paths even under
// the same parent.
std::atomic<int> NEXT_DIALOG{1};


// The root is special because its children are written ".name", not "..name". With the counter at
// 7, parent ".upd" and name "smb_auth" give ".upd.smb_auth_7", while parent "." gives
// ".smb_auth_7". The number must stay last: the source choice cuts it off to name its variable.
std::string child_of(const std::string& parent, const std::string& name) {
  return (parent == "." || parent.empty() ? std::string() : parent) + "." + name + "_" +
         std::to_string(NEXT_DIALOG.fetch_add(1));
}

// Callbacks registered for one dialog, released with it.
class Callbacks {
 public:
  // Runs on a normal return and when an exception unwinds. In both cases the dialog has already
  // been destroyed, so no button or binding is left that could call a removed name.
  ~Callbacks() {
    for (const auto& name : names_) tcl_unregister_callback(name);
  }
  // Returns the Tcl command name to put into -command, bind or wm protocol. Arguments passed by
  // Tcl are dropped.
  std::string add(std::function<void()> fn) {
    names_.push_back(tcl_register_callback([fn = std::move(fn)](const std::vector<std::string>&) { fn(); }));
    return names_.back();
  }

 private:
  std::vector<std::string> names_;
};

// Grabs input for `top` and handles events until it is gone.
void wait_modal(const std::string& top) {
  // The result is not checked: if the grab fails, the dialog still works and the wait below still
  // ends, but other windows keep taking input.
  tcl_call({"grab", "set", top});
  // Other events are handled while this waits, so widgets of the caller, the parent included, may
  // be gone when it returns.
  ui_run_until([&] { return !widget_exists(top); });
}

// Destroying the window is what ends wait_modal, so a callback must store its result and read its
// entries before calling this.
void close_dialog(const std::string& top) {
  tcl_call({"grab", "release", top});
  tcl_call({"destroy", top});
}

std::string with_build_time(const std::string& version, const std::string& build_time) {
  return build_time.empty() ? version : version + " (" + build_time + ")";
}


// A message box over `parent`, posted to the Tk thread; dropped when the
// parent is gone by then.
void post_box(const std::function<bool(std::function<void()>)>& post, const std::string& parent,
              const std::string& icon, const std::string& title, const std::string& text) {
  // The strings are captured by value because the caller's may be gone when this runs. The parent
  // is tested here, not at posting time, since it can close in between.
  post([parent, icon, title, text] {
    if (!widget_exists(parent)) return;
    tcl_call({"tk_messageBox", "-parent", parent, "-icon", icon, "-type", "ok", "-title", title, "-message", text});
  });
}

}  // namespace

// ---- the SMB login ----------------------------------------------------------

SmbAuthDialogResult show_smb_auth_dialog_func(Window& window, const std::string& parent,
                                              const std::string& source_name, int attempt, int max_attempts) {
  const std::string top = child_of(parent, "smb_auth");
  const std::string body = top + ".body";
  const std::string user = body + ".user.entry", password = body + ".password.entry";
  struct State {
    bool confirmed = false;
    SmbAuthDialogResult answer;
  };
  // Owned jointly by the OK callback and this function, which reads it after the window is gone.
  auto state = std::make_shared<State>();
  Callbacks callbacks;
  const std::string on_ok = callbacks.add([state, top, user, password] {
    // A failed read and a blank field both become nothing. OK with two blank fields therefore
    // returns the same value as a cancel. Trimming also applies to the password, so spaces at its
    // ends are lost.
    auto field = [](const std::string& entry) -> std::optional<std::string> {
      TclResult r = tcl_call({entry, "get"});
      std::string value = r.ok ? trim(r.value) : std::string();
      return value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    state->answer = {field(user), field(password)};
    state->confirmed = true;
    close_dialog(top);
  });
  const std::string on_cancel = callbacks.add([top] { close_dialog(top); });
  const std::string to_password = callbacks.add([password] { tcl_call({"focus", password}); });

  try {
    tk_checked(toplevel_words(top));
    // Hidden while it is filled, so it does not appear half built or jump to its final size.
    tk_checked({"wm", "withdraw", top});
    tk_checked({"wm", "title", top, "Аутентификация SMB - " + source_name});
    if (SizeManager* sizes = window.sizes())
      sizes->setup_window(top, "dialog_smb_auth", get_window_geometry_string("dialog_smb_auth"), false, true, true,
                          "position");
    else
      tk_checked({"wm", "geometry", top, "450x180"});
    tk_checked({"frame", body});
    tk_checked({"pack", body, "-fill", "both", "-expand", "1", "-padx", "12", "-pady", "10"});
    tk_checked({"label", body + ".info", "-text",
        "Источник: " + source_name + "\nПопытка " + std::to_string(attempt) + " из " + std::to_string(max_attempts),
        "-font", "Arial 9", "-fg", "blue", "-justify", "left"});
    tk_checked({"pack", body + ".info", "-anchor", "w", "-pady", "4"});
    // The row names must match the user and password paths composed at the top, which the
    // callbacks, the bindings and the masking use.
    for (const auto& [row, caption] : {std::pair<std::string, std::string>{"user", "Пользователь:"},
                                       std::pair<std::string, std::string>{"password", "Пароль:"}}) {
      tk_checked({"frame", body + "." + row});
      tk_checked({"pack", body + "." + row, "-fill", "x", "-pady", "2"});
      tk_checked({"label", body + "." + row + ".label", "-text", caption, "-width", "12", "-anchor", "w"});
      tk_checked({"pack", body + "." + row + ".label", "-side", "left"});
      tk_checked({"entry", body + "." + row + ".entry"});
      tk_checked({"pack", body + "." + row + ".entry", "-side", "left", "-fill", "x", "-expand", "1"});
    }
    tk_checked({password, "configure", "-show", "*"});
    tk_checked({"frame", body + ".buttons"});
    tk_checked({"pack", body + ".buttons", "-fill", "x", "-pady", "8"});
    tk_checked({"button", body + ".buttons.ok", "-text", "OK", "-width", "10", "-command", on_ok});
    tk_checked({"button", body + ".buttons.cancel", "-text", "Отмена", "-width", "10", "-command", on_cancel});
    tk_checked({"pack", body + ".buttons.ok", "-side", "left", "-padx", "4"});
    tk_checked({"pack", body + ".buttons.cancel", "-side", "left", "-padx", "4"});
    // Return in the first field only moves on; Return in the password field submits.
    tk_checked({"bind", user, "<Return>", to_password});
    tk_checked({"bind", password, "<Return>", on_ok});
    tk_checked({"bind", top, "<Escape>", on_cancel});
    // The title bar's close button takes the same route as a cancel, so the grab is released
    // before the window goes.
    tk_checked({"wm", "protocol", top, "WM_DELETE_WINDOW", on_cancel});

    // Tk refuses to make a window transient for one that does not exist, which would throw here,
    // so without a parent the dialog stands alone.
    if (widget_exists(parent)) {
      tk_checked({"wm", "transient", top, parent});
      tcl_call({"raise", parent});
    }
    tk_checked({"wm", "deiconify", top});
    // After the parent's raise, so that the dialog ends up above it.
    tcl_call({"raise", top});
    // On top for a moment, so the login is seen even over another program.
    tcl_call({"wm", "attributes", top, "-topmost", "1"});
    // Flushes pending layout and redraw work while the topmost flag is still set.
    tcl_call({"update", "idletasks"});
    tcl_call({"wm", "attributes", top, "-topmost", "0"});
    tcl_call({"focus", "-force", top});
    tcl_call({"focus", user});
  } catch (...) {
    // Destroying a path that was never created is harmless in Tk, so this also covers a failure of
    // the very first call.
    tcl_call({"destroy", top});
    throw;
  }
  wait_modal(top);
  return state->confirmed ? state->answer : SmbAuthDialogResult{};
}

// ---- the choice of source ---------------------------------------------------

namespace {

// An unknown reason still gets a general caption.
std::string reason_text(const std::string& reason) {
  if (reason == "new_version") return "Новая версия";
  if (reason == "build_time_diff") return "Новая сборка той же версии";
  if (reason == "forced") return "Принудительное обновление";
  return "Требуется обновление";
}

int dynamic_height_part(const char* key, int fallback) {
  const Json& record = json_object(json_object(json_object(defaults(), "windows"), "dialog_source_selection"),
                                   "dynamic_height");
  return static_cast<int>(json_int(record, key, fallback));
}

// Absent values are skipped, and with none present the result is empty, so the caller adds no
// label. A running size of 0 counts as unknown and suppresses the difference.
std::string info_line(const UpdateSourceInfo& info, std::uint64_t running_size) {
  std::vector<std::string> parts;
  if (info.version && !info.version->empty()) parts.push_back("Версия: " + *info.version);
  if (info.build_time && !info.build_time->empty()) parts.push_back("Сборка: " + *info.build_time);
  if (info.file_size) {
    std::string size = "Размер: " + format_size(static_cast<long long>(*info.file_size), "en", true);
    // Both sizes become signed before the subtraction: 900 against 1000 must give -100, where
    // unsigned arithmetic would wrap to a huge number.
    const long long diff = static_cast<long long>(*info.file_size) - static_cast<long long>(running_size);
    if (running_size > 0 && diff != 0) size += " (" + format_size_diff(diff, 4, "en") + ")";
    parts.push_back(size);
  }
  return join(parts, " | ");
}

}  // namespace

// Problems up to the creation of the toplevel are logged and give nothing. A failure while filling
// it cleans up and is rethrown, so a caller has to expect both.
std::optional<UpdateSourceInfo> show_source_selection_dialog_func(Window& window, const std::string& parent,
                                                                  const std::vector<UpdateSourceInfo>& sources,
                                                                  const UpdateDialogSettings& settings) {
  const char* refusal = "[WARNING] Окно выбора источника: ";
  // An empty parent is replaced by the root just to keep this query valid; the next test still
  // refuses it.
  TclResult parent_test = tcl_call({"winfo", "exists", parent.empty() ? std::string(".") : parent});
  if (!parent_test.ok) {
    log_warning(std::string(refusal) + "не удалось проверить родительское окно: " + parent_test.value);
    return std::nullopt;
  }
  if (parent.empty() || parent_test.value != "1") {
    log_warning(std::string(refusal) + "родительское окно уже закрыто, показ отменён");
    return std::nullopt;
  }
  const std::string top = child_of(parent, "source_selection");
  if (TclResult made = tcl_call(toplevel_words(top)); !made.ok) {
    log_warning(std::string(refusal) + "не удалось создать Toplevel: " + made.value);
    return std::nullopt;
  }
  // A Tcl global per dialog, so two open choices cannot change each other's selection. The last
  // underscore precedes the counter: ".upd.source_selection_7" gives "::qvt_source_choice_7".
  const std::string var = "::qvt_source_choice_" + top.substr(top.rfind('_') + 1);
  struct State {
    bool confirmed = false;
  };
  auto state = std::make_shared<State>();
  Callbacks callbacks;
  const std::string on_update = callbacks.add([state, top] {
    state->confirmed = true;
    close_dialog(top);
  });
  const std::string on_cancel = callbacks.add([top] { close_dialog(top); });
  const std::uint64_t running_size = running_executable_size(settings.updater);
  try {
    tk_checked({"wm", "withdraw", top});
    tk_checked({"wm", "title", top, "Выбор источника обновления"});
    tk_checked({"wm", "transient", top, parent});
    const int width = get_window_geometry_width("dialog_source_selection").value_or(600);
    // Grows with the number of rows up to a cap. With the fallback values two sources need 150 + 2
    // * 80 = 310, while four would need 470 and get 400.
    const int height = std::min(dynamic_height_part("max", 400),
                                dynamic_height_part("base", 150) +
                                    static_cast<int>(sources.size()) * dynamic_height_part("per_item", 80));
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (SizeManager* sizes = window.sizes())
      sizes->setup_window(top, "dialog_source_selection", size, false, true, true, "position");
    else
      tk_checked({"wm", "geometry", top, size});

    tk_checked({"label", top + ".header", "-text", "Выберите источник для обновления:", "-font", "Arial 10 bold"});
    tk_checked({"pack", top + ".header", "-anchor", "w", "-padx", "10", "-pady", "8"});
    tk_checked({"frame", top + ".list"});
    tk_checked({"pack", top + ".list", "-fill", "both", "-expand", "1", "-padx", "10"});
    // Paths use the position rather than the id, so an id containing a dot or a space cannot break
    // them.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const UpdateSourceInfo& info = sources[i];
      const std::string row = top + ".list.source" + std::to_string(i);
      tk_checked({"frame", row, "-relief", "raised", "-bd", "1"});
      tk_checked({"pack", row, "-fill", "x", "-pady", "3"});
      // The buttons form one group through the shared variable, which receives the id of the
      // selected record.
      tk_checked({"radiobutton", row + ".choice", "-text", info.name, "-font", "Arial 9 bold", "-variable", var, "-value",
          info.id, "-anchor", "w"});
      tk_checked({"pack", row + ".choice", "-anchor", "w", "-padx", "4"});
      tk_checked({"label", row + ".description", "-text", info.description, "-font", "Courier 8", "-fg", "gray",
          "-anchor", "w", "-justify", "left"});
      tk_checked({"pack", row + ".description", "-anchor", "w", "-padx", "24"});
      if (const std::string line = info_line(info, running_size); !line.empty()) {
        tk_checked({"label", row + ".info", "-text", line, "-font", "Arial 8", "-anchor", "w"});
        tk_checked({"pack", row + ".info", "-anchor", "w", "-padx", "24"});
      }
      // A source that needs no update gets no caption but can still be chosen.
      if (info.needs_update) {
        tk_checked({"label", row + ".reason", "-text", reason_text(info.update_reason), "-font", "Arial 8 bold", "-fg",
            "green", "-anchor", "w"});
        tk_checked({"pack", row + ".reason", "-anchor", "w", "-padx", "24"});
      }
    }
    // Selects the first source in advance, so Return straight after opening accepts it.
    tk_checked({"set", var, sources.empty() ? std::string() : sources.front().id});
    tk_checked({"frame", top + ".buttons"});
    tk_checked({"pack", top + ".buttons", "-pady", "8"});
    tk_checked({"button", top + ".buttons.update", "-text", "Обновить", "-width", "12", "-font", "Arial 10 bold", "-bg",
        "#4CAF50", "-fg", "white", "-command", on_update});
    tk_checked({"button", top + ".buttons.cancel", "-text", "Отмена", "-width", "12", "-font", "Arial 10 bold", "-bg",
        "#f44336", "-fg", "white", "-command", on_cancel});
    tk_checked({"pack", top + ".buttons.update", "-side", "left", "-padx", "6"});
    tk_checked({"pack", top + ".buttons.cancel", "-side", "left", "-padx", "6"});
    tk_checked({"bind", top, "<Return>", on_update});
    tk_checked({"bind", top, "<Escape>", on_cancel});
    tk_checked({"wm", "protocol", top, "WM_DELETE_WINDOW", on_cancel});
    tk_checked({"wm", "deiconify", top});
    tcl_call({"raise", top});
    tcl_call({"focus", "-force", top});
  } catch (...) {
    tcl_call({"destroy", top});
    // The variable belongs to the interpreter, not to the window, so destroying the window does
    // not remove it.
    tcl_call({"unset", "-nocomplain", var});
    throw;
  }
  wait_modal(top);
  // Still readable although the window is gone, but it has to be read before the unset below.
  TclResult chosen = tcl_call({"set", var});
  tcl_call({"unset", "-nocomplain", var});
  if (!state->confirmed || !chosen.ok) return std::nullopt;
  // Turns the id back into its record. With duplicate ids the first one wins, and an id that
  // matches no record counts as no choice.
  for (const auto& info : sources)
    if (info.id == chosen.value) return info;
  return std::nullopt;
}

// ---- the confirmation -------------------------------------------------------

namespace {

constexpr const char* UPDATE_FAILED = "Ошибка обновления";

// The stage shows the failure in red, in place of the last download's text.
void show_failure_stage(Window* window, SelfUpdater* updater) {
  // The updater may be null here, because a missing updater is itself one of the failures reported
  // this way.
  update_status(window, UPDATE_FAILED);
  if (updater) updater->_update_gui_status(UPDATE_FAILED, "red");
}

// UpdateThread: saves the settings on the Tk thread, then updates.
void run_update(Window* window, std::function<bool(std::function<void()>)> post, std::string parent,
                std::shared_ptr<SelfUpdater> updater, std::optional<UpdateSourceInfo> source,
                UpdateDialogSettings settings) {
  // Standard exceptions from the steps below become a log line, a red stage and a box instead of
  // leaving the thread function.
  try {
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.start_delay_seconds));
    if (!updater) throw std::runtime_error("нет объекта обновления");
    // Must precede download_and_apply, which takes no source argument. Without a record the
    // updater keeps the parameters it already has.
    if (source) updater->_restore_source_params(&*source);

    struct SaveStep {
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
      std::optional<std::string> failure;
    };
    // Shared because the worker can give up waiting before the posted step runs; the step then
    // still writes to live memory instead of a finished stack frame.
    auto step = std::make_shared<SaveStep>();
    const bool posted = post([window, step] {
      std::optional<std::string> failure;
      try {
        const auto callbacks = window->settings_savers();
        for (const auto& save : callbacks) {
          // Caught for each saver, so one failure is logged and the remaining savers still run.
          // Only an error outside this inner block, such as in fetching the list, reaches
          // `failure`.
          try {
            if (save) save();
          } catch (const std::exception& e) {
            gui_line(std::string("[WARNING] Ошибка сохранения настроек перед обновлением: ") + e.what(), "WARNING");
          }
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // Taken only after the saving is finished. The timed wait has to reacquire this mutex to
      // return, so holding it while saving would stretch the wait beyond its limit.
      std::lock_guard lock(step->mutex);
      step->failure = failure;
      step->done = true;
      step->done_cv.notify_all();
    });
    std::optional<std::string> failure;
    // If the step could not be posted, nobody would signal its completion, so the worker goes
    // straight on to the update.
    if (posted) {
      std::unique_lock lock(step->mutex);
      // The predicate covers spurious wake-ups and a save that finished before the wait began.
      // After a timeout no failure is recorded yet, and the update goes on.
      step->done_cv.wait_for(lock, std::chrono::duration<double>(settings.save_wait_seconds),
                             [&] { return step->done; });
      failure = step->failure;
    }
    // A failed save is only a warning and does not stop the update.
    if (failure)
      gui_line("[WARNING] Не удалось полностью сохранить настройки перед обновлением: " + *failure, "WARNING");

    gui_line("Начало обновления...");
    // A false result is a failure reported without an exception; its explanation comes from
    // failure_reason, with a general text when that is empty.
    if (updater->download_and_apply()) {
      gui_line("Обновление завершено успешно!");
    } else {
      gui_line(UPDATE_FAILED, "ERROR");
      show_failure_stage(window, updater.get());
      // The one box says why, as the log line that ended the update did.
      const std::string why = updater->failure_reason();
      post_box(post, parent, "error", "Ошибка",
               why.empty() ? std::string("Не удалось обновиться. Проверьте лог.") : "Не удалось обновиться:\n" + why);
    }
  } catch (const std::exception& e) {
    gui_line(std::string("Ошибка обновления: ") + e.what(), "ERROR");
    show_failure_stage(window, updater.get());
    post_box(post, parent, "error", "Ошибка", std::string("Ошибка обновления:\n") + e.what());
  }
}

}  // namespace

// Returns soon after the answer, without waiting for the update; its outcome reaches the user
// through the log, the stage and message boxes. An empty new_version leaves out both the offered
// version and the source's build line.
void show_update_dialog_func(Window& window, const std::string& parent, std::shared_ptr<SelfUpdater> updater,
                             const std::string& new_version, const std::optional<UpdateSourceInfo>& source,
                             const UpdateDialogSettings& settings) {
  const std::string version = settings.version.value_or(APP_VERSION);
  const std::string build_time = settings.build_time.value_or(APP_BUILD_TIME);
  std::vector<std::string> lines;
  if (source) lines.push_back(source->name);
  if (!new_version.empty()) {
    lines.push_back("Доступна версия: " + new_version);
    if (source && source->build_time && !source->build_time->empty())
      lines.push_back("Сборка источника: " + *source->build_time);
  }
  lines.push_back("Текущая версия: " + with_build_time(version, build_time));
  if (source && source->file_size) {
    std::string size = "Размер файла: " + format_size(static_cast<long long>(*source->file_size), "en");
    // The difference is taken against the local size stored in the record, not against the running
    // executable as in the source choice. Equal sizes show none.
    if (source->local_size) {
      const long long diff = static_cast<long long>(*source->file_size) - static_cast<long long>(*source->local_size);
      if (diff != 0) size += " (" + format_size_diff(diff, 4, "en") + ")";
    }
    lines.push_back(size);
  }
  lines.push_back("");
  lines.push_back("Хотите обновиться сейчас?");

  const std::string over = parent.empty() ? std::string(".") : parent;
  const std::string top = child_of(over, "update_available");
  // Stays false unless "Да" is pressed, so the other ways of closing need no code of their own.
  auto confirmed = std::make_shared<bool>(false);
  Callbacks callbacks;
  const std::string on_yes = callbacks.add([confirmed, top] {
    *confirmed = true;
    close_dialog(top);
  });
  const std::string on_no = callbacks.add([top] { close_dialog(top); });
  try {
    tk_checked(toplevel_words(top));
    tk_checked({"wm", "withdraw", top});
    tk_checked({"wm", "title", top, "Обновление доступно"});
    tk_checked({"wm", "resizable", top, "0", "0"});
    if (widget_exists(over)) tk_checked({"wm", "transient", top, over});
    tk_checked({"label", top + ".message", "-text", join(lines, "\n"), "-justify", "center", "-font", "Arial 12 bold",
        "-padx", "14", "-pady", "12"});
    tk_checked({"pack", top + ".message", "-fill", "both", "-expand", "1"});
    tk_checked({"frame", top + ".buttons"});
    tk_checked({"pack", top + ".buttons", "-pady", "8"});
    tk_checked({"button", top + ".buttons.yes", "-text", "Да", "-width", "10", "-command", on_yes});
    tk_checked({"button", top + ".buttons.no", "-text", "Нет", "-width", "10", "-command", on_no});
    tk_checked({"pack", top + ".buttons.yes", "-side", "left", "-padx", "6"});
    tk_checked({"pack", top + ".buttons.no", "-side", "left", "-padx", "6"});
    tk_checked({"bind", top, "<Escape>", on_no});
    tk_checked({"wm", "protocol", top, "WM_DELETE_WINDOW", on_no});

    // The requested sizes read below are only right once Tk has laid out the packed widgets.
    tk_checked({"update", "idletasks"});
    auto number = [&](const std::vector<std::string>& words) { return std::stoi(tk_checked(words)); };
    const int sw = number({"winfo", "screenwidth", top}), sh = number({"winfo", "screenheight", top});
    // Raised to a minimum, then limited by the screen. On a 1920x1080 screen a request of 380x1100
    // becomes 460 wide and min(1100, 1000) = 1000 high. The second floor keeps the limit usable on
    // tiny screens: at 400 pixels it is 420, not 360.
    const int width = std::min(std::max(460, number({"winfo", "reqwidth", top})), std::max(420, sw - 40));
    const int height = std::min(std::max(220, number({"winfo", "reqheight", top})), std::max(220, sh - 80));
    // Centred, giving 730 and 40 in that example. A window larger than the screen would get a
    // negative offset, so it starts at 0 and keeps its top left corner visible.
    const int x = std::max(0, (sw - width) / 2), y = std::max(0, (sh - height) / 2);
    tk_checked({"wm", "geometry", top,
        std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y)});
    tk_checked({"wm", "deiconify", top});
    tcl_call({"raise", top});
    tcl_call({"focus", "-force", top});
    tcl_call({"focus", top + ".buttons.yes"});
  } catch (...) {
    tcl_call({"destroy", top});
    throw;
  }
  wait_modal(top);
  if (!*confirmed) return;

  // An update ends the program: not while apt, dpkg or an install runs.
  if (const ProcessState state = get_process_state(); state != ProcessState::idle) {
    // The state is read after the answer, not before the dialog opens, because an operation may
    // have started while it was waiting.
    tcl_call({"tk_messageBox", "-parent", over, "-icon", "warning", "-type", "ok", "-title", "Предупреждение",
              "-message",
              "Обновление невозможно: выполняется " + running_operation_name(state) + ". Повторите после завершения."});
    return;
  }
  prepare_gui_task_log(&window, "Обновление приложения", std::string("UPDATER"));
  auto post = window.detached_poster();
  // Posted, so the worker below starts without waiting for the box to be dismissed.
  post_box(post, over, "info", "Обновление",
           "Начинается обновление приложения. Окно закроется автоматически после завершения.");
  // The window travels as a bare pointer and must outlive the thread. The updater is kept alive by
  // its shared pointer, and the source and settings are copies, so the caller may drop its own.
  start_daemon_thread("UpdateThread", [window = &window, post, over, updater, source, settings] {
    run_update(window, post, over, updater, source, settings);
  });
}

}  // namespace qvt
