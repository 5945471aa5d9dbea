// What every transport is given for one transfer, and how it finishes.
#pragma once

#include <filesystem>
#include <string>

#include "core/download_settings.h"
#include "core/download_types.h"

namespace qvt {

struct TransportContext {
  const DownloadSettings& settings;
  const DownloadAuth* auth = nullptr;  // null: no login given
  ProgressCallback progress;           // may be empty
  bool force_redownload = false;
};

// Common end of a successful transfer: hand a non-empty PartFile to the real
// user, log "Файл успешно скачан ({label}): {path}" and return (true, PartFile).
DownloadResult finish_transport_success(const TransportContext& ctx, const std::filesystem::path& part,
                                        const std::string& label);

}  // namespace qvt
