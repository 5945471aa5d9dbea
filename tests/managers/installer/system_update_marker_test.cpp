/*
 * Checks how a successful OS update is recorded for one platform build in the JSON settings file
 * and read back from it. Each test writes a settings file into a temporary folder, takes a marker
 * object from the fixture's factory, and compares both the object's answers and the stored text.
 * The factory injects the file path, the platform and a fixed clock, and the fixture sets the time
 * zone to UTC, so the written times are reproducible. A marker object goes on using the state it
 * has read, so a test that wants the file read afresh has to build another one.
 */
#include "managers/installer/system_update_marker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/config/settings_store.h"
#include "support/fakes/handler_fixtures.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

using test::TempDir;

constexpr std::time_t MARKER_NOW = 1765800000;  // 2025-12-15 12:00:00 UTC

class SystemUpdateMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_gui_instance(&log); }
  void TearDown() override { set_gui_instance(nullptr); }

  std::string file() const { return (dir / SETTINGS_FILE_NAME).string(); }
  // An empty path selects the fixture's own settings file. The platform callback reads the member
  // when it is called, so a test changes the build by assigning platform; because it captures
  // this, a marker must not outlive the fixture.
  SystemUpdateMarker marker(std::string path = "") {
    SystemUpdateMarkerSettings settings;
    settings.settings_path = path.empty() ? file() : path;
    settings.current_platform = [this] { return platform; };
    settings.now = [] { return MARKER_NOW; };
    return SystemUpdateMarker(settings);
  }

  // Local time is UTC for the test; the zone is read again once TZ is restored.
  struct ZoneReread {
    // Members are destroyed in reverse order: utc_ goes first and puts TZ back, then this
    // destructor makes the C library read it. With the two members swapped, the process would stay
    // on UTC after the test.
    ~ZoneReread() { ::tzset(); }
  } zone_reread_;
  struct Utc {
    test::ScopedEnv tz{"TZ", "UTC"};
    // The tz member is constructed before this body runs, so tzset already sees UTC.
    Utc() { ::tzset(); }
  } utc_;
  TempDir dir;
  test::LogWindow log;
  std::string platform = "1-8";
};

TEST_F(SystemUpdateMarkerTest, StoredValueDecidesWhetherThePlatformHasAMarker) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file
    bool marker;
  };
  // Only last_success_ts counts: an entry holding just the readable time has no marker, and
  // neither does a zero. Broken JSON or a wrong type at any level means no marker rather than an
  // error.
  const Case cases[] = {
      {"no file", nullptr, false},
      {"broken file", "{\"system_update_state\": {", false},
      {"file holds a list", "[1, 2]", false},
      {"no key", R"({"theme": {}})", false},
      {"state is a list", R"({"system_update_state": [{"last_success_ts": 5}]})", false},
      {"entry is a number", R"({"system_update_state": {"1-8": 5}})", false},
      {"entry without last_success_ts", R"({"system_update_state": {"1-8": {"last_success_time": "2025-01-01 10:00:00"}}})", false},
      {"last_success_ts zero", R"({"system_update_state": {"1-8": {"last_success_ts": 0}}})", false},
      {"only another platform", R"({"system_update_state": {"1-7": {"last_success_ts": 1700000000}}})", false},
      {"this platform", R"({"system_update_state": {"1-8": {"last_success_ts": 1700000000}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file has to go, or the case with a null file would read it.
    std::filesystem::remove(file());
    if (c.file) dir.write(SETTINGS_FILE_NAME, c.file);
    SystemUpdateMarker m = marker();
    EXPECT_EQ(m._has_system_update_marker(), c.marker);
    // Even when the stored state is a list or the file cannot be parsed, the loaded state is an
    // object, so an entry can be added to it by key.
    EXPECT_TRUE(m._load_system_update_state().is_object());
  }
}

// The write replaces only the platform's entry of the one key: the other
// platforms, the other keys and their order stay, and the file keeps its format.
TEST_F(SystemUpdateMarkerTest, SuccessWritesThePlatformEntryAndKeepsEverythingElse) {
  // The 1-8 entry starts without a timestamp, so there is no marker until the success is recorded;
  // its old time "x" must be replaced.
  dir.write(SETTINGS_FILE_NAME,
            R"({"windows": {"main_window": {"geometry": "1100x700"}}, )"
            R"("system_update_state": {"1-7": {"last_success_ts": 1700000000, "last_success_time": "2023-11-14 22:13:20"}, "1-8": {"last_success_time": "x"}}, )"
            R"("pre_install_checks": {"check_disk_space": true}})");
  SystemUpdateMarker m = marker();
  ASSERT_FALSE(m._has_system_update_marker());
  ASSERT_TRUE(m._mark_system_update_success());
  EXPECT_TRUE(m._has_system_update_marker());
  EXPECT_EQ(m.last_success_time(), "2025-12-15 12:00:00");
  // Comparing the whole text also fixes the two-space indent, the key order and the absence of a
  // final newline.
  EXPECT_EQ(TempDir::read(file()),
            "{\n"
            "  \"windows\": {\n"
            "    \"main_window\": {\n"
            "      \"geometry\": \"1100x700\"\n"
            "    }\n"
            "  },\n"
            "  \"system_update_state\": {\n"
            "    \"1-7\": {\n"
            "      \"last_success_ts\": 1700000000,\n"
            "      \"last_success_time\": \"2023-11-14 22:13:20\"\n"
            "    },\n"
            "    \"1-8\": {\n"
            "      \"last_success_ts\": 1765800000,\n"
            "      \"last_success_time\": \"2025-12-15 12:00:00\"\n"
            "    }\n"
            "  },\n"
            "  \"pre_install_checks\": {\n"
            "    \"check_disk_space\": true\n"
            "  }\n"
            "}");
  // A new installer reads what was written.
  EXPECT_TRUE(marker()._has_system_update_marker());
}

// A list cannot hold entries by platform, so its contents are dropped, while the unrelated theme
// key survives.
TEST_F(SystemUpdateMarkerTest, AListStateIsReplacedByAProperObject) {
  dir.write(SETTINGS_FILE_NAME, R"({"system_update_state": ["1-8"], "theme": {"theme_name": "dark"}})");
  SystemUpdateMarker m = marker();
  EXPECT_FALSE(m._has_system_update_marker());
  ASSERT_TRUE(m._mark_system_update_success());
  const Json stored = load_setting(SYSTEM_UPDATE_STATE_KEY, nullptr, file());
  EXPECT_EQ(stored, Json::parse(R"({"1-8": {"last_success_ts": 1765800000, "last_success_time": "2025-12-15 12:00:00"}})"));
  EXPECT_EQ(load_setting("theme", nullptr, file()), Json::parse(R"({"theme_name": "dark"})"));
}

TEST_F(SystemUpdateMarkerTest, PlatformKeyIsTheTrimmedBuildOrUnknown) {
  const std::pair<std::string, std::string> cases[] = {
      {"1-7", "1-7"}, {" 1-8\n", "1-8"}, {"", "unknown"}, {"  ", "unknown"}, {"unknown", "unknown"}};
  for (const auto& [build, key] : cases) {
    platform = build;
    EXPECT_EQ(marker()._platform_key(), key) << "build '" << build << "'";
  }
  platform = "";
  SystemUpdateMarker m = marker();
  ASSERT_TRUE(m._mark_system_update_success());
  EXPECT_TRUE(load_setting(SYSTEM_UPDATE_STATE_KEY, nullptr, file()).contains("unknown"));
}

// The key is read once per installer; a failed save still leaves this
// installer's marker set, with a warning naming the cause.
TEST_F(SystemUpdateMarkerTest, ReadOnceAndAFailedSaveKeepsTheMarkInMemory) {
  dir.write(SETTINGS_FILE_NAME, R"({"system_update_state": {"1-8": {"last_success_ts": 1700000000}}})");
  SystemUpdateMarker m = marker();
  ASSERT_TRUE(m._has_system_update_marker());
  // The file is emptied behind the marker's back; a second read would now find nothing.
  dir.write(SETTINGS_FILE_NAME, "{}");
  EXPECT_TRUE(m._has_system_update_marker());

  // The parent folder does not exist, so the save fails, and the failed save must not create that
  // folder.
  SystemUpdateMarker unwritable = marker((dir / "missing-folder" / SETTINGS_FILE_NAME).string());
  EXPECT_FALSE(unwritable._mark_system_update_success());
  EXPECT_TRUE(unwritable._has_system_update_marker());
  EXPECT_TRUE(log.logged("[WARNING] Не удалось сохранить маркер успешного обновления ОС: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

}  // namespace
}  // namespace qvt
