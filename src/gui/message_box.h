// The toolkit's message box (tk_messageBox) as the handlers' operator
// questions: on the Tk thread it is shown at once (Tk initialised first, so
// console mode needs a display only when a question comes); from another
// thread it is posted there and waited for at most 180 s.
#pragma once

#include <string>

#include "handlers/operator_question.h"

namespace qvt {

// Shows a yes / no / cancel box; throws std::runtime_error when it cannot.
QuestionAnswer ask_yes_no_cancel_box(const std::string& title, const std::string& text);

class TkQuestions : public OperatorQuestions {
 public:
  QuestionAnswer ask_yes_no_cancel(const std::string& title, const std::string& text) override {
    return ask_yes_no_cancel_box(title, text);
  }
};

// The console's questions: a TkQuestions of the process.
OperatorQuestions& console_message_boxes();

}  // namespace qvt
