// Values handed to and returned by the downloader and its transports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qvt {

// The login for one download; each key is optional. `domain` is used by SMB only.
struct DownloadAuth {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> domain;
  bool empty() const { return !username && !password && !domain; }
};

// (ok, text): the destination (or PartFile for a transport) on success,
// a Russian message naming the cause otherwise.
struct DownloadResult {
  bool ok = false;
  std::string text;
};

// (bytes done, bytes total); total is 0 when unknown.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One report for the progress manager's update_progress.
struct ProgressReport {
  std::string process_type;
  std::string stage_name;
  double stage_progress = 0;
  double global_progress = 0;
  std::string details;
  double elapsed_time = 0;
};

// Where progress reports go: the progress manager's update_progress. Empty
// means no progress manager.
using ProgressManagerRef = std::function<void(const ProgressReport&)>;

}  // namespace qvt
