/*
 * Builds the text of log lines and keeps the process-wide clock pointer, the one piece of shared
 * state here. A time point passes through timestamp into format, which puts it before the message;
 * with_level tags a message on its own. A replaced clock affects only times obtained from
 * log_clock_now.
 */
#include "core/log/log_line.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "core/log/log_clock.h"

namespace qvt {

namespace {
std::atomic<LogClockFunction> LOG_CLOCK{nullptr};
}  // namespace

LogLine::Clock::time_point log_clock_now() {
  // Loaded once, so a concurrent reset to nullptr cannot fall between the test and the call.
  const LogClockFunction clock = LOG_CLOCK.load(std::memory_order_acquire);
  return clock ? clock() : LogLine::Clock::now();
}

void set_log_clock(LogClockFunction clock) { LOG_CLOCK.store(clock, std::memory_order_release); }

std::string LogLine::timestamp(Clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // One millisecond before the epoch gives -1 s here and leaves 999 ms below.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // floor, not truncation toward zero, so times before 1970 still cut downwards
  const int ms = static_cast<int>(std::chrono::floor<std::chrono::milliseconds>(since_epoch - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string LogLine::format(std::string_view message, Clock::time_point when) {
  std::string line;
  // 26 is '[', 23 characters of time and "] ".
  line.reserve(message.size() + 26);
  line += '[';
  line += timestamp(when);
  line += "] ";
  line += message;
  return line;
}

std::string LogLine::with_level(std::string_view level, std::string_view message) {
  std::string text;
  text.reserve(level.size() + message.size() + 3);
  text += '[';
  text += level;
  text += "] ";
  text += message;
  return text;
}

}  // namespace qvt
