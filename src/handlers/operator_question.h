// A yes / no / cancel question put to the operator by a handler (the long
// Wine initialisation). The window answers it on its Tk thread while the
// worker waits; console mode shows the message box on the calling thread.
// Both are implemented above (gui/message_box.h) and found here at the
// moment of the call.
#pragma once

#include <string>

namespace qvt {

enum class QuestionAnswer { yes, no, cancel };

class OperatorQuestions {
 public:
  virtual ~OperatorQuestions() = default;
  // Shows the question and waits for the answer. Throws std::exception when
  // it cannot be shown (no display, a failed call, the wait ran out).
  virtual QuestionAnswer ask_yes_no_cancel(const std::string& title, const std::string& text) = 0;
};

// The window's questions through the GUI instance slot; nullptr without a window.
OperatorQuestions* window_questions();

// The message box of console mode, registered once the widget toolkit is
// loaded; nullptr when there is no toolkit.
OperatorQuestions* console_questions();
void set_console_questions(OperatorQuestions* questions);

// The window's questions, else the console's; nullptr when neither exists.
OperatorQuestions* operator_questions();

}  // namespace qvt
