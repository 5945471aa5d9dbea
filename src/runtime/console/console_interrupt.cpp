#include "runtime/console/console_interrupt.h"

#include "core/base/program_stop.h"

namespace qvt {
namespace {

void on_console_interrupt(int) { request_program_stop(); }

}  // namespace

ConsoleInterruptScope::ConsoleInterruptScope() {
  struct sigaction action {};
  action.sa_handler = on_console_interrupt;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep the waits of the running step intact; the step ends
  // through the cancel flag instead.
  action.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
}

ConsoleInterruptScope::~ConsoleInterruptScope() {
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace qvt
