// The one line format of both log streams and both log files:
// "[YYYY-mm-dd HH:MM:SS.mmm] message", local time, milliseconds truncated.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qvt {

struct LogLine {
  using Clock = std::chrono::system_clock;

  // "2026-04-30 16:16:05.123": 23 characters, local time.
  static std::string timestamp(Clock::time_point when);
  // "[<timestamp>] <message>".
  static std::string format(std::string_view message, Clock::time_point when);
  static std::string format(std::string_view message) { return format(message, Clock::now()); }
  // "[<level>] <message>", the prefix the print channel adds.
  static std::string with_level(std::string_view level, std::string_view message);
  // The message already begins with "[<level>] ": many carry their tag in their own text.
  static bool has_level(std::string_view message, std::string_view level) {
    return message.size() > level.size() + 2 && message[0] == '[' && message.substr(1, level.size()) == level &&
           message[level.size() + 1] == ']' && message[level.size() + 2] == ' ';
  }
};

}  // namespace qvt
