// Task markers: one line "[TASK][<MARKER>] <message>" in the log and in the
// small GUI log (when there is a window), so long tasks show where they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt {

// Markers in use: START, STAGE, HEARTBEAT, DONE, CANCEL, ERROR. The marker is
// upper-cased (empty gives STAGE) and the message trimmed; `level` (INFO,
// WARNING, ERROR, DEBUG) is the line's level, INFO when unset. Never throws.
void print_task_marker(std::string_view marker, std::string_view message,
                       const std::optional<std::string>& level = std::nullopt);

// An ERROR marker at the ERROR level.
void print_error_marker(std::string_view message);

// The line print_task_marker writes, without its level.
std::string task_marker_line(std::string_view marker, std::string_view message);

}  // namespace qvt
