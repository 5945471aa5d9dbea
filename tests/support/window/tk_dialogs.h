// Finding and answering the program's dialogs in a Tk test child: a
// toplevel by a fragment of its path, acted on from Tk timers once it is
// mapped (while the code under test waits in it), and the toolkit's message
// boxes, recorded and answered as they come.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/tk/tk_bridge.h"
#include "support/window/tk_child.h"

namespace qvt::test {

// The mapped toplevel whose path holds `fragment`; empty while there is none.
inline std::string mapped_toplevel(const std::string& fragment) {
  std::vector<std::string> pending = {"."};
  while (!pending.empty()) {
    const std::string w = pending.back();
    pending.pop_back();
    if (w.find(fragment) != std::string::npos && tk_value({"winfo", "toplevel", w}) == w &&
        tk_value({"winfo", "ismapped", w}) == "1")
      return w;
    TclResult children = tcl_call({"winfo", "children", w});
    if (!children.ok) continue;
    std::string word;
    for (char c : children.value + " ") {
      if (c == ' ') {
        if (!word.empty()) pending.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  return "";
}

// Runs `act` with the toplevel once one whose path holds `fragment` is mapped.
// (The pollers keep themselves alive; a test child ends soon after.)
inline void when_open(const std::string& fragment, std::function<void(const std::string&)> act) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [fragment, act = std::move(act), poll] {
    const std::string top = mapped_toplevel(fragment);
    if (top.empty()) {
      ui_after(20, [poll] { (*poll)(); });
      return;
    }
    act(top);
  };
  ui_after(20, [poll] { (*poll)(); });
}

// Runs `act` once `ready` answers true, asked from Tk timers (so also while
// a modal dialog waits).
inline void when(std::function<bool()> ready, std::function<void()> act) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [ready = std::move(ready), act = std::move(act), poll] {
    if (ready())
      act();
    else
      ui_after(20, [poll] { (*poll)(); });
  };
  ui_after(20, [poll] { (*poll)(); });
}

// A readiness check for when(): true once `widget` has the keyboard focus,
// which it is asked to take meanwhile (the window system grants it later).
inline std::function<bool()> focus_on(const std::string& widget) {
  return [widget] {
    if (tk_value({"focus"}) == widget) return true;
    tcl_call({"focus", "-force", widget});
    return false;
  };
}

// Sends a key to `widget` as the keyboard would (focus first).
inline void press(const std::string& widget, const std::string& keysym) {
  tcl_call({"focus", "-force", widget});
  tcl_call({"event", "generate", widget, "<KeyPress>", "-keysym", keysym});
  tcl_call({"event", "generate", widget, "<KeyRelease>", "-keysym", keysym});
}

// A left click on a button, the pointer entering first as a real one would.
inline void click(const std::string& widget) {
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
    tcl_call({"event", "generate", widget, event, "-x", "4", "-y", "4"});
}

// Types `text` (letters and digits) into `widget`.
inline void type_text(const std::string& widget, const std::string& text) {
  for (char c : text) press(widget, std::string(1, c));
}

struct BoxSeen {
  std::string window, title, text;
};

// Records every message box that opens and presses its "ok" button, until
// `stop` says so. The boxes' texts land in `seen`.
inline void answer_boxes(std::shared_ptr<std::vector<BoxSeen>> seen, std::shared_ptr<bool> stop) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [seen, stop, poll] {
    if (*stop) return;
    const std::string box = mapped_toplevel("__tk__messagebox");
    if (!box.empty()) {
      seen->push_back({box, tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"})});
      tcl_call({box + ".ok", "invoke"});
    }
    ui_after(20, [poll] { (*poll)(); });
  };
  ui_after(20, [poll] { (*poll)(); });
}

// Answers message boxes in order with the named buttons ("yes", "no", "ok")
// and keeps their titles and texts.
inline std::shared_ptr<std::vector<BoxSeen>> answer_boxes_in_order(std::vector<std::string> answers) {
  auto seen = std::make_shared<std::vector<BoxSeen>>();
  auto queue = std::make_shared<std::vector<std::string>>(std::move(answers));
  when(
      [seen, queue] {
        const std::string box = mapped_toplevel("__tk__messagebox");
        if (box.empty() || queue->empty()) return queue->empty();
        seen->push_back({box, tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"})});
        tcl_call({box + "." + queue->front(), "invoke"});
        queue->erase(queue->begin());
        return queue->empty();
      },
      [] {});
  return seen;
}

}  // namespace qvt::test
