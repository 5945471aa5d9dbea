// What the Programs tab's flows share: the split of the ticked rows and the
// archive rows' marks through a download or removal phase.
#include "gui/tabs/programs/flows/flow_shared.h"

#include <gtest/gtest.h>

#include "gui/tabs/programs/archives/archive_row_state.h"

namespace qvt {
namespace {

TEST(WineFlowShared, SelectionSplitsIntoComponentsAndArchives) {
  const auto split = split_wine_selection(
      {"wine", "archive:a1", "", "section_autonomous", "section_archives:Шрифты", "wine__wine_app_t", "archive:a2"});
  EXPECT_EQ(split.component_ids, (std::vector<std::string>{"wine", "wine__wine_app_t"}));
  EXPECT_EQ(split.archive_ids, (std::vector<std::string>{"a1", "a2"}));
  const auto sections = split_wine_selection({"section_autonomous", "section_archives:X"});
  EXPECT_TRUE(sections.component_ids.empty() && sections.archive_ids.empty());
}

// The sets an archive is in, as "name" words in set order.
std::string sets_of(const ArchiveRowState& rows, const std::string& id) {
  std::string out;
  const std::pair<const char*, const std::set<std::string>*> sets[] = {
      {"pending_download", &rows.pending_download_archives}, {"downloading", &rows.downloading_archives},
      {"download_error", &rows.download_error_archives},     {"pending_remove", &rows.pending_remove_archives},
      {"removing", &rows.removing_archives},                  {"remove_error", &rows.remove_error_archives}};
  for (const auto& [name, set] : sets)
    if (set->count(id)) out += (out.empty() ? "" : " ") + std::string(name);
  return out;
}

TEST(WineFlowShared, ArchivePhasesMoveTheRowThroughItsMarks) {
  struct Case {
    const char* name;
    ArchivePhase phase;
    bool success;
    std::string at_start, before, after;
  };
  // Each archive starts with the error marks of an earlier failed run.
  const Case cases[] = {
      {"download ok", ArchivePhase::download, true, "pending_download remove_error", "downloading remove_error",
       "remove_error"},
      {"download failed", ArchivePhase::download, false, "pending_download remove_error", "downloading remove_error",
       "download_error remove_error"},
      {"reinstall removal keeps the old error until the end", ArchivePhase::removal_reinstall, false,
       "download_error pending_remove", "download_error removing", "download_error remove_error"},
      {"uninstall removal ok", ArchivePhase::removal_uninstall, true, "download_error pending_remove",
       "download_error removing", "download_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveRowState rows;
    rows.download_error_archives.insert("a");
    rows.remove_error_archives.insert("a");
    // A mark left over from a run that never ended.
    (c.phase == ArchivePhase::download ? rows.downloading_archives : rows.removing_archives).insert("a");
    archive_phase_start(rows, c.phase, "a");
    EXPECT_EQ(sets_of(rows, "a"), c.at_start);
    archive_phase_before(rows, c.phase, "a");
    EXPECT_EQ(sets_of(rows, "a"), c.before);
    archive_phase_after(rows, c.phase, "a", c.success);
    EXPECT_EQ(sets_of(rows, "a"), c.after);
  }
  // The reinstall removal's start leaves a removal error; the uninstall's clears it before the archive.
  ArchiveRowState rows;
  rows.remove_error_archives.insert("b");
  archive_phase_before(rows, ArchivePhase::removal_reinstall, "b");
  EXPECT_EQ(sets_of(rows, "b"), "removing remove_error");
  archive_phase_before(rows, ArchivePhase::removal_uninstall, "b");
  EXPECT_EQ(sets_of(rows, "b"), "removing");
}

}  // namespace
}  // namespace qvt
