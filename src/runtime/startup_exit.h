// Ending the process during start-up and in main: the log files get every line
// written so far, then the process ends with the given code.
#pragma once

namespace qvt {

[[noreturn]] void startup_exit(int code);

}  // namespace qvt
