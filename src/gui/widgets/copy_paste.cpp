/*
 * Copies, pastes, cuts and selects all in classic Entry and Text widgets through Tcl calls, and
 * offers these actions by menu and by key. Each action asks Tk for the widget's class at the time
 * it runs, so a destroyed or unsupported widget makes it do nothing. add_copy_paste_support binds
 * the events once; the menu is built at the first right click and reused. No selection state is
 * kept here, since Tk is asked anew.
 */
#include "gui/widgets/copy_paste.h"

#include <functional>
#include <vector>

#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

bool supported(const std::string& kind) { return kind == "Entry" || kind == "Text"; }

std::string value(const std::vector<std::string>& words) {
  TclResult r = tcl_call(words);
  return r.ok ? r.value : std::string();
}

void set_clipboard(const std::string& text) {
  // Empty text returns before the clear, so a copy from an empty field leaves the earlier
  // clipboard contents in place.
  if (text.empty()) return;
  tcl_call({"clipboard", "clear"});
  // The "--" ends the options, so text that begins with a dash is not read as one.
  tcl_call({"clipboard", "append", "--", text});
}

std::string selected_text(const std::string& widget, const std::string& kind) {
  if (kind == "Entry") {
    const std::string first = value({widget, "index", "sel.first"});
    const std::string last = value({widget, "index", "sel.last"});
    if (first.empty() || last.empty()) return {};
    // Entry indices count characters; Tcl cuts the text by characters too.
    return value({"string", "range", value({widget, "get"}), first, std::to_string(std::stoi(last) - 1)});
  }
  return value({widget, "get", "sel.first", "sel.last"});
}

void delete_selection(const std::string& widget) { tcl_call({widget, "delete", "sel.first", "sel.last"}); }

// For actions that need no event words. Exceptions stop here, because the caller is Tcl.
std::string callback(std::function<void()> fn) {
  return tcl_register_callback([fn = std::move(fn)](const std::vector<std::string>&) {
    try {
      fn();
    } catch (...) {
    }
  });
}

}  // namespace

std::string widget_class(const std::string& widget) {
  if (!widget_exists(widget)) return {};
  return value({"winfo", "class", widget});
}

bool widget_has_selection(const std::string& widget) {
  const std::string kind = widget_class(widget);
  if (kind == "Entry") return value({widget, "selection", "present"}) == "1";
  if (kind == "Text") return !value({widget, "tag", "ranges", "sel"}).empty();
  return false;
}

void copy_from_widget(const std::string& widget) {
  try {
    const std::string kind = widget_class(widget);
    if (!supported(kind)) return;
    std::string text;
    if (widget_has_selection(widget)) {
      text = selected_text(widget, kind);
    } else if (kind == "Entry") {
      text = value({widget, "get"});
    } else {
      // "end-1c" leaves out the newline that Tk keeps at the end of a text widget; the loop then
      // drops the remaining trailing breaks.
      text = value({widget, "get", "1.0", "end-1c"});
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    set_clipboard(text);
  } catch (...) {
  }
}

void paste_to_widget(const std::string& widget) {
  try {
    const std::string kind = widget_class(widget);
    if (!supported(kind)) return;
    // The clipboard is read before the selection is deleted, so a failed or empty read costs the
    // user no text.
    TclResult clip = tcl_call({"clipboard", "get"});
    if (!clip.ok || clip.value.empty()) return;
    if (widget_has_selection(widget)) delete_selection(widget);
    tcl_call({widget, "insert", "insert", clip.value});
  } catch (...) {
  }
}

void cut_from_widget(const std::string& widget) {
  try {
    const std::string kind = widget_class(widget);
    if (!supported(kind) || !widget_has_selection(widget)) return;
    // The copy has to come first: sel.first and sel.last no longer exist after the deletion.
    set_clipboard(selected_text(widget, kind));
    delete_selection(widget);
  } catch (...) {
  }
}

void select_all_in_widget(const std::string& widget) {
  try {
    const std::string kind = widget_class(widget);
    if (kind == "Entry") {
      tcl_call({widget, "selection", "range", "0", "end"});
    } else if (kind == "Text") {
      tcl_call({widget, "tag", "add", "sel", "1.0", "end"});
      tcl_call({widget, "mark", "set", "insert", "1.0"});
      tcl_call({widget, "see", "1.0"});
    }
  } catch (...) {
  }
}

std::string prepare_copy_paste_menu(const std::string& widget) {
  if (!supported(widget_class(widget))) return {};
  const std::string menu = (widget == "." ? std::string() : widget) + ".qvt_copy_paste_menu";
  if (!widget_exists(menu)) {
    if (!tcl_call({"menu", menu, "-tearoff", "0"}).ok) return {};
    tcl_call({menu, "add", "command", "-label", "Копировать", "-command", callback([widget] { copy_from_widget(widget); })});
    tcl_call({menu, "add", "command", "-label", "Вставить", "-command", callback([widget] { paste_to_widget(widget); })});
    tcl_call({menu, "add", "command", "-label", "Вырезать", "-command", callback([widget] { cut_from_widget(widget); })});
    tcl_call({menu, "add", "separator"});
    tcl_call({menu, "add", "command", "-label", "Выделить все", "-command",
              callback([widget] { select_all_in_widget(widget); })});
  }
  // Entries count from 0 without a tear-off, so 2 is "Вырезать". The state is set anew at each
  // call, because the menu outlives the selection it was built for.
  tcl_call({menu, "entryconfigure", "2", "-state", widget_has_selection(widget) ? "normal" : "disabled"});
  return menu;
}

void add_copy_paste_support(const std::string& widget) {
  try {
    if (!supported(widget_class(widget))) return;
    const std::string popup = tcl_register_callback([widget](const std::vector<std::string>& args) {
      const std::string menu = prepare_copy_paste_menu(widget);
      if (menu.empty() || args.size() < 2) return;
      tcl_call({"tk_popup", menu, args[0], args[1]});
      tcl_call({"grab", "release", menu});
    });
    tcl_call({"bind", widget, "<Button-3>", popup + " %X %Y"});
    struct Key {
      const char* letter;
      void (*action)(const std::string&);
    };
    const Key keys[] = {{"c", copy_from_widget}, {"v", paste_to_widget}, {"x", cut_from_widget},
                        {"a", select_all_in_widget}};
    for (const auto& key : keys) {
      const std::string name = callback([widget, action = key.action] { action(widget); });
      // "break" keeps the widget's own binding for the key from running.
      tcl_call({"bind", widget, std::string("<Control-") + key.letter + ">", name + "; break"});
      // Tk tells "c" from "C" in a binding, and Caps Lock or Shift sends the upper-case one.
      // Subtracting 32 turns 'c' (99) into 'C' (67).
      tcl_call({"bind", widget, std::string("<Control-") + static_cast<char>(key.letter[0] - 32) + ">",
                name + "; break"});
    }
  } catch (...) {
  }
}

}  // namespace qvt
