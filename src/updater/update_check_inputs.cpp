/*
 * Narrows the update sources to those the settings allow and puts them in priority order, and
 * measures the executable on disk.
 */
#include "updater/update_check_inputs.h"

#include <algorithm>
#include <filesystem>

#include "core/config/sources.h"
#include "core/config/update_source_settings.h"

namespace qvt {
namespace fs = std::filesystem;

std::vector<Json> sorted_by_priority(std::vector<Json> sources) {
  std::stable_sort(sources.begin(), sources.end(), [](const Json& a, const Json& b) {
    return SourceRecord(a).priority() < SourceRecord(b).priority();
  });
  return sources;
}

std::vector<Json> enabled_update_sources_by_priority(const SelfUpdaterOptions& options) {
  const Json& all = options.update_sources ? *options.update_sources : update_sources_config();
  const Json filtered = filter_update_sources_by_settings(all, options.settings_path);
  std::vector<Json> sources;
  // A filter result that is not an array leaves the list empty, so the caller gets no sources
  // rather than an error.
  if (filtered.is_array())
    for (const auto& s : filtered) sources.push_back(s);
  return sorted_by_priority(std::move(sources));
}

std::uint64_t running_executable_size(const SelfUpdaterOptions& options) {
  std::error_code ec;
  // ec is set here only when the link cannot be read; a given current_path skips that step and is
  // first tested by file_size.
  fs::path path = options.current_path ? *options.current_path : fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return 0;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace qvt
