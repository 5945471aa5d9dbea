// The copy menu of a read-only log view: copy, select all and "find all",
// which hands the selection's first line to the terminal view's filter.
#include <exception>

#include "core/log/print.h"
#include "gui/application/application.h"
#include "gui/tabs/terminal/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/copy_paste.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Wraps an action as a Tcl command that ignores its arguments. Exceptions stop here, so a failed
// copy or select never travels into the code that dispatches Tcl callbacks.
std::string register_action(std::function<void()> fn) {
  return tcl_register_callback([fn = std::move(fn)](const std::vector<std::string>&) {
    try {
      fn();
    } catch (...) {
    }
  });
}

// The first `count` characters of UTF-8 text (continuation bytes ride along).
std::string first_chars(const std::string& text, std::size_t count) {
  // Counts only bytes that start a character and stops at the start of number count + 1. For
  // "Привет" and 2, the bytes at 0 and 2 are counted, the one at 4 breaks the loop, and substr(0,
  // 4) gives "Пр". Shorter text comes back whole.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, end);
}

// Select all, also in a disabled view: made editable for the moment, then restored.
void select_all_text(const std::string& view) {
  // If the state cannot be read, the view is treated as editable and its state is left alone.
  TclResult state = tcl_call({view, "cget", "-state"});
  const bool disabled = state.ok && state.value == "disabled";
  if (disabled) tcl_call({view, "configure", "-state", "normal"});
  select_all_in_widget(view);
  if (disabled) tcl_call({view, "configure", "-state", "disabled"});
}

void find_all(Application& app, const std::string& view) {
  try {
    // Without a selection the "sel" tag has no ranges, and asking for sel.first would be a Tcl
    // error, so this returns quietly first.
    TclResult ranges = tcl_call({view, "tag", "ranges", "sel"});
    if (!ranges.ok || ranges.value.empty()) return;
    const std::string selected = tk_checked({view, "get", "sel.first", "sel.last"});
    // With no line break, find gives npos and substr keeps the whole selection. A selection that
    // begins with a line break gives an empty first line.
    const std::string first_line = trim(selected.substr(0, selected.find('\n')));
    if (!app.terminal_tab || app.terminal_tab->terminal_search_var.empty()) return;
    // The filter is filled through its Tcl variable, not through the entry widget.
    tk_checked({"set", app.terminal_tab->terminal_search_var, first_line});
    universal_print("[SEARCH] Заполнено поле фильтра: " + first_chars(first_line, 50) + "...",
                    {"analysis", "INFO", false});
  } catch (const std::exception& e) {
    universal_print(std::string("[SEARCH] Ошибка извлечения значения: ") + e.what(), {"analysis", "ERROR", false});
  }
}

}  // namespace

void Application::_add_copy_menu(const std::string& text_view) {
  // An empty path means the view was not built, so there is nothing to attach the menu to.
  if (text_view.empty()) return;
  const std::string menu = text_view + ".qvt_copy_menu";
  const std::string copy = register_action([text_view] { copy_from_widget(text_view); });
  const std::string select = register_action([text_view] { select_all_text(text_view); });
  const std::string find = register_action([this, text_view] { find_all(*this, text_view); });
  // The actions capture the view's path by value, and find_all also needs the window, so that
  // command must not run after the window is gone.
  callbacks_.insert(callbacks_.end(), {copy, select, find});
  tcl_call({"menu", menu, "-tearoff", "0"});
  tcl_call({menu, "add", "command", "-label", "Копировать", "-command", copy});
  tcl_call({menu, "add", "command", "-label", "Выделить всё", "-command", select});
  tcl_call({menu, "add", "separator"});
  tcl_call({menu, "add", "command", "-label", "Найти все", "-command", find});
  // Expects the pointer's screen position as two arguments, which the binding below supplies
  // through %X and %Y; a call with fewer is ignored.
  const std::string popup = tcl_register_callback([menu](const std::vector<std::string>& args) {
    if (args.size() < 2) return;
    tcl_call({"tk_popup", menu, args[0], args[1]});
    // Releases the menu's grab once it is posted, so that it does not keep holding the window's
    // input.
    tcl_call({"grab", "release", menu});
  });
  callbacks_.push_back(popup);
  tcl_call({"bind", text_view, "<Button-3>", popup + " %X %Y"});
  // "break" keeps the view's own bindings for the keys from running.
  for (const char* key : {"<Control-c>", "<Control-C>"}) tcl_call({"bind", text_view, key, copy + "; break"});
  // Both letter cases are bound because Tk reports the upper-case keysym when Caps Lock is on.
  for (const char* key : {"<Control-a>", "<Control-A>"}) tcl_call({"bind", text_view, key, select + "; break"});
}

}  // namespace qvt
