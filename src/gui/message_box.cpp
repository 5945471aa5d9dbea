/*
 * Shows a modal question through Tk and maps the button's name to an answer, moving the call to
 * the UI thread when needed.
 */
#include "gui/message_box.h"

#include <stdexcept>

#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

QuestionAnswer show_on_ui_thread(const std::string& title, const std::string& text) {
  std::string error;
  if (!tk_init(&error)) throw std::runtime_error(error.empty() ? "Tk недоступен" : error);
  const std::string answer =
      tk_checked({"tk_messageBox", "-type", "yesnocancel", "-icon", "question", "-title", title, "-message", text});
  if (answer == "yes") return QuestionAnswer::yes;
  if (answer == "no") return QuestionAnswer::no;
  // Whatever is neither yes nor no counts as cancel.
  return QuestionAnswer::cancel;
}

}  // namespace

QuestionAnswer ask_yes_no_cancel_box(const std::string& title, const std::string& text) {
  if (on_ui_thread()) return show_on_ui_thread(title, text);
  // The strings are captured by value, so the posted box does not depend on the caller's copies if
  // the wait ends first.
  return run_on_ui_thread([title, text] { return show_on_ui_thread(title, text); });
}

OperatorQuestions& console_message_boxes() {
  static TkQuestions questions;
  return questions;
}

}  // namespace qvt
