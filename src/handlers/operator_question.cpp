/*
 * Finds who can put a question to the operator: each call looks the window up anew, and an atomic
 * pointer, set by registration and not owned here, serves as the fallback.
 */
#include "handlers/operator_question.h"

#include <atomic>

#include "core/base/slots.h"

namespace qvt {
namespace {
std::atomic<OperatorQuestions*> g_console_questions{nullptr};
}  // namespace

OperatorQuestions* window_questions() { return dynamic_cast<OperatorQuestions*>(get_gui_instance()); }

OperatorQuestions* console_questions() { return g_console_questions.load(); }

void set_console_questions(OperatorQuestions* questions) { g_console_questions.store(questions); }

OperatorQuestions* operator_questions() {
  if (auto* window = window_questions()) return window;
  return console_questions();
}

}  // namespace qvt
