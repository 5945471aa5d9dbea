// Copying a prepared configuration folder over a Wine prefix with an outside
// tool: rsync, a tar pipe (tar -c | tar -x, joined without the program in
// between) or cp. The tools run as the account given (the real user: a root
// copy into the user's tree would follow the user's links), each with a
// monitor thread that turns what it sees into progress, while the caller's
// thread polls the child and the cancel flag every 0.1 s. A cancel or a
// failure ends every process the copy started before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "handlers/component_files.h"

namespace qvt {

enum class CopyStrategy { rsync, tar, cp };

// "rsync", "tar" or "cp": the name in the copy's log lines and stage texts.
std::string copy_strategy_name(CopyStrategy strategy);

struct FolderCopyJob {
  CopyStrategy strategy = CopyStrategy::rsync;
  std::string source;
  std::string destination;
  // Non-folder entries below the source (the cp monitor's whole).
  std::size_t total_files = 0;
  // Elapsed times in the progress details count from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  HandlerProgress progress;
  // Asked every poll; empty: the process-wide cancel flag.
  std::function<bool()> cancelled;
  // The account the tools run as; empty: the program's own.
  std::optional<ChildCredentials> credentials;
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds monitor_interval{500};
};

struct FolderCopyResult {
  enum class End { copied, failed, cancelled, error };
  End end = End::error;
  int exit_code = -1;  // of the tool (the writing tar), when it ended by itself
  std::string error;   // why it could not run
  bool ok() const { return end == End::copied; }
};

// Runs the job's strategy to its end, its cancel or its failure; logs
// "Копирование прервано пользователем" on a cancel.
FolderCopyResult run_folder_copy(const FolderCopyJob& job);

// The argv of each strategy (the tar pipe: the reading tar, then the writing one).
std::vector<std::string> rsync_copy_argv(const std::string& source, const std::string& destination);
std::vector<std::vector<std::string>> tar_copy_argv(const std::string& source, const std::string& destination);
std::vector<std::string> cp_copy_argv(const std::string& source, const std::string& destination);

// One progress line of rsync: bytes as written (digits with separators, or
// a human-readable size such as "1.23M"), percent, speed value and unit.
struct RsyncProgressLine {
  std::string bytes;
  int percent = 0;
  double speed = 0;
  std::string unit;
};
std::optional<RsyncProgressLine> parse_rsync_progress(const std::string& line);

// Every non-folder entry below `directory`, links counted, never followed.
std::size_t count_files_recursive(const std::string& directory);

}  // namespace qvt
