// What every transport is given for one transfer, and how it finishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/process/child_process.h"

#include "core/transfer/download_settings.h"
#include "core/transfer/download_types.h"

namespace qvt {

struct TransportContext {
  const DownloadSettings& settings;
  const DownloadAuth* auth = nullptr;  // null: no login given
  ProgressCallback progress = {};      // may be empty
  bool force_redownload = false;
};

// Common end of a successful transfer: hand a non-empty PartFile to the real
// user, log "Файл успешно скачан ({label}): {path}" and return (true, PartFile).
DownloadResult finish_transport_success(const TransportContext& ctx, const std::filesystem::path& part,
                                        const std::string& label);

// How a child transfer (smbclient, curl) writing a PartFile ended.
enum class ChildTransferEnd { exited, stalled, cancelled };

// Waits for `child`, looking every `poll_interval`. When the PartFile has not
// grown for `idle_limit` ("Таймаут загрузки {label} (N сек)") or the cancel flag
// is set ("Отмена операции {label}..."), the child and its group are ended
// before this returns. `on_poll(size)` is called at each look while it runs.
ChildTransferEnd watch_child_transfer(ChildProcess& child, const std::filesystem::path& part,
                                      std::chrono::milliseconds idle_limit, std::chrono::milliseconds poll_interval,
                                      const std::string& label,
                                      const std::function<void(std::uint64_t size)>& on_poll = {});

}  // namespace qvt
