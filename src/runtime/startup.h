// The start-up sequence that runs before any work: variant check, relocation,
// canonical name, single instance, elevation, logging, toolkit, SMB tools probe
// and the first-run snapshot of the APT lists.
#pragma once

namespace qvt {

// Runs every start-up step in order; true when the program may go on. Steps
// that must end or replace the process do so themselves.
bool initialize_application();

// Logs the running ui variant, its canonical name and the executable's path.
void log_variant_to_log();

}  // namespace qvt
