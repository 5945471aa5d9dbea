// The offline repository's line: entered once, enabled again when disabled,
// and the two offline-only operations over one file or all of them.
#include <gtest/gtest.h>

#include <fstream>

#include "repos/apt_sources_list.h"
#include "support/apt/apt_kit.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Written without a slash after offline-repo. The first test also feeds a line that has the slash,
// and the two must count as the same repository.
constexpr const char* OFFLINE_LINE = "deb [trusted=yes check-valid-until=no] file:///var/cache/apt/offline-repo 1.7_x86-64 main";

class AptOfflineEntry : public ::testing::Test {
 protected:
  // root is built from tmp and lists from root, so the three members must stay declared in this
  // order: C++ initializes members as they are declared, not as they stand in this list.
  AptOfflineEntry() : root(tmp / "root"), lists(root.repo_paths()) {}
  void write(const fs::path& file, const std::string& content) const {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  test::TempDir tmp;
  test::AptConfigRoot root;
  AptSourcesList lists;
};

TEST_F(AptOfflineEntry, AddedOnceAndEnabledAgain) {
  write(root.sources_list(), "deb http://h/r d main\n");
  auto [ok, message] = lists.ensure_offline_repo_in_list("1.7_x86-64");
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "Офлайн-репозиторий добавлен в APT");
  EXPECT_EQ(test::TempDir::read(root.sources_list()), "deb http://h/r d main\n" + std::string(OFFLINE_LINE) + "\n");
  // This disabled line differs from OFFLINE_LINE by the slash after offline-repo. It must still be
  // recognised and merely lose its "# ", slash kept, instead of a second line being added below
  // it.
  write(root.sources_list(), "# deb [trusted=yes check-valid-until=no] file:///var/cache/apt/offline-repo/ 1.7_x86-64 main\n");
  std::tie(ok, message) = lists.ensure_offline_repo_in_list("1.7_x86-64");
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "Офлайн-репозиторий уже добавлен");
  EXPECT_EQ(test::TempDir::read(root.sources_list()),
            "deb [trusted=yes check-valid-until=no] file:///var/cache/apt/offline-repo/ 1.7_x86-64 main\n");
  // Only the target file counts: one in a drop-in file does not.
  write(root.sources_list(), "");
  write(root.sources_list_d() / "offline.list", std::string(OFFLINE_LINE) + "\n");
  EXPECT_EQ(lists.ensure_offline_repo_in_list("1.7_x86-64").second, "Офлайн-репозиторий добавлен в APT");
}

TEST_F(AptOfflineEntry, OnlyOfflineActiveAndDisablingTheRest) {
  const auto dropin = root.sources_list_d() / "offline.list";
  write(root.sources_list(), "# deb http://h/r d main\n");
  write(dropin, std::string(OFFLINE_LINE) + "\n");
  EXPECT_TRUE(lists.is_only_offline_repo_active());
  // With a file named, the drop-in's enabled offline line no longer counts, and the main list has
  // nothing but a disabled entry, so the answer turns to false.
  EXPECT_FALSE(lists.is_only_offline_repo_active(root.sources_list().string()));
  write(root.sources_list(), "deb http://h/r d main\n# c\n");
  EXPECT_FALSE(lists.is_only_offline_repo_active());
  auto [ok, message] = lists.disable_all_repos_except_offline();
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "Остальные репозитории отключены");
  // Just the enabled http line gains "# ". The plain comment "# c" is no repository and comes back
  // as it was.
  EXPECT_EQ(test::TempDir::read(root.sources_list()), "# deb http://h/r d main\n# c\n");
  EXPECT_EQ(test::TempDir::read(dropin), std::string(OFFLINE_LINE) + "\n");
  EXPECT_TRUE(lists.is_only_offline_repo_active());
  // The http line is already disabled, so a repeated call has nothing to switch off and says so
  // with another message.
  EXPECT_EQ(lists.disable_all_repos_except_offline().second, "Остальные уже отключены");
  // The offline entry itself is not enabled by it; none enabled is not offline-only.
  write(dropin, "# " + std::string(OFFLINE_LINE) + "\n");
  EXPECT_EQ(lists.disable_all_repos_except_offline().second, "Остальные уже отключены");
  EXPECT_FALSE(lists.is_only_offline_repo_active());
}

}  // namespace
}  // namespace qvt
