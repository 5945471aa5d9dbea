/*
 * Reads binding arguments by position into an event; a short list or a text that does not begin
 * with an integer leaves that field 0.
 */
#include "gui/tk/tk_event.h"

#include <charconv>

namespace qvt {

TkEvent tk_event_from_args(const std::vector<std::string>& args) {
  auto number = [&](std::size_t i) {
    int value = 0;
    if (i < args.size()) std::from_chars(args[i].data(), args[i].data() + args[i].size(), value);
    return value;
  };
  TkEvent event;
  if (!args.empty()) event.widget = args[0];
  event.x = number(1);
  event.y = number(2);
  event.x_root = number(3);
  event.y_root = number(4);
  return event;
}

}  // namespace qvt
