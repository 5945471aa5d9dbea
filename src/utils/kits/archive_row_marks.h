// Marks on the catalog archive rows of the Programs tab (waiting, downloading,
// failed), set from worker threads while an archive is fetched, taken from the
// Dunvale kit or packed.
#pragma once

#include <functional>
#include <set>
#include <string>
#include "core/base/slots.h"

namespace qvt {

class GuiInstance;

inline constexpr const char* ARCHIVE_ROW_PREFIX = "archive:";

// The tab's three sets of archive ids behind the row marks.
struct ArchiveDownloadSets {
  std::set<std::string> pending_download_archives;
  std::set<std::string> downloading_archives;
  std::set<std::string> download_error_archives;
  // True while a Dunvale kit build runs: the "dunvale" row then reads
  // "[Подготовка]" while waiting and "[Упаковка]" while packing, and the
  // clean-up refuses to start.
  bool _monolith_building_dunvale = false;
};

// What the marks need of the application object; the Programs tab implements it.
class ArchiveRowMarkHost {
 public:
  virtual ~ArchiveRowMarkHost() = default;
  // Queues `fn` on the Tk thread (delay 0); false when there is no Tk root.
  virtual bool post_to_tk(std::function<void()> fn) = 0;
  // The three sets, or nullptr while the tab has not made them. Tk thread only.
  virtual ArchiveDownloadSets* archive_download_sets() = 0;
  // Redraws one tree row by its cell id; may throw. Tk thread only.
  virtual void update_single_component_row(const std::string& cell_id) = 0;
};

// Applies one mark ("pending", "downloading", "error", "clear", "clear_error";
// any other text changes nothing) to the sets.
void apply_archive_download_mark(ArchiveDownloadSets& sets, const std::string& archive_id, const std::string& state);

// Posts the mark and a redraw of the row "archive:<id>" to the Tk thread.
// Callable from any thread; does nothing without an application object that
// is a host, without an id, or without a Tk root. Never fails.
void ui_mark_archive_download_state(GuiInstance* app, const std::string& archive_id, const std::string& state);

}  // namespace qvt
