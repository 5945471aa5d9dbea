#include "core/config/settings_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fakes/handler_fixtures.h"
#include "support/process/kill_loop.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "core/platform/paths.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override { set_gui_instance(&log); }
  void TearDown() override { set_gui_instance(nullptr); }

  std::string file() const { return (dir / SETTINGS_FILE_NAME).string(); }

  TempDir dir;
  test::LogWindow log;
};

TEST_F(SettingsStore, PathIsInTheStartDirectory) {
  EXPECT_EQ(get_settings_file_path(), (fs::path(_get_start_dir()) / ".settings.json").string());
}

// The file as the other writers and earlier versions leave it: two-space
// indent, Cyrillic as UTF-8, no final newline, keys in their old places.
TEST_F(SettingsStore, WritesTheFileFormatKeepingKeyOrder) {
  dir.write(SETTINGS_FILE_NAME, R"({"windows": {"main_window": {"geometry": "1100x700+0+8"}}, "theme": {"theme_name": "dark"}})");
  ASSERT_TRUE(save_settings(Json{{"download_settings", {{"auto_cleanup", true}, {"enabled_sources", Json::array()}}},
                                 {"windows", {{"dialog_smb_auth", {{"geometry", "+300+200"}}}}},
                                 {"заметка", "Обновление ОС"}},
                            file()));
  EXPECT_EQ(TempDir::read(file()),
            "{\n"
            "  \"windows\": {\n"
            "    \"dialog_smb_auth\": {\n"
            "      \"geometry\": \"+300+200\"\n"
            "    }\n"
            "  },\n"
            "  \"theme\": {\n"
            "    \"theme_name\": \"dark\"\n"
            "  },\n"
            "  \"download_settings\": {\n"
            "    \"auto_cleanup\": true,\n"
            "    \"enabled_sources\": []\n"
            "  },\n"
            "  \"заметка\": \"Обновление ОС\"\n"
            "}");
  EXPECT_EQ(load_setting("theme", nullptr, file()), (Json{{"theme_name", "dark"}}));
  EXPECT_EQ(load_setting("tables", "нет", file()), "нет");
}

TEST_F(SettingsStore, EmptyUpdateCreatesAnEmptyObject) {
  ASSERT_TRUE(save_settings(nullptr, file()));
  EXPECT_EQ(TempDir::read(file()), "{}");
  ASSERT_TRUE(save_settings(Json::array({1}), file()));  // not an object: counts as empty
  EXPECT_EQ(TempDir::read(file()), "{}");
}

// Whatever the file holds, every read gives its default and the next save
// starts from an empty object. Only a file that exists is worth a log line.
// A damaged file is kept as "<file>.bak", byte for byte with its time, before
// that save replaces it, and the log says in Russian that the settings were
// reset and where the copy lies; a later save keeps that copy as it is.
TEST_F(SettingsStore, UnusableFilesReadAsDefaultsAndAreReplacedOnSave) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool logged;
  } cases[] = {
      {"no file", nullptr, false},
      {"list", "[1,2]", true},
      {"broken JSON", R"({"download_settings": {"auto_cleanup": tru)", true},
      {"cut short", "{\n  \"windows\": {\n    \"main_window\": {\n      \"geometry\": \"1300x800+10+20\"\n    }\n  },\n  \"tab", true},
      {"empty", "", true},
      {"invalid UTF-8", "{\"download_settings\": {\"name\": \"\xff\xfe\"}}", true},
      {"text", R"("download_settings")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = (d / SETTINGS_FILE_NAME).string();
    const std::string backup = path + ".bak";
    if (c.content) {
      d.write(SETTINGS_FILE_NAME, c.content);
      const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    }
    const size_t before = log.count("Не удалось загрузить настройку download_settings");
    EXPECT_EQ(load_setting("download_settings", Json::object(), path), Json::object());
    EXPECT_EQ(log.count("Не удалось загрузить настройку download_settings") - before, c.logged ? 1u : 0u);
    EXPECT_FALSE(fs::exists(backup)) << "a read keeps nothing aside";
    const size_t told = log.count("повреждён");
    ASSERT_TRUE(save_settings(Json{{"pre_install_checks", {{"check_disk_space", false}}}}, path));
    EXPECT_EQ(TempDir::read(path), "{\n  \"pre_install_checks\": {\n    \"check_disk_space\": false\n  }\n}");
    if (!c.content) {
      EXPECT_FALSE(fs::exists(backup));
      EXPECT_EQ(log.count("повреждён"), told);
      continue;
    }
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(TempDir::read(backup), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(log.count("повреждён"), told + 1);
    EXPECT_TRUE(log.logged("Файл настроек " + path + " повреждён (")) << join(log.lines(), "\n");
    EXPECT_TRUE(log.logged("настройки сброшены к значениям по умолчанию, прежний файл сохранён как " + backup))
        << join(log.lines(), "\n");
    EXPECT_FALSE(log.logged("json.exception")) << join(log.lines(), "\n");
    ASSERT_TRUE(save_settings(Json{{"theme", {{"theme_name", "dark"}}}}, path));
    EXPECT_EQ(TempDir::read(backup), c.content) << "a sound file is not kept";
    EXPECT_EQ(log.count("повреждён"), told + 1);
  }
}

// The read's error says in Russian what is wrong: an empty file is empty, not
// a syntax error, and a damaged one names the place of the fault, not the bytes
// around it.
TEST_F(SettingsStore, ReadErrorsNameEmptinessAndEscapeDamagedBytes) {
  struct Case {
    const char* name;
    const char* content;
    const char* error_part;
  } cases[] = {
      {"empty", "", "файл пуст"},
      {"blanks", " \n\t\n", "файл пуст"},
      {"invalid UTF-8", "{\"name\": \"\xff\xfe\"}", "файл повреждён, ошибка разбора JSON в позиции 11"},
      {"cut short", "{\"windows\": {\"main_window\": {\"geo", "файл повреждён, ошибка разбора JSON в позиции 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(SETTINGS_FILE_NAME, c.content);
    const SettingsFileRead read = read_settings_file(file());
    EXPECT_EQ(read.status, SettingsFileRead::Status::failed);
    EXPECT_NE(read.error.find(c.error_part), std::string::npos) << read.error;
    EXPECT_TRUE(is_valid_utf8(read.error)) << read.error;
  }
}

// A failed write is a DEBUG line and false; the file stays as it was.
TEST_F(SettingsStore, FailedWriteIsLoggedAndLeavesTheFile) {
  dir.write(SETTINGS_FILE_NAME, R"({"theme": {"theme_name": "dark"}})");
  EXPECT_FALSE(save_settings(Json{{"bad", std::string("\xff")}}, file()));  // not UTF-8: cannot be written
  EXPECT_TRUE(log.logged("[WARNING] Не удалось сохранить настройки: "));
  EXPECT_EQ(TempDir::read(file()), R"({"theme": {"theme_name": "dark"}})");
  EXPECT_FALSE(save_settings(Json{{"a", 1}}, (dir / "missing" / SETTINGS_FILE_NAME).string()));
}

TEST(SettingsStoreTruth, FollowsTheStoredValuesTruth) {
  const std::pair<Json, bool> cases[] = {
      {nullptr, false}, {false, false}, {true, true},   {0, false},           {1, true},
      {0.0, false},     {-2, true},     {"", false},    {"0", true},          {Json::array(), false},
      {Json::array({0}), true},         {Json::object(), false},              {Json{{"a", 0}}, true},
  };
  for (const auto& [value, truth] : cases) EXPECT_EQ(json_truthy(value), truth) << value.dump();
}

// Two writers on two threads, each owning one key, and a reader: neither key
// is ever lost and the reader never meets a file it cannot parse.
class SettingsStoreThreads : public SettingsStore {};

TEST_F(SettingsStoreThreads, TwoWritersKeepBothKeys) {
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (fs::exists(file())) {
        if (!Json::accept(TempDir::read(file()))) unreadable.fetch_add(1);
        reads.fetch_add(1);
      }
    }
  });
  std::atomic<int> lost{0};
  std::atomic<bool> window_written{false};
  std::atomic<bool> marker_written{false};
  // After a save of its own key, the other writer's key is still there once written.
  auto check = [&](const char* other, const std::atomic<bool>& other_written) {
    const bool expected = other_written.load();
    const Json content = read_settings_file(file()).content;
    if (expected && !content.contains(other)) lost.fetch_add(1);
  };
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i) {
      save_settings(Json{{"system_update_state", {{"1-8", {{"last_success_ts", i}}}}}}, file());
      marker_written = true;
      check("windows", window_written);
    }
  });
  for (int i = 0; i < 500; ++i) {
    save_settings(Json{{"windows", {{"main_window", {{"geometry", "1100x700+" + std::to_string(i) + "+8"}}}}}}, file());
    window_written = true;
    check("system_update_state", marker_written);
  }
  worker.join();
  stop = true;
  reader.join();
  const Json last = read_settings_file(file()).content;
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(last["windows"]["main_window"]["geometry"], "1100x700+499+8");
  EXPECT_EQ(last["system_update_state"]["1-8"]["last_success_ts"], 499);
  EXPECT_EQ(unreadable.load(), 0) << reads.load() << " reads";
}

// A writer killed at any moment leaves the old file or the new one.
TEST_F(SettingsStore, KilledWriterLeavesOldOrNewFile) {
  const Json versions[] = {Json{{"windows", {{"main_window", {{"geometry", "1100x700+410+150"}}}}}},
                           Json{{"windows", {{"main_window", {{"geometry", std::string(30000, '1')}}}}}}};
  ASSERT_TRUE(save_settings(versions[0], file()));
  const std::string texts[] = {format_settings_json(versions[0]), format_settings_json(versions[1])};
  int flip = 0;
  int torn = 0;
  test::KillLoopOptions loop;
  loop.rounds = 100;
  const std::string failure = test::kill_at_random_moments(
      [&] {
        flip ^= 1;
        save_settings(versions[flip], file());
      },
      loop, [&](int) {
        const std::string now = TempDir::read(file());
        torn += now != texts[0] && now != texts[1];
      });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(torn, 0);
}

// As root for a real user: the file is the user's, and a link the user
// planted at the file's name is replaced, its target left alone.
TEST(SettingsStoreSystem, RootWritesTheUsersFileAndNeverFollowsALink) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions options;
  options.create_test_user = true;
  options.env["SUDO_USER"] = test::TEST_USER;
  auto result = test::run_in_sandbox(
      [] {
        test::ChildChecks checks;
        const std::string start = "/home/qvttest/Astra";
        fs::create_directories(start);
        const auto user = lookup_account(test::TEST_USER);
        if (!checks.expect(user.has_value(), "test user known")) return checks.exit_code();
        ::chown(start.c_str(), user->uid, user->gid);
        const std::string path = start + "/" + SETTINGS_FILE_NAME;

        checks.expect(save_settings(Json{{"theme", {{"theme_name", "dark"}}}}, path), "first save");
        struct stat st {};
        checks.expect(::lstat(path.c_str(), &st) == 0 && st.st_uid == user->uid && st.st_gid == user->gid,
                      "file belongs to the user");

        const std::string secret = "/root/secret.json";
        const std::string secret_text = R"({"token": "root only"})";
        {
          FILE* f = std::fopen(secret.c_str(), "w");
          std::fputs(secret_text.c_str(), f);
          std::fclose(f);
        }
        fs::remove(path);
        fs::create_symlink(secret, path);
        checks.expect(load_setting("token", "нет", path) == "нет", "no read through the link");
        checks.expect(save_settings(Json{{"windows", Json::object()}}, path), "save over the link");
        checks.expect(TempDir::read(secret) == secret_text, "link target unchanged");
        checks.expect(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user->uid,
                      "link replaced by the user's file");
        checks.expect(TempDir::read(path) == "{\n  \"windows\": {}\n}", "content only the saved key");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
