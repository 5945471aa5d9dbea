// Callbacks shared by tar extraction and creation.
#pragma once

#include <functional>
#include <string>

namespace qvt {

// (percent 0..100, details text)
using TarProgress = std::function<void(int percent, const std::string& details)>;
// Returns true to cancel. Where none is given the process-wide cancel flag is polled.
using CancelCheck = std::function<bool()>;

}  // namespace qvt
