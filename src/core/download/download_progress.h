// Turns a transport's (bytes done, bytes total) into progress-manager reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/transfer/download_types.h"

namespace qvt {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The process-wide progress manager as a report sink, taken once now; empty
// when there is none.
ProgressManagerRef global_progress_manager_ref();

// At most one report in this interval (the last one of a transfer always goes out).
inline constexpr std::chrono::milliseconds DOWNLOAD_REPORT_INTERVAL{100};

// A callback for one transfer. Speed counts only bytes moved in this run
// (`resume_from` bytes were already in the PartFile). `protocol` is the URL
// scheme, shown upper-cased in the stage name. Calls closer together than
// DOWNLOAD_REPORT_INTERVAL are dropped before any text is built, unless they
// report the last byte.
ProgressCallback _create_download_progress_wrapper(ProgressManagerRef progress_manager, const std::string& file_name,
                                                  const std::string& protocol, std::uint64_t resume_from = 0,
                                                  SteadyNow now = {});

// The details text: "{done} / {total}, {speed}[, осталось: ...]".
std::string format_download_details(std::uint64_t done, std::uint64_t total, std::uint64_t resume_from,
                                    double elapsed_seconds);

}  // namespace qvt
