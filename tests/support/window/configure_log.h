// Records what a widget shows after each of its `configure` calls, as they
// happen: its widget command is wrapped while the recorder lives. One busy
// turn of the event loop can configure a widget several times, so sampling
// between turns would miss values a test must see. Tk test child only.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "gui/tk/tk_bridge.h"

namespace qvt::test {

class ConfigureLog {
 public:
  // `read` is a Tcl expression over the real widget command `$w`, e.g.
  // "[$w cget -text]"; it is recorded after every configure that sets
  // something, or after every call for which `when`, a Tcl condition over
  // the call's `$args`, holds.
  static constexpr const char* SETS_OPTIONS = "[lindex $args 0] eq \"configure\" && [llength $args] > 1";
  ConfigureLog(std::string widget, const std::string& read, const std::string& when = SETS_OPTIONS)
      : widget_(std::move(widget)) {
    static std::atomic<int> next{1};
    var_ = "::qvt_configure_log_" + std::to_string(next.fetch_add(1));
    const std::string shown = widget_ + "__shown";
    tcl_call({"set", var_, ""});
    wrapped_ = !widget_.empty() && tcl_call({"winfo", "exists", widget_}).value == "1" &&
               tcl_call({"rename", widget_, shown}).ok &&
               tcl_call({"proc", widget_, "args",
                         "set r [uplevel 1 [list " + shown + " {*}$args]]\n"
                         "if {" + when + "} {\n"
                         "  set w " + shown + "\n"
                         "  lappend " + var_ + " \"" + read + "\"\n"
                         "}\n"
                         "return $r"})
                   .ok;
  }
  ~ConfigureLog() {
    if (wrapped_) {
      tcl_call({"rename", widget_, ""});
      tcl_call({"rename", widget_ + "__shown", widget_});
    }
    tcl_call({"unset", "-nocomplain", var_});
  }
  ConfigureLog(const ConfigureLog&) = delete;
  ConfigureLog& operator=(const ConfigureLog&) = delete;

  bool wrapped() const { return wrapped_; }
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    const TclResult recorded = tcl_call({"set", var_});
    const TclResult count = tcl_call({"llength", recorded.value});
    const int n = count.ok ? std::stoi(count.value) : 0;
    for (int i = 0; i < n; ++i) out.push_back(tcl_call({"lindex", recorded.value, std::to_string(i)}).value);
    return out;
  }

 private:
  std::string widget_, var_;
  bool wrapped_ = false;
};

}  // namespace qvt::test
