/*
 * Records an archive's download state in three sets and redraws its row. A worker's call only
 * checks the host and the id and posts a closure; the sets change when that closure runs on the Tk
 * thread, which is why they carry no lock.
 */
#include "utils/kits/archive_row_marks.h"

#include <exception>

#include "core/base/slots.h"
#include "core/log/print.h"

namespace qvt {

// The first three states exclude each other: each adds the id to one set and erases it from the
// other two. After "pending", "downloading" and "error" in turn, the id is left only in the error
// set.
void apply_archive_download_mark(ArchiveDownloadSets& sets, const std::string& id, const std::string& state) {
  if (state == "pending") {
    sets.pending_download_archives.insert(id);
    sets.downloading_archives.erase(id);
    sets.download_error_archives.erase(id);
  } else if (state == "downloading") {
    sets.pending_download_archives.erase(id);
    sets.downloading_archives.insert(id);
    sets.download_error_archives.erase(id);
  } else if (state == "error") {
    sets.pending_download_archives.erase(id);
    sets.downloading_archives.erase(id);
    sets.download_error_archives.insert(id);
  } else if (state == "clear_error") {
    // Keeps a waiting or downloading mark set before a network download.
    sets.download_error_archives.erase(id);
  } else if (state == "clear") {
    sets.pending_download_archives.erase(id);
    sets.downloading_archives.erase(id);
    sets.download_error_archives.erase(id);
  }
}

void ui_mark_archive_download_state(GuiInstance* app, const std::string& archive_id, const std::string& state) {
  // A cast of a null pointer gives null, so a missing application object leaves by the same
  // return.
  auto* host = dynamic_cast<ArchiveRowMarkHost*>(app);
  if (!host || archive_id.empty()) return;
  try {
    // The texts are captured by value because the closure may run after the caller's strings are
    // gone. The host is captured as a plain pointer and must outlive the queued call.
    host->post_to_tk([host, archive_id, state]() {
      try {
        if (auto* sets = host->archive_download_sets()) apply_archive_download_mark(*sets, archive_id, state);
        // A failed redraw is logged by itself and leaves the mark in the sets.
        try {
          host->update_single_component_row(ARCHIVE_ROW_PREFIX + archive_id);
        } catch (const std::exception& e) {
          universal_print("[ARCHIVE_UI] Не удалось обновить строку архива " + archive_id + ": " + e.what(),
                          {"analysis", "WARNING", false});
        }
      } catch (const std::exception& e) {
        universal_print("[ARCHIVE_UI] Ошибка обновления статуса архива " + archive_id + ": " + e.what(),
                        {"analysis", "WARNING", false});
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace qvt
