#include "core/config/update_source_settings.h"

#include <gtest/gtest.h>

#include "core/config/settings_store.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

using test::TempDir;

class UpdateSourceSettings : public ::testing::Test {
 protected:
  std::string file() const { return (dir / SETTINGS_FILE_NAME).string(); }
  TempDir dir;
};

// Switches given as numbers are stored as booleans and replace the whole
// record; the filter then keeps the list's order and drops what is off.
TEST_F(UpdateSourceSettings, SwitchesAndFilterFollowOneTable) {
  dir.write(SETTINGS_FILE_NAME, R"({"update_check_sources_enabled": {"old": false}, "theme": {}})");
  ASSERT_TRUE(save_update_source_settings(Json{{"smb", 1}, {"ftp", 0}, {"git", "да"}}, file()));
  EXPECT_EQ(load_setting(UPDATE_CHECK_SOURCES_SETTINGS_KEY, nullptr, file()),
            (Json{{"smb", true}, {"ftp", false}, {"git", true}}));  // "old" dropped
  EXPECT_EQ(load_update_source_settings(Json::array({"gdrive", "ftp"}), file()),
            (Json{{"smb", true}, {"ftp", false}, {"git", true}, {"gdrive", true}}));

  struct Source {
    Json record;
    bool kept;
  } sources[] = {
      {Json{{"id", "gdrive"}}, true},                         // no member: on
      {Json{{"id", "smb"}, {"enabled", true}}, true},         // switched on
      {Json{{"id", "ftp"}}, false},                           // switched off
      {Json{{"id", "git"}, {"enabled", false}}, false},       // disabled in the sources file
      {Json{{"id", "http1"}, {"enabled", 0}}, false},         //
      {Json{{"id", "http2"}, {"enabled", ""}}, false},        //
      {Json{{"id", "http3"}, {"enabled", nullptr}}, false},   // null excludes even when switched on
      {Json{{"id", "http4"}, {"enabled", "yes"}}, true},      //
      {Json{{"id", ""}}, false},                              // no id
      {Json{{"name", "без id"}}, false},                      //
      {Json::array({"smb"}), false},                          // not a record
  };
  Json list = Json::array();
  Json expected = Json::array();
  for (const auto& s : sources) {
    list.push_back(s.record);
    if (s.kept) expected.push_back(s.record);
  }
  EXPECT_EQ(filter_update_sources_by_settings(list, file()), expected);
}

TEST_F(UpdateSourceSettings, OddRecordsReadAsEmpty) {
  dir.write(SETTINGS_FILE_NAME, R"({"update_check_sources_enabled": ["smb"]})");
  EXPECT_EQ(load_update_source_settings(Json::array({"smb"}), file()), (Json{{"smb", true}}));
  EXPECT_EQ(load_update_source_settings(nullptr, file()), Json::object());
  ASSERT_TRUE(save_update_source_settings(Json::array({"smb"}), file()));
  EXPECT_EQ(load_setting(UPDATE_CHECK_SOURCES_SETTINGS_KEY, nullptr, file()), Json::object());
  EXPECT_EQ(filter_update_sources_by_settings(Json::object(), file()), Json::array());
}

}  // namespace
}  // namespace qvt
