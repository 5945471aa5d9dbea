// Ctrl+C in console mode. The handler only records a stop of the program
// (program_stop.h): the cancel flag then ends the running child's whole
// process group through the process runner, and the console pipeline takes
// its Ctrl+C path at the next step boundary.
#pragma once

#include <signal.h>

namespace qvt {

// Catches SIGINT while it lives; the previous disposition comes back after.
class ConsoleInterruptScope {
 public:
  ConsoleInterruptScope();
  ~ConsoleInterruptScope();
  ConsoleInterruptScope(const ConsoleInterruptScope&) = delete;
  ConsoleInterruptScope& operator=(const ConsoleInterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace qvt
