// The archive rows' status precedence: removal marks before download marks
// before preparation, the Dunvale kit's own captions while it is packed, and
// the archive's file as last read when no mark applies.
#include "gui/tabs/programs/archives/archive_row_state.h"

#include <gtest/gtest.h>

#include "core/base/component_tag.h"

namespace qvt {
namespace {

// The file state the tab last read: "unread" was never read.
std::optional<bool> on_disk(const std::string& id) {
  // An id that was never read yields nullopt, which the row shows as an empty caption, unlike the
  // "[---]" of a file known to be missing. Every id other than "unread" and "present", so also "a"
  // and "dunvale", counts as read and absent.
  if (id == "unread") return std::nullopt;
  return id == "present";
}

// Joins caption and tag name, as in "[OK] ok", so that one comparison checks both and a mismatch
// prints both.
std::string shown(const ArchiveStatusDisplay& d) { return d.text + " " + component_tag_name(d.tag); }

// Each row fills at most one set, so this table fixes what a single mark shows; two marks at once
// are the next test's matter.
TEST(ArchiveRowState, StatusFollowsTheFirstSetThatHoldsTheId) {
  using Set = std::set<std::string> ArchiveRowState::*;
  struct Case {
    Set set;  // null: no mark
    std::string id;
    bool packing;
    std::string text;
    ComponentTag tag;
  };
  const Case cases[] = {
      {&ArchiveRowState::pending_remove_archives, "a", false, "[Ожидание]", ComponentTag::pending},
      {&ArchiveRowState::removing_archives, "a", false, "[Удаление]", ComponentTag::removing},
      {&ArchiveRowState::remove_error_archives, "a", false, "[Ошибка]", ComponentTag::error},
      {&ArchiveRowState::pending_download_archives, "a", false, "[Ожидание]", ComponentTag::pending},
      {&ArchiveRowState::downloading_archives, "a", false, "[Загрузка]", ComponentTag::installing},
      {&ArchiveRowState::download_error_archives, "a", false, "[Ошибка]", ComponentTag::error},
      {&ArchiveRowState::preparing_archives, "a", false, "[Подготовка]", ComponentTag::installing},
      {nullptr, "present", false, "[OK]", ComponentTag::ok},
      {nullptr, "absent", false, "[---]", ComponentTag::missing},
      {nullptr, "unread", false, "", ComponentTag::missing},
      {&ArchiveRowState::downloading_archives, "unread", false, "[Загрузка]", ComponentTag::installing},
      {&ArchiveRowState::downloading_archives, "dunvale", true, "[Упаковка]", ComponentTag::installing},
      {&ArchiveRowState::downloading_archives, "dunvale", false, "[Загрузка]", ComponentTag::installing},
      {&ArchiveRowState::pending_download_archives, "dunvale", true, "[Подготовка]", ComponentTag::pending},
      {&ArchiveRowState::downloading_archives, "other", true, "[Загрузка]", ComponentTag::installing},  // the flag is the kit's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.text);
    // A fresh state for each row, since a mark left over from an earlier row could win over the
    // one under test.
    ArchiveRowState state;
    // A null member pointer must not be applied to the state, so rows without a mark skip the
    // insert.
    if (c.set) (state.*(c.set)).insert(c.id);
    state._monolith_building_dunvale = c.packing;
    const auto got = archive_row_status(&state, c.id, on_disk(c.id));
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.tag, c.tag);
    // The file on disk plays no part in marks(): "present" without a mark must give false.
    EXPECT_EQ(state.marks(c.id), c.set != nullptr);
  }
}

TEST(ArchiveRowState, RemovalAndDownloadTogetherReadWaitingAndClearAllEmptiesEverything) {
  ArchiveRowState state;
  state.pending_remove_archives.insert("a");
  state.downloading_archives.insert("a");
  // The waiting caption can come only from the removal set here, because pending_download_archives
  // is empty and the download mark alone would read "[Загрузка]".
  EXPECT_EQ(shown(archive_row_status(&state, "a", on_disk("a"))), "[Ожидание] pending");
  // With this mark and the flag added, clear_all has a removal, a download, a preparation and the
  // packing flag to reset.
  state.preparing_archives.insert("a");
  state._monolith_building_dunvale = true;
  state.clear_all();
  // "a" is absent on disk, so a mark that survived clear_all would show up instead of "[---]".
  EXPECT_EQ(shown(archive_row_status(&state, "a", on_disk("a"))), "[---] missing");
  EXPECT_FALSE(state._monolith_building_dunvale);
  // A null state is accepted and means no marks, which leaves the file's own status.
  EXPECT_EQ(shown(archive_row_status(nullptr, "present", on_disk("present"))), "[OK] ok");
}

}  // namespace
}  // namespace qvt
