/*
 * Removes and installs the packages selected in two Tk tables, refreshes apt's lists and shows a
 * package's description. A removal or install takes two worker runs: apt's simulation finds what
 * would go, then the Tk thread refuses critical packages and asks the user, and after a yes the
 * real command runs. Workers hand results back through a poster, so widgets are changed on the Tk
 * thread. Two marks keep operations apart: the process state covers real commands, `simulating`
 * covers the check before them. Both are tested at the click and again after the simulation, since
 * other work may have started meanwhile.
 */
#include "gui/tabs/packages/actions.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <thread>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/package_command.h"
#include "core/process/process_state.h"
#include "gui/gui_log.h"
#include "gui/tabs/packages/commands.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/size_manager.h"
#include "core/text/package_name.h"
#include "core/text/strings.h"
#include "gui/tk/window_class.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

constexpr std::size_t QUESTION_NAMES = 10;

// Compared as plain prefixes, which catches names that carry a version:
// "linux-image-6.1.0-13-amd64" matches "linux-image-", and "python3." covers any python3 minor
// version.
const char* const CRITICAL_PREFIXES[] = {"linux-image-", "linux-headers-", "linux-modules-", "systemd",  "libc6",
                                         "libgcc",       "libstdc++",      "python3.",       "python3-tk", "tk8.",
                                         "tcl8.",        "xserver-xorg",   "xorg-",          "gnome-shell", "kde-plasma"};

void gui_print(const std::string& message, const char* level = "INFO") {
  universal_print(message, {"analysis", level, true});
}

std::string joined(const std::vector<std::string>& names) { return join(names, ", "); }

// Tcl itself splits the list, so elements with spaces, braces or quotes come out whole. Text that
// is not a valid list gives an empty result.
std::vector<std::string> list_items(const std::string& list) {
  std::vector<std::string> out;
  TclResult n = tcl_call({"llength", list});
  if (!n.ok) return out;
  for (int i = 0; i < std::stoi(n.value); ++i) out.push_back(tcl_call({"lindex", list, std::to_string(i)}).value);
  return out;
}

// The cells of the selected rows of a table.
std::vector<std::vector<std::string>> selected_rows(const std::string& tree) {
  std::vector<std::vector<std::string>> rows;
  if (tree.empty()) return rows;
  for (const auto& item : list_items(tcl_call({tree, "selection"}).value))
    rows.push_back(list_items(tcl_call({tree, "item", item, "-values"}).value));
  return rows;
}

// The dots are added whatever the count: one name gives "vim...", five give the first three and
// the dots. The min() keeps the end iterator inside a shorter list.
std::string first_three(const std::vector<std::string>& names) {
  std::vector<std::string> head(names.begin(), names.begin() + std::min<std::size_t>(3, names.size()));
  return joined(head) + "...";
}

void set_action_label(const std::string& label, const std::string& text) {
  if (!label.empty()) tcl_call({label, "configure", "-text", text});
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `apt` tells every script that reads it that its interface may change; that
// is no part of why a run failed.
bool apt_cli_warning(const std::string& line) {
  return line.starts_with("WARNING: ") && line.find("does not have a stable CLI interface") != std::string::npos;
}

// apt's error output without its interface warning and blank lines.
std::string apt_error_output(const std::string& err) {
  std::vector<std::string> kept;
  for (const auto& line : text_lines(err))
    if (!trim(line).empty() && !apt_cli_warning(line)) kept.push_back(line);
  return join(kept, "\n");
}

// The line that says why apt failed: its first error ("E: ..."), else the
// last line it wrote.
std::string apt_error_line(const std::string& err) {
  // Works on the filtered text, so the fallback to the last line cannot pick a blank line or apt's
  // interface warning.
  const std::vector<std::string> lines = text_lines(apt_error_output(err));
  for (const auto& line : lines)
    if (line.starts_with("E: ")) return line;
  return lines.empty() ? std::string() : lines.back();
}

// `apt update` ends with 0 when sources could not be fetched: their progress
// lines say "Err:<n>" ("Ошб:<n>" in Russian) and the reasons follow as
// warnings. An error line means the same. The reasons, or nothing when every
// source was read.
std::string apt_update_failure(const ChildRun& run) {
  std::vector<std::string> failed;
  // The digit is looked up by byte offset: for "Err:5 ..." it is line[4], while "Ошб:" takes seven
  // bytes in UTF-8, so there it is line[7]. The size test keeps a line that ends at the mark from
  // being indexed past its text.
  for (const auto& line : text_lines(run.out))
    for (const std::string mark : {"Err:", "Ошб:"})
      if (line.starts_with(mark) && line.size() > mark.size() &&
          std::isdigit(static_cast<unsigned char>(line[mark.size()])))
        failed.push_back(line);
  bool error_line = false;
  for (const auto& line : text_lines(run.err)) error_line = error_line || line.starts_with("E: ");
  if (failed.empty() && !error_line) return {};
  const std::string reasons = apt_error_output(run.err);
  // When stderr holds nothing beyond the interface warning, the failed progress lines serve as the
  // reasons, so a detected failure does not come back as the empty string that means success.
  return reasons.empty() ? join(failed, "\n") : reasons;
}

// Names apt would read as options or patterns are shown but never passed.
bool names_passable(const std::vector<std::string>& names) {
  // One refused name stops the whole command. They are collected first so that a single message
  // lists them together.
  std::vector<std::string> refused;
  for (const auto& name : names)
    if (!is_valid_package_name(name)) refused.push_back(name);
  if (refused.empty()) return true;
  gui_print("Недопустимое имя пакета, команда не выполнена: " + joined(refused), "WARNING");
  return false;
}

std::vector<std::string> apt_command(std::vector<std::string> head, const std::vector<std::string>& names) {
  const auto& options = keep_config_options();
  head.insert(head.end(), options.begin(), options.end());
  // Everything after "--" is an operand for apt, so options must be inserted before it and names
  // after it: apt-get purge -y, the config options, --, then the packages.
  head.push_back("--");
  head.insert(head.end(), names.begin(), names.end());
  return head;
}

bool refuse_while_busy(PackagesTab& page, const std::string& message) {
  // A simulation leaves the process state idle, so `simulating` has to be tested as well;
  // otherwise a second check could start beside the first.
  if (get_process_state() == ProcessState::idle && !package_lists_of(page).simulating) return false;
  log_warning(message);
  package_lists_of(page).dialogs.message(page.window, "warning", "Процесс выполняется", message);
  return true;
}

void start_action_worker(std::function<void()> work) {
  // The thread is detached and nobody can join it or collect its error. An exception that left the
  // thread function would end the program, so it is logged here instead.
  std::thread([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      universal_print(std::string("[ERROR] ") + e.what(), {"analysis", "ERROR", false});
    } catch (...) {
      universal_print("[ERROR] неизвестная ошибка", {"analysis", "ERROR", false});
    }
  }).detach();
}

// Where a removal or install shows itself: the sub-tab's statistics line and
// the button that started it.
struct ActionPlace {
  std::string label, button;
};

// What a removal or install would take away, found by apt's simulation on a
// worker; `then` gets it on the Tk thread (nothing when the run failed, after
// its message with `failure` / `timeout`, which the statistics line then
// shows). The check takes seconds: meanwhile the line says so and the button
// is disabled; when it ends the button is back (unless an operation runs) and
// so is the line's earlier text, unless something else has rewritten it.
void simulate(PackagesTab& page, const ActionPlace& place, const std::vector<std::string>& names,
              std::vector<std::string> argv, const std::string& failure, const std::string& timeout,
              std::function<void(std::vector<std::string>)> then) {
  PackageListsTab& tab = package_lists_of(page);
  // Set on the Tk thread before the worker exists, so a click handled right after this one already
  // finds the page busy.
  tab.simulating = true;
  const std::string checking = "Проверка зависимостей: " + first_three(names);
  // Kept so the line can be put back after a good check; it is also what `shown` starts with in
  // the worker.
  const std::string before = place.label.empty() ? std::string() : tcl_call({place.label, "cget", "-text"}).value;
  set_action_label(place.label, checking);
  if (widget_exists(place.button)) set_button_state_with_color(place.button, "disabled");
  auto post = page.window.detached_poster();
  // Settings are read here, on the Tk thread; the worker gets its own copy of the limit and uses
  // `page` just inside the code it posts.
  const auto limit = tab.settings.simulate;
  start_action_worker([&page, post, limit, place, checking, before, argv = std::move(argv), failure, timeout,
                       then = std::move(then)] {
    const ChildRun run = run_package_command(argv, limit, noninteractive_apt_env());
    // Two kinds of "nothing" are kept apart: no value means the check failed and `then` is not
    // called, while an empty list means apt would remove no package and the action goes on.
    std::optional<std::vector<std::string>> removed;
    std::string shown = before;
    if (run.end == ChildRun::End::timed_out) {
      gui_print(timeout, "ERROR");
      shown = timeout;
    } else if (!run.exited()) {
      gui_print(failure + run.error, "ERROR");
      shown = "Ошибка: " + run.error;
    } else if (run.exit_code != 0) {
      gui_print(failure + apt_error_output(run.err), "ERROR");
      // The log gets apt's whole error output, the statistics line just the one line that gives
      // the reason.
      shown = trim(failure + apt_error_line(run.err));
    } else {
      removed = simulated_removals(run.out);
    }
    post([&page, place, checking, shown, removed, then] {
      // Must come before `then`: the continuations call refuse_while_busy first, and with the mark
      // still set they would refuse their own action.
      package_lists_of(page).simulating = false;
      if (widget_exists(place.button) && get_process_state() == ProcessState::idle)
        set_button_state_with_color(place.button, "normal");
      // Writes only if the line still holds this check's text. A list refresh that has put new
      // statistics there in the meantime is not overwritten with the older `before`.
      if (!place.label.empty() && tcl_call({place.label, "cget", "-text"}).value == checking)
        set_action_label(place.label, shown);
      if (removed) then(*removed);
    });
  });
}

// Runs one apt command of an action on a worker; the state goes back to idle
// in every outcome.
struct ActionRun {
  std::vector<std::string> argv;
  std::chrono::milliseconds limit{0};
  // `failure` introduces apt's own output after a bad exit code or a failure found in the output;
  // `error` introduces the reason when the command did not run to an exit or something threw.
  // These go to the log, the shown_* texts to `show`.
  std::string success, failure, timeout, error;
  std::function<void()> on_success{};                    // Tk thread
  std::function<void(const std::string& text)> show{};  // Tk thread; the outcome's short text
  std::string shown_success{}, shown_failure{}, shown_timeout{};
  // The failure's short text goes on with apt's error line.
  bool shown_failure_reason = false;
  // An exit code 0 does not prove the run: `apt update` ends so when its
  // sources could not be fetched. The reasons, empty when the run did its work.
  std::function<std::string(const ChildRun&)> failure_in_output{};
};

void run_action(PackagesTab& page, ActionRun action) {
  auto post = page.window.detached_poster();
  // `action` moves into the worker and the repair settings are copied beside it, so the thread
  // needs no access to `page` for its own work.
  start_action_worker([post, action = std::move(action), stop_repair = package_lists_of(page).settings.stop_repair] {
    auto show = [&](const std::string& text) {
      // An empty text posts nothing. Removals and installs leave `shown_success` empty for that
      // reason: their line is left to the list refresh. The callback is copied into the post
      // because `action` may be gone when it runs.
      if (action.show && !text.empty()) post([show = action.show, text] { show(text); });
    };
    auto failed = [&](const std::string& reason, const std::string& line) {
      gui_print(action.failure + reason, "ERROR");
      show(action.shown_failure_reason ? trim(action.shown_failure + line) : action.shown_failure);
    };
    try {
      // A cancel can arrive between begin_action, which cleared the flag, and this point. The
      // command is then not started, and since this return skips the end of the function it resets
      // the state itself.
      if (get_cancel_operation()) {
        set_process_state(ProcessState::idle);
        return;
      }
      const ChildRun run = run_package_command(action.argv, action.limit, noninteractive_apt_env());
      if (run.end == ChildRun::End::timed_out) {
        gui_print(action.timeout, "ERROR");
        // The limit ended apt with its dpkg, perhaps in the middle of a package.
        const bool changes_packages = std::find(action.argv.begin(), action.argv.end(), "update") == action.argv.end();
        // `apt update` changes lists and not packages, so it needs no dpkg repair. For the other
        // commands the repair runs while the state is still busy, which holds back a new action
        // until it is over.
        if (changes_packages && _is_package_manager_command(action.argv)) leave_dpkg_consistent_after_stop(stop_repair);
        show(action.shown_timeout);
      } else if (!run.exited()) {
        gui_print(action.error + run.error, "ERROR");
        show("Ошибка: " + run.error);
      } else if (run.exit_code != 0) {
        failed(apt_error_output(run.err), apt_error_line(run.err));
      } else if (const std::string reason = action.failure_in_output ? action.failure_in_output(run) : "";
                 !reason.empty()) {
        // Reached with exit code 0: the command's own check found that the work was not done, and
        // it is reported like a bad exit code.
        failed(reason, apt_error_line(run.err));
      } else {
        gui_print(action.success);
        show(action.shown_success);
        if (action.on_success) post(action.on_success);
      }
    } catch (const std::exception& e) {
      gui_print(action.error + e.what(), "ERROR");
      show("Ошибка: " + std::string(e.what()));
    }
    // Comes after the messages and any repair. While the state is not idle, refuse_while_busy and
    // update_package_lists turn new actions away.
    set_process_state(ProcessState::idle);
  });
}

// Keeps the selected names in front and adds what the simulation found beyond them: {a, b} with
// {b, c} gives {a, b, c}.
std::vector<std::string> with_removed(std::vector<std::string> names, const std::vector<std::string>& removed) {
  for (const auto& name : removed)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

bool refuse_critical(PackagesTab& page, const std::vector<std::string>& names) {
  // Returns true when the action has to stop, after telling the user; callers leave at once on
  // true.
  const CriticalCheck check = _check_critical_packages(names);
  if (check.safe) return false;
  package_lists_of(page).dialogs.message(page.window, "error", "ЗАБЛОКИРОВАНО", check.warning);
  gui_print("Попытка удалить критические пакеты заблокирована: " + joined(check.blocked), "WARNING");
  return true;
}

// The common start of a confirmed action: the cancel flag cleared, the task
// banner, the start line, the state and the statistics line.
void begin_action(PackagesTab& page, const std::string& title, const std::string& start_line, ProcessState state,
                  const std::string& label, const std::string& label_text) {
  begin_user_operation();
  prepare_gui_task_log(&page.window, title, std::string("PACKAGES"));
  gui_print(start_line);
  // Set on the Tk thread before run_action starts its worker, so no second action can pass the
  // idle test in between. The worker sets it back.
  set_process_state(state);
  set_action_label(label, label_text);
}

// A removal or install that fails says so in the statistics line that
// announced it, with apt's error; a success redraws that line with the lists.
void show_outcome(ActionRun& run, const std::string& label, const std::string& failure, const std::string& timeout) {
  // The label's path is captured by value, because `run` is moved to a worker and outlives the
  // caller's strings.
  run.show = [label](const std::string& text) { set_action_label(label, text); };
  run.shown_failure = failure;
  run.shown_failure_reason = true;
  run.shown_timeout = timeout;
}

void start_removal(PackagesTab& page, const std::vector<std::string>& names, const std::vector<std::string>& removed) {
  PackageListsTab& tab = package_lists_of(page);
  begin_action(page, "Удаление выбранных пакетов", "Удаление пакетов: " + joined(names), ProcessState::uninstalling,
               tab.installed_stats_label, "Удаление пакетов: " + first_three(names));
  // The braces fill ActionRun by position: argv, limit, success, failure, timeout, error. Apt gets
  // the selected names alone and works out the dependents again; -y fits because the user has
  // already agreed to the list.
  ActionRun run{apt_command({"apt-get", "purge", "-y"}, names), tab.settings.purge,
                "Пакеты успешно удалены: " + joined(names), "Ошибка удаления пакетов: ",
                "Таймаут при удалении пакетов", "Ошибка при удалении пакетов: "};
  show_outcome(run, tab.installed_stats_label, "Ошибка удаления пакетов: ", "Таймаут при удалении пакетов");
  // `removed` holds the selected names and their dependents, so the other table marks the
  // dependents as not installed too.
  run.on_success = [&page, removed] {
    refresh_installed_packages(page);
    _update_available_packages_status(page, removed, PACKAGE_NOT_INSTALLED);
  };
  run_action(page, std::move(run));
}

void start_install(PackagesTab& page, const std::vector<std::string>& names, const std::vector<std::string>& removed) {
  PackageListsTab& tab = package_lists_of(page);
  begin_action(page, "Установка выбранных пакетов", "Установка пакетов: " + joined(names), ProcessState::installing,
               tab.available_stats_label, "Установка пакетов: " + first_three(names));
  ActionRun run{apt_command({"apt", "install", "-y"}, names), tab.settings.install,
                "Пакеты успешно установлены: " + joined(names), "Ошибка установки пакетов: ",
                "Таймаут при установке пакетов", "Ошибка при установке пакетов: "};
  show_outcome(run, tab.available_stats_label, "Ошибка установки пакетов: ", "Таймаут при установке пакетов");
  // Runs on the Tk thread after the command has succeeded. An install may also have pushed
  // packages out, so two sets change status: the requested names become installed, the removed
  // ones not installed.
  run.on_success = [&page, names, removed] {
    refresh_installed_packages(page);
    _update_available_packages_status(page, names, PACKAGE_INSTALLED);
    if (!removed.empty()) _update_available_packages_status(page, removed, PACKAGE_NOT_INSTALLED);
    _switch_to_installed_tab(page);
  };
  run_action(page, std::move(run));
}

bool ask_yes_no_box(Window& window, const PackageQuestion& q) {
  TclResult answer = tcl_call({"tk_messageBox", "-parent", window.main_window(), "-type", "yesno", "-icon", q.icon,
                               "-title", q.title, "-message", q.text});
  // A call that fails counts as "no", so a box that could not be shown never starts an action.
  return answer.ok && answer.value == "yes";
}

// A modal question with the packages in a scrollable list under its text.
bool ask_with_list(Window& window, const PackageQuestion& q) {
  const std::string w = PACKAGE_QUESTION_WINDOW;
  // The window has one fixed path, and Tk refuses to create a widget whose path is in use, so a
  // leftover from an earlier question goes first.
  if (widget_exists(w)) tcl_call({"destroy", w});
  // Shared because the button callbacks are registered with the window and may live longer than
  // this call. It starts as false, so any end other than "Да" means no.
  auto answer = std::make_shared<bool>(false);
  tk_checked(toplevel_words(w));
  // Hidden while it is built, so the user does not see a half-laid-out window; it is shown once
  // the geometry is worked out.
  tk_checked({"wm", "withdraw", w});
  tk_checked({"wm", "title", w, q.title});
  tk_checked({"wm", "transient", w, window.main_window()});
  const std::string body = w + ".body";
  tk_checked({"ttk::frame", body, "-padding", "10"});
  tk_checked({"pack", body, "-fill", "both", "-expand", "1"});
  // The message box's own icons, defined when its script is loaded.
  const std::string icon = "::tk::icons::" + q.icon;
  tcl_call({"auto_load", "::tk::MessageBox"});
  // If the icon does not exist, the label is left out and the text keeps column 1. Naming a
  // missing image would make the label's creation fail.
  if (tcl_call({"lsearch", "-exact", tcl_call({"image", "names"}).value, icon}).value != "-1") {
    tk_checked({"ttk::label", body + ".icon", "-image", icon});
    tk_checked({"grid", body + ".icon", "-row", "0", "-column", "0", "-sticky", "nw", "-padx", "0 10"});
  }
  tk_checked({"ttk::label", body + ".text", "-text", q.text, "-justify", "left"});
  tk_checked({"grid", body + ".text", "-row", "0", "-column", "1", "-sticky", "nw"});
  const std::string list = body + ".list";
  tk_checked({"ttk::frame", list});
  const std::string box = list + ".box";
  // The height follows the list between 3 and 10 rows: one package still gets 3, while 25 get 10
  // and the scrollbar.
  tk_checked({"listbox", box, "-height", std::to_string(std::clamp<std::size_t>(q.packages.size(), 3, 10)), "-width",
              "50", "-yscrollcommand", list + ".scroll set"});
  tk_checked({"ttk::scrollbar", list + ".scroll", "-orient", "vertical", "-command", box + " yview"});
  for (const auto& name : q.packages) tk_checked({box, "insert", "end", name});
  tk_checked({"pack", list + ".scroll", "-side", "right", "-fill", "y"});
  tk_checked({"pack", box, "-side", "left", "-fill", "both", "-expand", "1"});
  tk_checked({"grid", list, "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "nsew", "-pady", "10"});
  tk_checked({"grid", "rowconfigure", body, "1", "-weight", "1"});
  tk_checked({"grid", "columnconfigure", body, "1", "-weight", "1"});
  const std::string buttons = body + ".buttons";
  tk_checked({"ttk::frame", buttons});
  // Makes a callback for either answer. The answer is stored before the window is destroyed, since
  // the destruction is what lets the tkwait below return.
  auto choose = [w, answer](bool yes) {
    return [w, answer, yes](const std::vector<std::string>&) {
      *answer = yes;
      tcl_call({"destroy", w});
    };
  };
  tk_checked({"ttk::button", buttons + ".yes", "-text", "Да", "-command", window.add_callback(choose(true))});
  tk_checked({"ttk::button", buttons + ".no", "-text", "Нет", "-command", window.add_callback(choose(false))});
  tk_checked({"pack", buttons + ".yes", "-side", "left", "-padx", "5"});
  tk_checked({"pack", buttons + ".no", "-side", "left", "-padx", "5"});
  tk_checked({"grid", buttons, "-row", "2", "-column", "0", "-columnspan", "2"});
  // Closing the window by its frame takes the same path as "Нет".
  tk_checked({"wm", "protocol", w, "WM_DELETE_WINDOW", window.add_callback(choose(false))});
  tk_checked({"update", "idletasks"});
  tk_checked({"wm", "deiconify", w});
  // The keyboard focus starts on "Нет", so a stray press of the space bar declines instead of
  // confirming.
  tcl_call({"focus", buttons + ".no"});
  // Tk can grab only for a viewable window, so this comes after the deiconify.
  tcl_call({"grab", "set", w});
  // Waits in a nested event loop: posted functions and timers still run while the question is
  // open, and shared state may differ when this returns.
  tcl_call({"tkwait", "window", w});
  return *answer;
}

}  // namespace

const std::set<std::string>& _get_critical_packages() {
  // Built once on first use and returned by reference. These are base names; the check below also
  // blocks names related to them.
  static const std::set<std::string> names = {
      "apt", "apt-utils", "awk", "bash", "bzip2", "ca-certificates", "coreutils", "dbus", "dolphin", "dpkg",
      "e2fsprogs", "file-manager", "filesystem", "gnome-desktop", "gnome-session", "gnome-shell", "gnupg", "grep",
      "gzip", "ifupdown", "init", "init-system-helpers", "iproute2", "kde-plasma-desktop", "libapt-pkg", "libc6",
      "libgcc-s1", "libglib2.0-0", "libgtk-3-0", "libgtk-4-0", "libpython3", "libpython3-stdlib", "libstdc++6",
      "linux-base", "linux-firmware", "linux-headers-generic", "linux-image-generic", "mount", "nautilus",
      "nautilus-data", "net-tools", "netbase", "openssl", "pcmanfm", "procps", "python3", "python3-minimal",
      "python3-tk", "python3.11", "python3.12", "rsyslog", "sed", "systemd", "systemd-journald", "systemd-sysv",
      "systemd-timesyncd", "tar", "tcl", "tcl8.6", "thunar", "tk", "tk8.6", "udev", "util-linux", "x11-common",
      "x11-utils", "xfce4", "xfce4-session", "xorg", "xserver-xorg", "xserver-xorg-core", "xz-utils"};
  return names;
}

CriticalCheck _check_critical_packages(const std::vector<std::string>& package_names) {
  const auto& critical = _get_critical_packages();
  auto blocked_name = [&](const std::string& name) {
    if (critical.count(name)) return true;
    // The dash keeps matches to whole name parts. "python3-numpy" is blocked because it begins
    // with "python3-", and "linux" because "linux-base" begins with "linux-"; "sedutil" passes, as
    // "sed-" does not start it.
    for (const auto& c : critical)
      if (name.starts_with(c + "-") || c.starts_with(name + "-")) return true;
    for (const char* prefix : CRITICAL_PREFIXES)
      if (name.starts_with(prefix)) return true;
    return false;
  };
  CriticalCheck check;
  // A name selected twice is listed once, and the order of the input is kept for the message.
  for (const auto& name : package_names)
    if (blocked_name(name) && std::find(check.blocked.begin(), check.blocked.end(), name) == check.blocked.end())
      check.blocked.push_back(name);
  if (check.blocked.empty()) return check;
  check.safe = false;
  check.warning = "ВНИМАНИЕ! Попытка удалить критические системные пакеты!\n\nЗаблокированные пакеты:\n";
  for (const auto& name : check.blocked) check.warning += "  • " + name + "\n";
  check.warning += "\nЭти пакеты критически важны для работы системы и не могут быть удалены.";
  return check;
}

std::string question_name_lines(const std::vector<std::string>& names) {
  std::string text;
  // The line break goes in front of every name but the first, so the text has no trailing one.
  // Twelve names give ten lines and then "... и еще 2 пакетов".
  for (std::size_t i = 0; i < names.size() && i < QUESTION_NAMES; ++i) text += (i ? "\n" : "") + names[i];
  if (names.size() > QUESTION_NAMES)
    text += "\n... и еще " + std::to_string(names.size() - QUESTION_NAMES) + " пакетов";
  return text;
}

std::vector<std::string> simulated_removals(const std::string& apt_output) {
  std::vector<std::string> names;
  std::istringstream in(apt_output);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Remv ") && !line.starts_with("Purg ")) continue;
    // Both marks are five characters long with their space, so the rest starts at the name: "Remv
    // vim [2:9.0]" gives "vim", and the version after it is ignored.
    std::istringstream words(line.substr(5));
    std::string name;
    if (words >> name && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::string package_info_text(const std::string& package_name, const std::string& apt_output) {
  std::string text = "Информация о пакете: " + package_name + "\n\n" + std::string(65, '=') + "\n\n";
  std::istringstream in(apt_output);
  for (std::string line; std::getline(in, line);) {
    // Indented lines continue the field above them, so a long description shrinks to its first
    // line. The blank test has to stay first: it stops front() from being called on an empty
    // string.
    if (trim(line).empty() || line.front() == ' ' || line.front() == '\t') continue;
    text += line + "\n";
  }
  return text;
}

void remove_selected_packages(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  if (refuse_while_busy(page, "Невозможно удалить пакеты: выполняется другой процесс")) return;
  std::vector<std::string> names;
  for (const auto& row : selected_rows(tab.installed_packages_tree))
    if (!row.empty()) names.push_back(row[0]);
  if (names.empty()) {
    log_info("Выберите пакеты для удаления");
    return;
  }
  // Checked before the simulation, so a selection that would be refused anyway costs no apt run
  // and its names do not reach a command line.
  if (refuse_critical(page, names) || !names_passable(names)) return;
  simulate(page, {tab.installed_stats_label, page.packages_remove_selected_button}, names,
           apt_command({"apt-get", "-s", "purge"}, names),
           "Ошибка удаления пакетов: ", "Таймаут при удалении пакетов",
           [&page, names](const std::vector<std::string>& simulated) {
             // The critical check is repeated on this wider set: a harmless selection can still
             // take a critical package with it through its dependents.
             const std::vector<std::string> removed = with_removed(names, simulated);
             if (refuse_while_busy(page, "Невозможно удалить пакеты: выполняется другой процесс") ||
                 refuse_critical(page, removed))
               return;
             // The text spells out at most ten selected names, while `removed` goes along whole
             // for the dialog's list. It contains the selection, so it is not empty and the
             // default dialog shows the list form.
             PackageQuestion q{"Подтверждение удаления",
                               "Удалить следующие пакеты?\n\n" + question_name_lines(names) +
                                   "\n\nЭто действие нельзя отменить.",
                               "warning", removed};
             if (!package_lists_of(page).dialogs.ask(page.window, q)) return;
             start_removal(page, names, removed);
           });
}

void install_selected_packages(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  if (refuse_while_busy(page, "Невозможно установить пакеты: выполняется другой процесс")) return;
  const auto rows = selected_rows(tab.available_packages_tree);
  if (rows.empty()) {
    log_info("Выберите пакеты для установки");
    return;
  }
  std::vector<std::string> names;
  // Column 5 holds the status. The size test guards both cells, and rows already installed are
  // dropped without a message unless nothing else is left.
  for (const auto& row : rows)
    if (row.size() > 5 && row[5] == PACKAGE_NOT_INSTALLED) names.push_back(row[0]);
  if (names.empty()) {
    log_info("Выбранные пакеты уже установлены");
    return;
  }
  // Installing a critical package is allowed, so the names are tested for form alone. What the
  // install would remove is tested after the simulation.
  if (!names_passable(names)) return;
  simulate(page, {tab.available_stats_label, page.packages_install_selected_button}, names,
           apt_command({"apt-get", "-s", "install"}, names),
           "Ошибка установки пакетов: ", "Таймаут при установке пакетов",
           [&page, names](const std::vector<std::string>& removed) {
             if (refuse_while_busy(page, "Невозможно установить пакеты: выполняется другой процесс") ||
                 refuse_critical(page, removed))
               return;
             PackageQuestion q{"Подтверждение установки", "Установить следующие пакеты?\n\n" + question_name_lines(names),
                               "question", removed};
             // With nothing to remove, the packages stay empty and the default dialog is a plain
             // yes/no box; otherwise this line introduces the list.
             if (!removed.empty()) q.text += "\n\nБудут удалены пакеты:";
             if (!package_lists_of(page).dialogs.ask(page.window, q)) return;
             start_install(page, names, removed);
           });
}

void update_package_lists(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  // The same test as refuse_while_busy, but the refusal goes to the log without a dialog.
  if (get_process_state() != ProcessState::idle || tab.simulating) {
    gui_print("Невозможно обновить списки пакетов: выполняется другой процесс", "WARNING");
    return;
  }
  begin_action(page, "Обновление списков пакетов (apt update)", "Обновление списков пакетов (apt update)...",
               ProcessState::updating, tab.available_stats_label, "Обновление списков пакетов...");
  ActionRun run{{"apt", "update"}, tab.settings.update_lists, "Списки пакетов успешно обновлены",
                "Ошибка обновления списков пакетов: ", "Таймаут при обновлении списков пакетов",
                "Ошибка при обновлении списков пакетов: "};
  const std::string label = tab.available_stats_label;
  run.show = [label](const std::string& text) { set_action_label(label, text); };
  // Unlike a removal or install, this run has no `on_success` to redraw the line, so it brings its
  // own success text.
  run.shown_success = "Списки пакетов обновлены";
  run.shown_failure = "Ошибка обновления";
  run.shown_timeout = "Таймаут обновления";
  run.failure_in_output = apt_update_failure;
  run_action(page, std::move(run));
}

void show_package_info(PackagesTab& page) {
  PackageListsTab& tab = package_lists_of(page);
  std::string name;
  // The installed table comes first: with a selection in both tables its row wins. Of several
  // selected rows the first is taken.
  for (const std::string& tree : {tab.installed_packages_tree, tab.available_packages_tree}) {
    const auto rows = selected_rows(tree);
    if (!rows.empty() && !rows.front().empty()) {
      name = rows.front()[0];
      break;
    }
  }
  if (name.empty()) {
    log_info("Выберите пакет для просмотра информации");
    return;
  }
  if (!names_passable({name})) return;
  prepare_gui_task_log(&page.window, "Получение информации о пакете", std::string("PACKAGES"));
  gui_print("Получение информации о пакете: " + name);
  auto post = page.window.detached_poster();
  const auto limit = tab.settings.show_info;
  // The process state is neither tested nor set, so a description can be read while another
  // operation runs.
  start_action_worker([&page, post, limit, name] {
    const ChildRun run = run_package_command({"apt-cache", "show", "--", name}, limit, noninteractive_apt_env());
    if (run.end == ChildRun::End::timed_out || !run.exited()) {
      gui_print("Ошибка при получении информации о пакете: " +
                    (run.end == ChildRun::End::timed_out ? std::string("таймаут") : run.error),
                "ERROR");
      return;
    }
    if (run.exit_code != 0) {
      gui_print("Не удалось получить информацию о пакете " + name, "ERROR");
      return;
    }
    post([&page, name, text = package_info_text(name, run.out)] { _show_package_info_dialog(page, name, text); });
  });
}

void _show_package_info_dialog(PackagesTab& page, const std::string& package_name, const std::string& info_text) {
  static int serial = 0;
  // The counter gives each window its own path, so several descriptions can be open side by side.
  // It needs no lock as long as the calls stay on the Tk thread.
  const std::string w = ".package_info" + std::to_string(++serial);
  tk_checked(toplevel_words(w));
  tk_checked({"wm", "withdraw", w});
  tk_checked({"wm", "title", w, "Информация о пакете: " + package_name});
  if (SizeManager* sizes = page.window.sizes())
    sizes->setup_window(w, "dialog_package_info", std::nullopt, true, true, true, "full");
  const std::string body = w + ".body";
  tk_checked({"ttk::frame", body});
  tk_checked({"text", body + ".text", "-wrap", "word", "-yscrollcommand", body + ".scroll set"});
  tk_checked({"ttk::scrollbar", body + ".scroll", "-orient", "vertical", "-command", body + ".text yview"});
  tk_checked({body + ".text", "insert", "end", info_text});
  // Made read-only after the insert, because a disabled text widget ignores insertions.
  tk_checked({body + ".text", "configure", "-state", "disabled"});
  tk_checked({"pack", body + ".scroll", "-side", "right", "-fill", "y"});
  tk_checked({"pack", body + ".text", "-side", "left", "-fill", "both", "-expand", "1"});
  tk_checked({"ttk::button", w + ".close", "-text", "Закрыть", "-command", "destroy " + w});
  // Packed before the body on purpose: pack hands out space in order, so when the window gets
  // small the text shrinks and the button stays visible.
  tk_checked({"pack", w + ".close", "-side", "bottom", "-pady", "10"});
  tk_checked({"pack", body, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "10"});
  tk_checked({"update", "idletasks"});
  tk_checked({"wm", "deiconify", w});
}

PackageTabDialogs default_package_dialogs() {
  PackageTabDialogs d;
  d.ask = [](Window& window, const PackageQuestion& q) {
    // An empty package list selects the plain message box; any entry selects the window with the
    // scrollable list.
    return q.packages.empty() ? ask_yes_no_box(window, q) : ask_with_list(window, q);
  };
  d.message = [](Window& window, const std::string& icon, const std::string& title, const std::string& text) {
    tcl_call({"tk_messageBox", "-parent", window.main_window(), "-type", "ok", "-icon", icon, "-title", title,
              "-message", text});
  };
  return d;
}

}  // namespace qvt
