#include "core/config/sources.h"
#include "support/files/test_paths.h"

#include <gtest/gtest.h>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {

const std::filesystem::path EDGE = qvt::test::test_data_dir() / "catalog" / "edge";

TEST(Sources, ListsKeepOrderAndDropBadEntries) {
  Json s = load_sources(EDGE / "extern.dat");
  set_sources_tables(s);
  ASSERT_EQ(update_sources_config().size(), 1u);
  ASSERT_EQ(component_sources_config().size(), 3u);
  EXPECT_TRUE(repository_sources_config().empty()) << "a non-list value counts as empty";
  ASSERT_EQ(repository_presets_config().size(), 1u);

  SourceRecord git(update_sources_config()[0]);
  EXPECT_EQ(git.type(), "git") << "type is compared in lower case";
  EXPECT_EQ(git.git_branch(), "master");

  SourceRecord smb(component_sources_config()[0]);
  EXPECT_EQ(smb.id(), "smb1");
  EXPECT_EQ(smb.priority(), 1);
  EXPECT_EQ(smb.param("share"), "Install");

  SourceRecord ftp(component_sources_config()[1]);
  EXPECT_EQ(ftp.name(), "Неизвестный источник");
  EXPECT_EQ(ftp.priority(), 999);
  EXPECT_TRUE(ftp.enabled());
  EXPECT_EQ(ftp.ftp_port(), 21);

  SourceRecord gd(component_sources_config()[2]);
  EXPECT_FALSE(gd.enabled());
  EXPECT_EQ(gd.gdrive_folder_ids(), (std::vector<std::string>{"id1", "id2", "id3"}));

  RepositoryPresetRecord preset(repository_presets_config()[0]);
  EXPECT_EQ(preset.platform(), "1-7");
  EXPECT_EQ(preset.components(), "main contrib");
  set_sources_tables(Json::object());
}

TEST(Sources, BadFilesGiveFourEmptyLists) {
  const Json empty = Json::parse(
      R"({"update_sources": [], "component_sources": [], "repository_sources": [], "repository_presets": []})");
  for (const char* content : {"", "[1, 2]", "{\"update_sources\": [", "\"text\"", "{\"update_sources\": \"\xc3\x28\"}"}) {
    test::TempDir dir;
    std::filesystem::path file = dir / "extern.dat";
    if (*content) dir.write("extern.dat", content);
    EXPECT_EQ(load_sources(file), empty) << content;
  }
}

TEST(Sources, RepositoryBaseFolder) {
  const Json recs = Json::parse(R"([
    {"type": "local", "params": {"path": "/srv/repo"}},
    {"type": "smb", "params": {"path": "astra/1.8"}},
    {"type": "smb", "params": {"mount_point": "/mnt/repo", "path": "/x"}},
    {"type": "smb", "params": {"mount_point": "/mnt/repo"}},
    {"type": "nfs", "params": {"path": "/x"}}])");
  const char* expected[] = {"/srv/repo", "/mnt/Install/astra/1.8", "/mnt/repo/x", "/mnt/repo", ""};
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(RepositorySourceRecord(recs[i]).base_folder(), expected[i]) << i;
}

}  // namespace
}  // namespace qvt
