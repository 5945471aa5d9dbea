// The winetricks runner: runs the user's winetricks script
// (~/.cache/winetricks/winetricks) as the real user with its output streamed
// into the log, and downloads installers into the winetricks cache with a
// checksum checked before anything is replaced. The winetricks handler and
// the two application handlers use it, so it lives beside them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/download/downloader.h"
#include "core/process/child_process.h"

namespace qvt {

inline constexpr const char* WINETRICKS_UNATTENDED_ARG = "--unattended";

struct WinetricksTimings {
  std::chrono::milliseconds metadata_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds verb_limit{std::chrono::minutes(30)};
  // Where the limits are measured; the steady clock when empty.
  ChildClock now;
};

class WinetricksManager {
 public:
  explicit WinetricksManager(std::string kelmora_dir = "", WinetricksTimings timings = {},
                             DownloadSettings download_settings = {});

  // Warns when the script is missing; makes it executable when it is not.
  void _check_winetricks_availability();

  // Runs the verbs in `wineprefix` with the Wine executable `wine`; an empty
  // list is true at once. `callback` gets the short outcome texts.
  bool install_wine_packages(const std::vector<std::string>& verbs, const std::string& wineprefix = "",
                             const std::string& wine = "",
                             const std::function<void(const std::string&)>& callback = {});

  // The installer at `destination`, fetched from `url` unless the cached file
  // matches `expected_sha256` (any letter case). Without a checksum a failed
  // download falls back to a cached file. Throws std::runtime_error (four
  // lines) when the file cannot be had.
  std::string _download(const std::string& url, const std::string& destination,
                        const std::string& expected_sha256 = "", const std::string& component_id = "",
                        const std::string& file_name = "");
  // Lower-case hex SHA-256 of a file; empty when it cannot be read.
  static std::string _sha256(const std::string& path);

  const std::string& winetricks_path() const { return winetricks_path_; }
  const std::string& cache_dir() const { return cache_dir_; }

  // The shell text of the verb run (the metadata run when `metadata`), every value quoted.
  std::string command_text(const std::vector<std::string>& verbs, const std::string& wineprefix,
                           const std::string& wine, bool metadata) const;

 private:
  std::string kelmora_dir_;
  WinetricksTimings timings_;
  std::string cache_dir_;
  std::string winetricks_path_;
  std::unique_ptr<UniversalDownloader> downloader_;
};

}  // namespace qvt
