// The log replay: the lines of a saved log (normally an OS update's RAW log)
// fed one by one into the live RAW stream, so that everything following that
// stream (the apt output parser, the update table, the terminal view) acts as
// during a real update. A pass runs in its own daemon thread "ReplayThread";
// the window starts, pauses, resumes and stops it and sets its pace. The
// flags and counts are atomics: the window writes them while the pass reads
// them and the other way round.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/dual_stream_logger.h"

namespace qvt {

struct ReplayProgress {
  std::size_t current = 0;  // lines handled in this pass
  std::size_t total = 0;    // lines loaded
  double percent = 0.0;     // current / total * 100; 0 without lines
};

// A saved line as the live stream gets it: trimmed, and a leading bracketed
// part up to its first "] " dropped, so a stamped line keeps its level tag and
// text and gets a fresh stamp from the log. Empty for a blank line.
std::string replay_line_text(const std::string& line);

class LogReplaySimulator {
 public:
  // Waits between lines and while paused; the real sleep when empty.
  using Sleeper = std::function<void(double seconds)>;
  // Gets the percentage after every line, on the replay thread.
  using ProgressCallback = std::function<void(double percent)>;

  explicit LogReplaySimulator(Sleeper sleep = {});
  ~LogReplaySimulator();
  LogReplaySimulator(const LogReplaySimulator&) = delete;
  LogReplaySimulator& operator=(const LogReplaySimulator&) = delete;

  // Reads the file as UTF-8 text, its lines keeping their line ends, and
  // returns their number (blank ones counted). A pass still running is
  // stopped first. 0 with the fields unchanged on any failure.
  std::size_t load_log_file(const std::string& path);
  // Starts a pass from the first line and returns at once.
  void replay(std::shared_ptr<DualStreamLogger> logger, double speed = 1.0, ProgressCallback callback = {});
  void pause();
  void resume();
  void stop();
  // Ends the running pass for good: once this returns, that pass writes no
  // further line (a stop still lets a paused pass write the line it waited
  // on). Before the stream it fed is emptied for a new pass.
  void end_pass();
  ReplayProgress get_progress() const;

  bool is_playing() const;
  bool is_paused() const;
  double speed() const;
  // The pace of the running pass from its next line on.
  void set_speed(double speed);
  std::vector<std::string> log_lines() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qvt
