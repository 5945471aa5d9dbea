// A stop of the whole program asked by the operator (Ctrl+C in console mode).
// Unlike the cancel flag of one operation it is never cleared: while it is
// set, the cancel flag stays set too, also when a new operation starts and
// clears it, so a stop that arrives just as an operation begins still ends it.
#pragma once

namespace qvt {

// Sets the stop, then the cancel flag. Only lock-free atomic stores: safe in a
// signal handler.
void request_program_stop() noexcept;
bool program_stop_requested() noexcept;
// How many stops were asked for so far (a second Ctrl+C counts again).
unsigned program_stop_count() noexcept;
// For tests: the program's state before any stop.
void reset_program_stop_for_tests() noexcept;

}  // namespace qvt
