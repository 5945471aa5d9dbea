// Opening the run's log pair (Log/analysis_<ts>.log, Log/apt_raw_<ts>.log beside
// the executable) and starting the process-wide logger, as soon as start-up
// runs as root.
#pragma once

#include <string>

namespace qvt {

// Chooses and creates the log pair and starts the process-wide logger; does
// nothing when that logger already exists. Never fails: without a logger the
// program goes on with console output only.
void _init_logging_early();

// Where the pair goes: the analysis path and its time stamp.
struct LogPairChoice {
  std::string analysis_path;
  std::string timestamp;
  bool export_timestamp = false;  // a new pair: QVT_LOG_TIMESTAMP is set to it
  bool named = false;             // the path given with --log-file
};
// `env_timestamp`: QVT_LOG_TIMESTAMP (ignored unless YYYYmmdd_HHMMSS);
// `log_file_arg`: the path after --log-file; `now_timestamp`: the current time.
LogPairChoice choose_log_pair(const std::string& log_dir, const std::string& env_timestamp,
                              const std::string& log_file_arg, const std::string& now_timestamp);

// True for exactly 8 digits, an underscore and 6 digits.
bool is_log_timestamp(const std::string& text);

}  // namespace qvt
