// The few facts of a Tk mouse event that handlers read. Bindings pass them as
// "%W %x %y %X %Y"; tk_event_from_args reads them back (0 for a missing or
// unreadable number).
#pragma once

#include <string>
#include <vector>

namespace qvt {

struct TkEvent {
  std::string widget;
  int x = 0, y = 0;            // within the widget
  int x_root = 0, y_root = 0;  // on the screen
};

// The substitutions a binding script appends for tk_event_from_args.
inline constexpr const char* TK_EVENT_FIELDS = " %W %x %y %X %Y";

TkEvent tk_event_from_args(const std::vector<std::string>& args);

}  // namespace qvt
