// The component archive's worker body: the files are collected, the system
// tar packs them (through gzip at levels 1 to 9) while the caller's reports
// show how far it got, and the result replaces the archive file only when it
// is whole.
//
// tar runs as the account given (the real user): it reads the prefix with
// that user's rights, so a link the user swaps in after the collection can
// show nothing the user could not read anyway. It takes its list, NUL
// separated, from a 0600 file on its standard input, and writes the archive
// to its standard output; this process writes that into a temporary file
// beside the archive, renamed over it on success and deleted otherwise, so a
// failed or cancelled rebuild leaves an existing archive as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/child_process.h"

namespace qvt {

// What tar has said so far, shared by its reader and the polling worker.
// A line beginning with "tar:" is tar's own message, one beginning with
// "gzip:" the compressor's; neither counts. Any other line names a file,
// counted once however often it is printed.
class TarProgressRecord {
 public:
  struct Snapshot {
    std::size_t processed = 0;
    std::string last_entry;
    std::string last_message;  // the last "tar:" line
  };
  void take_line(std::string_view line);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> seen_;
  Snapshot state_;
};

// The stage line, the percent and the details of one poll: the count capped
// at `total`, the percent rounded down and at most 95, the size in Russian
// units and the last entry's file name.
struct ComponentArchivePoll {
  std::string stage;
  int percent = 0;
  std::string details;
};
ComponentArchivePoll component_archive_poll_text(const TarProgressRecord::Snapshot& seen, std::size_t total,
                                                 std::uintmax_t archive_bytes);

// tar's arguments after the program name: the list from standard input,
// the archive to standard output, level 0 plain, 1..9 through "gzip -<level>".
std::vector<std::string> component_archive_tar_args(const std::string& prefix, int level);

struct ComponentArchiveJob {
  std::string name;          // the component's name, for the texts
  std::string prefix;        // the Wine prefix folder
  std::string archive_path;  // the catalog archive's file
  int level = 0;             // 0..9
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
  // The account tar runs as; empty: this program's own.
  std::optional<ChildCredentials> reader;
  // Asked at every poll; true stops tar.
  std::function<bool()> cancelled;
  // One progress report: the kind ("archive_create"), stage, percent, details.
  std::function<void(const std::string& stage, int percent, const std::string& details)> report;
  std::chrono::milliseconds poll{400};
  // Called once the files are known, before tar starts, and once tar runs
  // (tests change the prefix or hold tar there).
  std::function<void()> files_collected;
  std::function<void(pid_t)> tar_started;
  // tar's program; "tar" looked up on the PATH when empty.
  std::string tar_program;
};

struct ComponentArchiveOutcome {
  bool ok = false;
  std::string error;        // the failure's text
  std::size_t files = 0;    // how many were packed
  std::uintmax_t size = 0;  // the archive's bytes
};

// Runs the whole build on the calling thread; never throws for what tar or
// the disk do. The temporary file and the list file are gone when it returns,
// and so is tar.
ComponentArchiveOutcome build_component_archive(const ComponentArchiveJob& job);

}  // namespace qvt
