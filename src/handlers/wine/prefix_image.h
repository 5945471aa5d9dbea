// Packing a Wine prefix into a prefix image and checking the result: the
// system tar over "." of the prefix ("./" members, links kept as links),
// gzip at levels 1..9 or a plain tar at level 0 (the name ends .tar.gz
// either way), then the file is synced, its size let settle, listed with
// tar and read through once in-process. The image is handed to the real user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct PrefixImageSeams {
  // Every fixed pause (between syncs, size readings, after an unmount); a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The listing ends when tar has written nothing for this long.
  std::chrono::milliseconds listing_idle_limit{std::chrono::seconds(60)};
};

// Sum of the sizes of the regular files below `dir`; no link is followed,
// unreadable entries are skipped. Nothing when the cancel flag was set.
std::optional<std::uintmax_t> prefix_source_size(const std::string& dir);

// Packs `prefix_path` into `archive_path` and checks the image; its absolute
// path, or nothing (each failure logged). `start_time` is the steady-clock
// moment the caller began, for the elapsed seconds of the progress reports.
// `excluded_members` ("./<path>") stay out of the image; the prefix keeps them.
std::optional<std::string> _create_archive_system_tar_max_compression(
    const std::string& prefix_path, const std::string& archive_path, std::chrono::steady_clock::time_point start_time,
    int compression_level = 6, const PrefixImageSeams& seams = {},
    const std::vector<std::string>& excluded_members = {});

// Reports one stage of the image to the global progress manager (process
// type archive_create).
void report_image_progress(const std::string& stage, double percent, const std::string& details = "",
                           std::optional<double> elapsed = std::nullopt);

}  // namespace qvt
