// The two Tk calls every window module shares (Tk thread): one that throws on a
// Tcl error and one that asks whether a widget exists.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "gui/tk/tk_bridge.h"

namespace qvt {

// Runs one Tk command and returns its result; a failure throws with Tk's message.
inline std::string tk_checked(const std::vector<std::string>& words) {
  TclResult r = tcl_call(words);
  if (!r.ok) throw std::runtime_error(r.value);
  return r.value;
}

// True while `window` is a widget that exists; false for an empty path.
inline bool widget_exists(const std::string& window) {
  if (window.empty()) return false;
  TclResult r = tcl_call({"winfo", "exists", window});
  return r.ok && r.value == "1";
}

}  // namespace qvt
