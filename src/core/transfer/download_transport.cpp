/*
 * Gives transports a shared way to wait for a child process and to report success. The watcher
 * judges the child by the size of the PartFile it writes, and the caller then decides from the
 * returned end whether to call the success helper.
 */
#include "core/transfer/download_transport.h"

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/transfer/part_file.h"

namespace qvt {

DownloadResult finish_transport_success(const TransportContext& ctx, const std::filesystem::path& part,
                                        const std::string& label) {
  if (part_file_size(part).value_or(0) > 0) {
    try {
      download_fix_permissions(ctx.settings, part, false);
    } catch (const std::exception& e) {
      // The data is already complete here, so a failed hand-over is only logged and the transfer
      // still succeeds.
      log_warning("[WARNING] Не удалось установить права на файл " + part.string() + ": " + e.what());
    }
  }
  log_info("Файл успешно скачан (" + label + "): " + part.string());
  return {true, part.string()};
}

ChildTransferEnd watch_child_transfer(ChildProcess& child, const std::filesystem::path& part,
                                      std::chrono::milliseconds idle_limit, std::chrono::milliseconds poll_interval,
                                      const std::string& label,
                                      const std::function<void(std::uint64_t size)>& on_poll) {
  using Clock = std::chrono::steady_clock;
  auto last_change = Clock::now();
  std::uint64_t last_size = 0;
  while (!child.wait_for(poll_interval)) {
    auto now = Clock::now();
    std::uint64_t size = part_file_size(part).value_or(0);
    // The idle clock restarts whenever the size differs from the last look, so a slow transfer may
    // run far longer than idle_limit in total.
    if (size != last_size) {
      last_size = size;
      last_change = now;
    }
    ChildTransferEnd end;
    if (now - last_change > idle_limit) {
      log_warning("Таймаут загрузки " + label + " (" +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count()) + " сек)");
      end = ChildTransferEnd::stalled;
    } else if (get_cancel_operation()) {
      log_info("Отмена операции " + label + "...");
      end = ChildTransferEnd::cancelled;
    } else {
      if (on_poll) on_poll(size);
      continue;
    }
    child.kill_process_tree();
    // Returning only after termination matters because the caller may read or resume the PartFile
    // next.
    child.ensure_process_terminated();
    return end;
  }
  // This says only that the child ended by itself; its exit status is still the caller's to check.
  return ChildTransferEnd::exited;
}

}  // namespace qvt
