// The winetricks handler: the verb confirmed by a whole word of winetricks.log,
// and removal by check paths (the Microsoft.NET rule, shared Windows folders
// kept, nothing deleted through a planted link). Runs as root without
// SUDO_USER with HOME pointed at a test folder, so the recording winetricks
// runs directly.
#include "handlers/wine/winetricks_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "support/fakes/handler_fixtures.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

TEST(WinetricksHandler, VerbIsMatchedAsAWholeWord) {
  struct Case {
    const char* text;
    const char* verb;
    bool found;
  };
  const Case cases[] = {
      {"dotnet48\n", "dotnet48", true},        {"vcrun2019 dotnet48 corefonts", "dotnet48", true},
      {"dotnet48x\n", "dotnet48", false},      {"xdotnet48\n", "dotnet48", false},
      {"d3dx9_43\n", "d3dx9", false},          {"w_dotnet48\n", "dotnet48", false},
      {"dotnet48.1\n", "dotnet48", true},      {"", "dotnet48", false},
      {"dotnet48x dotnet48", "dotnet48", true}, {"a+b\n", "a+b", true},
  };
  for (const auto& k : cases) EXPECT_EQ(WinetricksHandler::names_verb(k.text, k.verb), k.found) << k.text << " / " << k.verb;
}

class WinetricksHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string()).set("SUDO_USER", std::nullopt);
    set_gui_instance(&log_);
    // The recording winetricks writes its arguments into winetricks.log.
    tmp_.write(".cache/winetricks/winetricks",
               "#!/bin/sh\ncase \"$*\" in *'list dlls'*) exit 0;; esac\nshift\necho \"$@\" >> \"$WINEPREFIX/winetricks.log\"\n",
               0755);
    fs::create_directories(prefix() / "drive_c/windows/Fonts");
    load();
  }
  void TearDown() override { set_gui_instance(nullptr); }
  fs::path prefix() const { return tmp_ / ".wine-pellitor"; }
  void load() {
    build_catalog_tables(Json::parse(R"({"components": [
      {"id": "tovrix_wineprefix", "category": "wine_environment", "wineprefix_path": "~/.wine-pellitor"},
      {"id": "dotnet48", "category": "winetricks",
       "check_paths": ["drive_c/windows/Microsoft.NET/Framework/v4.0.30319/clr.dll"]},
      {"id": "corefonts", "category": "winetricks", "check_paths": ["drive_c/windows/Fonts/arial.ttf"]},
      {"id": "tahoma", "category": "winetricks", "check_paths": ["drive_c/windows/Fonts/tahoma.ttf"]},
      {"id": "app", "category": "winetricks", "check_paths": ["drive_c/Program Files/App/bin/app.exe"]},
      {"id": "linked", "category": "winetricks", "check_paths": ["drive_c/link/sub/file.dll"]},
      {"id": "nopaths", "category": "winetricks"},
      {"id": "mismatch", "category": "winetricks", "command_name": "dotnet48", "check_paths": ["drive_c/none.dll"]}
    ], "archives": []})"),
                        std::nullopt);
    reset_dependency_graph();
  }
  Json record(const std::string& id) { return *get_component_data(id); }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  test::LogWindow log_;
  test::RecordingStatus status_;
  HandlerOptions options() {
    HandlerOptions o;
    o.status_manager = &status_;
    o.progress = [](const std::string&, double, double, const std::string&) {};
    return o;
  }
};

// The verb ran and winetricks.log names it: ok. Another component whose
// log line only contains its verb as part of a word, and whose check paths
// are missing: error with both lines.
TEST_F(WinetricksHandlerTest, InstallIsConfirmedByTheLogOrTheCheck) {
  WinetricksHandler handler(options());
  EXPECT_TRUE(handler.install("corefonts", record("corefonts")));
  EXPECT_EQ(status_.history("corefonts"), (std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok}));
  EXPECT_TRUE(log_.logged("Компонент corefonts успешно установлен через winetricks"));
  EXPECT_TRUE(log_.logged("[WINETRICKS CACHE CHECK] [FAIL] ПРОВЕРКА НЕ ПРОЙДЕНА: Отсутствуют файлы: кэш пуст"));
  EXPECT_TRUE(log_.logged("[WINETRICKS CACHE CHECK] Fallback включен"));

  std::ofstream(prefix() / "winetricks.log", std::ios::trunc) << "dotnet48x\n";
  tmp_.write(".cache/winetricks/winetricks", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_FALSE(handler.install("mismatch", record("mismatch")));
  EXPECT_EQ(status_.last("mismatch"), ComponentTag::error);
  EXPECT_TRUE(log_.logged("Команда winetricks завершилась успешно, но компонент mismatch не установлен"));
  EXPECT_TRUE(log_.logged("Проверка статуса компонента не подтвердила установку"));
}

TEST_F(WinetricksHandlerTest, RemovalByCheckPaths) {
  const fs::path windows = prefix() / "drive_c/windows";
  tmp_.write(".wine-pellitor/drive_c/windows/Microsoft.NET/Framework/v4.0.30319/clr.dll", "x");
  tmp_.write(".wine-pellitor/drive_c/windows/Microsoft.NET/Framework64/other.dll", "x");
  tmp_.write(".wine-pellitor/drive_c/windows/Fonts/arial.ttf", "x");
  tmp_.write(".wine-pellitor/drive_c/windows/Fonts/tahoma.ttf", "x");
  tmp_.write(".wine-pellitor/drive_c/Program Files/App/bin/app.exe", "x");
  tmp_.write(".wine-pellitor/drive_c/Program Files/App/bin/app.dll", "x");
  tmp_.write(".cache/winetricks/dotnet48/ndp48.exe", "x");
  tmp_.write("outside/sub/file.dll", "keep");
  fs::create_symlink(tmp_ / "outside", prefix() / "drive_c/link");

  WinetricksHandler handler(options());
  // Microsoft.NET: the whole folder below the cut, and the verb's cache.
  EXPECT_TRUE(handler.uninstall("dotnet48", record("dotnet48")));
  EXPECT_FALSE(fs::exists(windows / "Microsoft.NET"));
  EXPECT_FALSE(fs::exists(tmp_ / ".cache/winetricks/dotnet48"));
  EXPECT_EQ(status_.last("dotnet48"), ComponentTag::missing);

  // Two font components: removing one leaves the other's fonts.
  EXPECT_TRUE(handler.uninstall("corefonts", record("corefonts")));
  EXPECT_FALSE(fs::exists(windows / "Fonts/arial.ttf"));
  EXPECT_TRUE(fs::exists(windows / "Fonts/tahoma.ttf"));
  EXPECT_TRUE(check_component_status("tahoma"));

  // Any other file: its containing folder.
  EXPECT_TRUE(handler.uninstall("app", record("app")));
  EXPECT_FALSE(fs::exists(prefix() / "drive_c/Program Files/App/bin"));
  EXPECT_TRUE(fs::exists(prefix() / "drive_c/Program Files/App"));

  // A check path through a planted link deletes nothing outside.
  EXPECT_FALSE(handler.uninstall("linked", record("linked")));
  EXPECT_EQ(test::TempDir::read(tmp_ / "outside/sub/file.dll"), "keep");
  EXPECT_EQ(status_.last("linked"), ComponentTag::error);

  // No check paths: nothing to remove, missing.
  EXPECT_TRUE(handler.uninstall("nopaths", record("nopaths")));
  EXPECT_EQ(status_.last("nopaths"), ComponentTag::missing);
  EXPECT_TRUE(log_.logged("Не указаны check_paths для nopaths, удаление невозможно"));
}

}  // namespace
}  // namespace qvt
