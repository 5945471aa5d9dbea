// The console run mode (`--console`): the console pipeline over the program's
// own objects (the repository check, a system updater on the process-wide
// runner, the status manager, the nine handlers and a component installer),
// with Ctrl+C and a closed terminal caught for the whole pass.
#pragma once

#include "runtime/console/console_pipeline.h"

namespace qvt {

// The steps as the program performs them.
ConsoleSteps make_console_steps();

// Runs the pass. True when the update and the installation both succeeded;
// where the pass must end the process (Ctrl+C, a failed resource check, an
// unexpected error) it does so here with code 1, after the closing steps.
bool run_console_mode();

}  // namespace qvt
