// The handler of Windows applications inside a Wine prefix
// (`wine_application`, and the application instances): a prepared
// configuration laid over the prefix from a folder (folder_copy.h) or an
// archive, a downloaded installer run silently as the real user, and removal
// by listed paths (listed_paths_removal.h). The archive overlay also serves
// the installer's full-prefix overlay.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process/child_process.h"
#include "handlers/component_handler.h"
#include "handlers/folder_copy.h"

namespace qvt {

struct WineApplicationTimings {
  std::chrono::milliseconds installer_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds settle{std::chrono::seconds(3)};
  // Where the installer limit is measured; the steady clock when empty.
  ChildClock now;
  // Every fixed pause; a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Copy polling and monitor periods.
  std::chrono::milliseconds copy_poll{100};
  std::chrono::milliseconds copy_monitor{500};
};

// The six bounds of a configuration copy (extract start and end, permissions
// start and end, final start and end) for an installer range, or 2, 90, 90,
// 97, 97, 100 without one.
std::array<double, 6> copy_progress_bounds(const std::optional<std::pair<double, double>>& range);

// The installer's arguments: a list as it is, one non-empty value as a
// one-item list, nothing or an empty value ["/S"].
std::vector<std::string> installer_arguments(const Json& config);

// The installer's file name: `download_filename`, else the last segment of
// the URL's path (query dropped); empty when that has no ".".
std::string installer_file_name(const Json& config);

class WineApplicationHandler : public ComponentHandler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WineApplicationHandler(HandlerOptions options = {}, WineApplicationTimings timings = {});

  std::string get_category() const override { return "wine_application"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;

  // Extracts the whole archive over the prefix (or its `extract_subpath`) and
  // hands the whole prefix to the real user. `progress_range`: the six
  // bounds; shorter than six gives the defaults. `source_dir` is not used.
  bool _copy_from_archive_fast(const std::string& archive_path, const std::string& source_dir,
                               const std::string& component_id, const Json& config, Clock::time_point install_start,
                               const std::vector<double>& progress_range = {});
  bool _copy_preinstalled_config(const std::string& component_id, const Json& config, Clock::time_point install_start,
                                 const std::optional<std::pair<double, double>>& progress_range);
  bool _copy_from_directory_fast(const std::string& directory_path, const std::string& component_id,
                                 const Json& config, Clock::time_point install_start);
  bool _copy_with_rsync(const std::string& source, const std::string& destination, const std::string& component_id,
                        const Json& config, Clock::time_point install_start);
  bool _copy_with_tar(const std::string& source, const std::string& destination, const std::string& component_id,
                      const Json& config, Clock::time_point install_start);
  bool _copy_with_cp(const std::string& source, const std::string& destination, const std::string& component_id,
                     const Json& config, Clock::time_point install_start);
  // The prefix and everything below it to the real user (folders 0755, files
  // 0644, links changed themselves and never followed); a failed entry is
  // logged and the pass goes on. Never fails its caller.
  void _set_extracted_files_permissions(const std::string& wineprefix_path);
  std::size_t _count_files_recursive(const std::string& directory) const;
  bool _install_wine_executable(const std::string& component_id, const Json& config);
  bool _uninstall_wine_executable(const std::string& component_id, const Json& config);

 private:
  bool copy_with(CopyStrategy strategy, const std::string& source, const std::string& destination,
                 const std::string& component_id, Clock::time_point install_start);
  std::string prefix_of(const Json& config) const;
  // An installer named as a member of an archive (`<folder>/<archive>.tar.gz/<file>`)
  // into the user's cache at `installer`; throws with the reason.
  void take_installer_from_archive(const std::string& reference, const std::string& installer,
                                   const std::string& expected_sha256, const std::string& component_id);
  void pause(std::chrono::milliseconds duration) const;

  WineApplicationTimings timings_;
};

}  // namespace qvt
