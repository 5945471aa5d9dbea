// The clock the log stamps its lines with. Tests that need lines of one
// millisecond put a fixed clock in; everyone else gets the system clock.
#pragma once

#include "core/log/log_line.h"

namespace qvt {

using LogClockFunction = LogLine::Clock::time_point (*)();

// Now, by the clock in force.
LogLine::Clock::time_point log_clock_now();
// Replaces the clock for the whole process; nullptr restores the system clock.
void set_log_clock(LogClockFunction clock);

}  // namespace qvt
