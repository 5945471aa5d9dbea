// The transient marks of the Programs tab's catalog archive rows and the
// status each row shows. The removal flows, the download marks, the kit
// builds and the component check write the sets on the Tk thread; the row's
// status is the first set that holds the id, else the archive's own file as
// it was last read. The file is read off the Tk thread: a folder on a mount
// that never answers would otherwise hold the window.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "utils/kits/archive_row_marks.h"
#include "utils/kits/component_availability.h"

namespace qvt {

// The three download sets and the Dunvale flag (shared with the download
// marks), plus the removal and preparation sets of the tab's own flows.
struct ArchiveRowState : ArchiveDownloadSets {
  std::set<std::string> pending_remove_archives;
  std::set<std::string> removing_archives;
  std::set<std::string> remove_error_archives;
  std::set<std::string> preparing_archives;
  // Empties the seven sets and drops the Dunvale flag.
  void clear_all();
  // Some set holds the id: the row shows a mark, not the file.
  bool marks(const std::string& archive_id) const;
};

// The archive row's (text, tag). `state` null counts as all sets empty. When
// no set holds the id, `has_file` answers: "[OK]" for a non-empty file of its
// own, "[---]" without one, and an empty text while it was never read.
ArchiveStatusDisplay archive_row_status(const ArchiveRowState* state, const std::string& archive_id,
                                        std::optional<bool> has_file);

}  // namespace qvt
