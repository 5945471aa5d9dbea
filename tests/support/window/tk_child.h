// Tk in a test: Tk keeps per-process state that must not outlive its display,
// so each window test runs in a forked child that becomes the Tk thread. Its
// checks go through ChildChecks and fail the child's exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"

namespace qvt::test {

// Forks; in the child starts Tcl (and Tk unless `with_tk` is false), runs
// `body` and exits with its failures. Call it after QVT_XVFB_OR_SKIP.
SubprocessResult run_tk_child(const std::function<void(ChildChecks&)>& body, bool with_tk = true);

// Handles Tk events until `done` (a limit only a hung test reaches).
bool pump_until(const std::function<bool()>& done);
// Lets everything posted to the Tk thread before this call run.
void drain_posted();

// The value of a Tcl command, or "<error: ...>".
std::string tk_value(const std::vector<std::string>& words);
// A widget's text and its foreground colour.
inline std::string text_of(const std::string& widget) { return tk_value({widget, "cget", "-text"}); }
inline std::string colour_of(const std::string& widget) { return tk_value({widget, "cget", "-foreground"}); }

}  // namespace qvt::test
