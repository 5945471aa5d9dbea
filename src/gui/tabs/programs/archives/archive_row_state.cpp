/*
 * Picks the text and tag a catalog archive row shows from the transient marks and the last known
 * file state. The sets are tested in a fixed order and the first hit wins, so an id left in
 * several sets still gets one status: removal marks beat download marks, and preparation comes
 * last. The file decides only when no set holds the id.
 */
#include "gui/tabs/programs/archives/archive_row_state.h"

#include "core/base/component_tag.h"

namespace qvt {

namespace {
constexpr const char* DUNVALE_ID = "dunvale";
}

void ArchiveRowState::clear_all() {
  pending_download_archives.clear();
  downloading_archives.clear();
  download_error_archives.clear();
  pending_remove_archives.clear();
  removing_archives.clear();
  remove_error_archives.clear();
  preparing_archives.clear();
  _monolith_building_dunvale = false;
}

// The Dunvale flag alone does not count as a mark: it only rewords the two download marks in
// archive_row_status.
bool ArchiveRowState::marks(const std::string& archive_id) const {
  for (const auto* set : {&pending_remove_archives, &removing_archives, &remove_error_archives,
                          &pending_download_archives, &downloading_archives, &download_error_archives,
                          &preparing_archives})
    if (set->count(archive_id)) return true;
  return false;
}

ArchiveStatusDisplay archive_row_status(const ArchiveRowState* state, const std::string& archive_id,
                                        std::optional<bool> has_file) {
  if (state) {
    const auto& s = *state;
    // While the Dunvale kit is being packed its own row tells packing from fetching.
    const bool packing = archive_id == DUNVALE_ID && s._monolith_building_dunvale;
    if (s.pending_remove_archives.count(archive_id))
      return {component_tag_text(ComponentTag::pending), ComponentTag::pending};
    if (s.removing_archives.count(archive_id))
      return {component_tag_text(ComponentTag::removing), ComponentTag::removing};
    if (s.remove_error_archives.count(archive_id))
      return {component_tag_text(ComponentTag::error), ComponentTag::error};
    // With the flag set, "dunvale" in this set reads "[Подготовка]" but keeps the pending tag;
    // other ids get the tag's usual text.
    if (s.pending_download_archives.count(archive_id))
      return {packing ? "[Подготовка]" : component_tag_text(ComponentTag::pending), ComponentTag::pending};
    if (s.downloading_archives.count(archive_id))
      return {packing ? "[Упаковка]" : "[Загрузка]", ComponentTag::installing};
    if (s.download_error_archives.count(archive_id))
      return {component_tag_text(ComponentTag::error), ComponentTag::error};
    if (s.preparing_archives.count(archive_id)) return {"[Подготовка]", ComponentTag::installing};
  }
  // An unread file must be ruled out before the dereference below, and it shows no text rather
  // than claiming the archive is absent.
  if (!has_file) return {"", ComponentTag::missing};
  return archive_file_status_display(*has_file);
}

}  // namespace qvt
