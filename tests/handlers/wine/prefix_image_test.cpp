// Prefix images: what is refused, the two formats under one name, the
// clean-up of the live prefix (never through z:), cancel, the level and the
// wineserver that is stopped. The wineserver is a recording fake first on PATH.
#include "handlers/wine/prefix_image.h"

#include <archive_entry.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "handlers/wine/wine_environment_handler.h"
#include "support/fakes/handler_fixtures.h"
#include "support/fakes/progress_fakes.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"
#include "utils/components/component_utils.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// name -> link target ("" for files and folders)
std::map<std::string, std::string> members_of(const std::string& archive) {
  std::map<std::string, std::string> members;
  TarReader reader;
  if (!reader.open(archive)) return members;
  archive_entry* entry = nullptr;
  while (reader.next(&entry) == TarReader::Next::entry) {
    const char* link = archive_entry_symlink(entry);
    members[archive_entry_pathname(entry)] = link ? link : "";
  }
  return members;
}

bool gzip_file(const std::string& path) {
  std::string error;
  auto gz = sniff_gzip(path, error);
  return gz && *gz;
}

class PrefixImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    tmp_.write("bin/wineserver", "#!/bin/sh\necho \"$WINEPREFIX|$*\" >> " + (tmp_ / "kills").string() + "\n", 0755);
    tmp_.write("bin/wine", "#!/bin/sh\n", 0755);
    path_.set("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
    prefix_ = tmp_ / "prefix";
    tmp_.write("prefix/system.reg", "reg");
    tmp_.write("prefix/user.reg", "user");
    tmp_.write("prefix/drive_c/windows/system32/kernel32.dll", std::string(4096, 'k'));
    tmp_.write("prefix/drive_c/windows/temp/setup.tmp", "t");
    tmp_.write("prefix/drive_c/app/app.bak", "b");
    tmp_.write("prefix/winetricks.log", "corefonts\n");
    tmp_.write("prefix/drive_c/$RECYCLE.BIN/old.exe", "x");
    tmp_.write("prefix/drive_c/users/u/AppData/Local/Microsoft/Windows/Recycle/old.doc", "x");
    tmp_.write("outside/keep.log", "behind z:");
    fs::create_directories(prefix_ / "dosdevices");
    fs::create_symlink(tmp_ / "outside", prefix_ / "dosdevices/z:");
    load({{"wineprefix_path", prefix_.string()}});
    set_gui_instance(&log_);
  }
  void TearDown() override {
    set_gui_instance(nullptr);
    set_cancel_operation(false);
  }
  void load(const Json& fields) {
    Json record = {{"id", "pfx"}, {"name", "Префикс"}, {"category", "wine_environment"}};
    record.update(fields);
    build_catalog_tables(Json{{"components", Json::array({record})}, {"archives", Json::array()}}, std::nullopt);
    reset_dependency_graph();
  }
  Json record() { return *get_component_data("pfx"); }
  WineEnvironmentHandler make_handler(const std::string& kelmora = "") {
    HandlerOptions options;
    options.kelmora_dir = kelmora.empty() ? (tmp_ / "kelmora").string() : kelmora;
    WineEnvironmentTimings timings;
    timings.sleep = [](std::chrono::milliseconds) {};
    return WineEnvironmentHandler(options, timings);
  }

  test::TempDir tmp_;
  test::ScopedEnv path_;
  fs::path prefix_;
  test::LogWindow log_;
};

TEST_F(PrefixImageTest, RefusalsGiveNothing) {
  auto handler = make_handler();
  struct Case {
    Json fields;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "Компонент pfx не имеет 'wineprefix_path' в конфигурации!"},
      {{{"wineprefix_path", (tmp_ / "none").string()}}, "WINEPREFIX не найден: " + (tmp_ / "none").string()},
      {{{"wineprefix_path", (tmp_ / "outside").string()}},
       "WINEPREFIX не инициализирован (нет system.reg): " + (tmp_ / "outside").string()},
  };
  for (const auto& k : cases) {
    load(k.fields);
    EXPECT_FALSE(handler.create_wineprefix_template("pfx", record())) << k.error;
    EXPECT_TRUE(log_.logged(k.error)) << k.error;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "kelmora/WinePrefixes"));
}

// Level 6 by default: gzip, "./" members, links kept as links; logs,
// temporary files, backups and recycle bins stay out of the image while the
// live prefix keeps every one of them (they are the operator's); the packed
// prefix's wineserver is the one stopped, and the image lands in the Kelmora
// folder.
TEST_F(PrefixImageTest, DefaultLevelLeavesTemporaryFilesOutOfTheImageNotTheLivePrefix) {
  auto handler = make_handler();
  handler.wineprefix = (tmp_ / "another-prefix").string();
  auto image = handler.create_wineprefix_template("pfx", record());
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (tmp_ / "kelmora/WinePrefixes/pfx_template.tar.gz").string());
  EXPECT_TRUE(gzip_file(*image));
  auto members = members_of(*image);
  EXPECT_TRUE(members.count("./system.reg"));
  EXPECT_TRUE(members.count("./drive_c/windows/system32/kernel32.dll"));
  ASSERT_TRUE(members.count("./dosdevices/z:"));
  EXPECT_EQ(members["./dosdevices/z:"], (tmp_ / "outside").string());
  for (const auto& [name, link] : members) {
    EXPECT_EQ(name.rfind("./", 0), 0u) << name;
    for (const char* gone : {".log", ".tmp", ".bak", "RECYCLE", "Recycle"})
      EXPECT_EQ(name.find(gone), std::string::npos) << name;
  }
  EXPECT_TRUE(members.count("./drive_c/users/u/AppData/Local/Microsoft/Windows/"));
  for (const char* kept : {"winetricks.log", "drive_c/app/app.bak", "drive_c/windows/temp/setup.tmp",
                           "drive_c/$RECYCLE.BIN/old.exe",
                           "drive_c/users/u/AppData/Local/Microsoft/Windows/Recycle/old.doc"})
    EXPECT_TRUE(fs::exists(prefix_ / kept)) << kept;
  EXPECT_EQ(test::TempDir::read(tmp_ / "outside/keep.log"), "behind z:");
  EXPECT_EQ(test::TempDir::read(tmp_ / "kills"), prefix_.string() + "|-k\n");

  // Again into the same name: a warning, and the file is replaced.
  EXPECT_TRUE(handler.create_wineprefix_template("pfx", record()));
  EXPECT_TRUE(log_.logged("Архив уже существует: " + *image));
}

// Level 0: a plain tar under the .tar.gz name, into the given folder and name;
// without clean_temp the live prefix keeps its logs.
TEST_F(PrefixImageTest, LevelZeroIsAPlainTar) {
  auto handler = make_handler();
  handler._current_compression_level = 0;
  auto image = handler.create_wineprefix_template("pfx", record(), "x.tar.gz", (tmp_ / "out").string(), false);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (tmp_ / "out/x.tar.gz").string());
  EXPECT_FALSE(gzip_file(*image));
  EXPECT_TRUE(members_of(*image).count("./winetricks.log"));
  EXPECT_TRUE(fs::exists(prefix_ / "winetricks.log"));
  EXPECT_TRUE(log_.logged("уровнем сжатия 0"));
}

// Without a Kelmora folder the record's folder wins, else the start folder.
TEST_F(PrefixImageTest, OutputFolderOfTheRecord) {
  load({{"wineprefix_path", prefix_.string()}, {"template_output_dir", (tmp_ / "tpl").string()}});
  HandlerOptions options;
  WineEnvironmentTimings timings;
  timings.sleep = [](std::chrono::milliseconds) {};
  WineEnvironmentHandler handler(options, timings);
  auto image = handler.create_wineprefix_template("pfx", record());
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (tmp_ / "tpl/pfx_template.tar.gz").string());
}

// Nothing but the image itself lies in its folder (no unfinished file beside it).
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// A cancel while tar runs: nothing, the stage "Ошибка архивации", and the
// image made before is left as it was.
TEST_F(PrefixImageTest, CancelWhilePacking) {
  // tar waits for the test before it packs; the listing never comes.
  const auto fifo = tmp_ / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tmp_.write("bin/tar", "#!/bin/sh\ntouch " + (tmp_ / "tar-started").string() + "\nread x < " + fifo.string() +
                            "\nexec /bin/tar \"$@\"\n", 0755);
  test::GlobalRecordingPanel panel;
  auto handler = make_handler();
  tmp_.write("kelmora/WinePrefixes/pfx_template.tar.gz", "the earlier image");
  std::thread canceller([&] {
    test::wait_until([&] { return fs::exists(tmp_ / "tar-started"); });
    set_cancel_operation(true);
  });
  auto image = handler.create_wineprefix_template("pfx", record());
  canceller.join();
  EXPECT_FALSE(image);
  EXPECT_TRUE(log_.logged("Создание архива: "));
  EXPECT_FALSE(log_.logged("Архив создан успешно"));
  panel.flush();
  EXPECT_NE(panel.view->stage_text.find("Ошибка архивации"), std::string::npos) << panel.view->stage_text;
  EXPECT_EQ(test::TempDir::read(tmp_ / "kelmora/WinePrefixes/pfx_template.tar.gz"), "the earlier image");
  EXPECT_EQ(files_in(tmp_ / "kelmora/WinePrefixes"), std::vector<std::string>{"pfx_template.tar.gz"});
}

// The pack check refuses an image tar cannot list; the image made before stays.
TEST_F(PrefixImageTest, DamagedImageIsRefused) {
  // A tar that writes garbage instead of an archive.
  tmp_.write("bin/tar", "#!/bin/sh\ncase \"$1\" in -t*) exec /bin/tar \"$@\";; esac\necho garbage > \"$2\"\n", 0755);
  tmp_.write("images/bad.tar.gz", "the earlier image");
  auto image = _create_archive_system_tar_max_compression(prefix_.string(), (tmp_ / "images/bad.tar.gz").string(),
                                                          std::chrono::steady_clock::now(), 6,
                                                          PrefixImageSeams{[](std::chrono::milliseconds) {}});
  EXPECT_FALSE(image);
  EXPECT_TRUE(log_.logged(" Архив поврежден или не может быть открыт"));
  EXPECT_EQ(test::TempDir::read(tmp_ / "images/bad.tar.gz"), "the earlier image");
  EXPECT_EQ(files_in(tmp_ / "images"), std::vector<std::string>{"bad.tar.gz"});
}

}  // namespace
}  // namespace qvt
