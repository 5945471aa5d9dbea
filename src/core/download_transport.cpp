/*
 * Ends a successful transfer by fixing the permissions of the part file, logging the success and
 * returning its path.
 */
#include "core/download_transport.h"

#include "core/part_file.h"
#include "core/print.h"

namespace qvt {

DownloadResult finish_transport_success(const TransportContext& ctx, const std::filesystem::path& part,
                                        const std::string& label) {
  if (part_file_size(part).value_or(0) > 0) {
    try {
      download_fix_permissions(ctx.settings, part, false);
    } catch (const std::exception& e) {
      // Only a warning: the data is complete, so the result stays true.
      log_warning("[WARNING] Не удалось установить права на файл " + part.string() + ": " + e.what());
    }
  }
  log_info("Файл успешно скачан (" + label + "): " + part.string());
  return {true, part.string()};
}

}  // namespace qvt
