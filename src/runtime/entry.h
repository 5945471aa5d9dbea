// The shared entry point of the three executables.
#pragma once

namespace qvt {

// Runs the program; `variant_marker` is the variant compiled into the executable
// (null for a build without a marker). Returns the process exit code.
int program_main(int argc, char** argv, const char* variant_marker);

// Records the platform and runs one run mode (console pipeline or window).
void run_main();

}  // namespace qvt
