// Desktop shortcuts: every written file passes desktop-file-validate; a Wine
// launcher started by `gio launch` hands the program its Windows path as one
// argument with the prefix; link forms, the desktop folder fallback, the
// program's own launchers; in the sandbox for the test user, links planted
// at the shortcut and at the icon cache, the icon from the real tools, and
// icoutils installed by real apt from a local repository (or not, when the
// repository cannot be reached).
#include "handlers/shortcuts/desktop_shortcut_handler.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/process/child_process.h"
#include "handlers/shortcuts/shortcut_icons.h"
#include "support/apt/apt_kit.h"
#include "support/fakes/handler_fixtures.h"
#include "support/files/pe_fixture.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/machine/user_sandbox.h"
#include "support/process/wait.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TEST_USER;

// The desktop-file-validate verdict: empty when the file passes.
std::string validation_errors(const fs::path& file) {
  if (find_program("desktop-file-validate").empty()) return "";
  auto r = test::run_subprocess({"desktop-file-validate", file.string()});
  return r.exit_code == 0 ? "" : r.all();
}

std::map<std::string, std::string> keys_of(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  return keys;
}

class TestShortcutHandler : public DesktopShortcutHandler {
 public:
  TestShortcutHandler(HandlerOptions options, std::string start_dir)
      : DesktopShortcutHandler(std::move(options)), start_dir_(std::move(start_dir)) {}
  std::string _get_script_dir() const override { return start_dir_; }

 private:
  std::string start_dir_;
};

void load(const std::vector<Json>& records) {
  Json catalog = Json::parse(R"({"components": [], "archives": []})");
  for (const auto& r : records) catalog["components"].push_back(r);
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
}

Json shortcut(const std::string& id, const Json& fields) {
  Json record = {{"id", id}, {"name", id}, {"category", "desktop_shortcut"}};
  for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
  return record;
}

class ShortcutLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string()).set("SUDO_USER", std::nullopt);
    set_gui_instance(&log_);
    fs::create_directories(home_ / "Desktop");
  }
  void TearDown() override { set_gui_instance(nullptr); }
  HandlerOptions options() {
    HandlerOptions o;
    o.status_manager = &status_;
    o.progress = [](const std::string&, double, double, const std::string&) {};
    return o;
  }
  test::TempDir home_;
  test::TempDir start_;
  test::ScopedEnv env_;
  test::LogWindow log_;
  test::RecordingStatus status_;
};

// Link forms: `url` as written, a folder as file://, a script below the
// start directory, url beside executable_path still a link; a missing
// script or no target is an error. Every file passes the validator.
TEST_F(ShortcutLocal, LinkForms) {
  const auto script = start_.write("tools/run.sh", "#!/bin/sh\n", 0755);
  struct Case {
    Json fields;
    bool ok;
    std::string url;
  };
  const Case cases[] = {
      {{{"url", "https://example.org/a?b=c&d"}}, true, "https://example.org/a?b=c&d"},
      {{{"folder_path", "/opt/data"}}, true, "file:///opt/data"},
      {{{"folder_path", "~/docs"}}, true, "file://" + (home_ / "docs").string()},
      {{{"folder_path", "https://host/share"}}, true, "https://host/share"},
      {{{"script_path", "tools/run.sh"}}, true, script.string()},
      {{{"url", "https://example.org"}, {"executable_path", "/bin/true"}}, true, "https://example.org"},
      {{{"script_path", "tools/missing.sh"}}, false, ""},
      {{{"shortcut_type", "folder"}}, false, ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    const std::string id = "link" + std::to_string(n++);
    Json fields = k.fields;
    fields["path"] = "~/Desktop/" + id + ".desktop";
    fields["check_paths"] = Json::array({id + ".desktop"});
    const Json record = shortcut(id, fields);
    load({record});
    TestShortcutHandler handler(options(), start_.path().string());
    EXPECT_EQ(handler.install(id, record), k.ok) << record.dump();
    EXPECT_EQ(status_.last(id), k.ok ? ComponentTag::ok : ComponentTag::error) << record.dump();
    const fs::path file = home_ / "Desktop" / (id + ".desktop");
    if (!k.ok) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    auto keys = keys_of(file);
    EXPECT_EQ(keys["Type"], "Link");
    EXPECT_EQ(keys["URL"], k.url);
    EXPECT_EQ(validation_errors(file), "") << record.dump();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(handler.uninstall(id, record));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(status_.last(id), ComponentTag::missing);
  }
  EXPECT_TRUE(log_.logged("Скрипт не найден: "));
  EXPECT_TRUE(log_.logged("url, script_path или folder_path не указан в конфигурации для типа 'Link'"));
}

// ~/Desktop missing: ~/Desktops/Desktop1 takes the file named by the last
// part of `path`; neither: "Создание ярлыка: ..." and error. A value with a
// line end is refused.
TEST_F(ShortcutLocal, DesktopFolderFallbackAndRefusedValues) {
  fs::remove(home_ / "Desktop");
  const Json record = shortcut("tool", {{"path", "~/Desktop/Tool.desktop"}, {"command", "/bin/true --x"},
                                        {"check_paths", Json::array({"~/Desktop/Tool.desktop"})}});
  load({record});
  TestShortcutHandler handler(options(), start_.path().string());
  EXPECT_FALSE(handler.install("tool", record));
  EXPECT_TRUE(log_.logged("Создание ярлыка: "));
  fs::create_directories(home_ / "Desktops/Desktop1");
  EXPECT_TRUE(handler.install("tool", record));
  const fs::path file = home_ / "Desktops/Desktop1/Tool.desktop";
  EXPECT_EQ(keys_of(file)["Exec"], "/bin/true --x");
  EXPECT_EQ(validation_errors(file), "");

  const Json bad = shortcut("bad", {{"path", "Bad.desktop"}, {"command", "/bin/true"}, {"comment", "line\nExec=evil"}});
  load({bad});
  EXPECT_FALSE(handler.install("bad", bad));
  EXPECT_FALSE(fs::exists(home_ / "Desktops/Desktop1/Bad.desktop"));
  EXPECT_TRUE(log_.logged("Создание ярлыка: значение Comment содержит управляющие символы"));
}

// The program's own launchers: three variants, one program present: one
// file and ok; none present: no file, missing and true; removal deletes
// every variant's file, also of absent programs; a program present but no
// desktop folder to write into: error and false.
TEST_F(ShortcutLocal, ApplicationShortcutVariants) {
  const Json record = shortcut("application_shortcut",
                               {{"shortcut_type", "application"}, {"path", "~/Desktop/QVT.desktop"},
                                {"shortcut_variants", Json::parse(R"([
                                    {"binary_name": "QVT-Morvane", "shortcut_name": "QVT-Morvane", "icon": "system-software-install",
                                     "categories": "System;Settings;"},
                                    {"binary_name": "QVT-Morvane-Auto", "desktop_file_name": "auto.desktop"},
                                    {"binary_name": "QVT-Morvane-Min", "terminal": true},
                                    {"no_binary": "x"}, "junk"])")}});
  load({record});
  TestShortcutHandler handler(options(), start_.path().string());
  EXPECT_EQ(handler._get_application_shortcut_variants(record).size(), 3u);

  EXPECT_TRUE(handler.install("application_shortcut", record));
  EXPECT_EQ(status_.last("application_shortcut"), ComponentTag::missing);
  EXPECT_TRUE(fs::is_empty(home_ / "Desktop"));
  EXPECT_TRUE(log_.logged("Не найдено подходящих бинарников для создания ярлыков application_shortcut"));

  start_.write("QVT-Morvane", "#!/bin/sh\n", 0755);
  EXPECT_TRUE(handler.install("application_shortcut", record));
  EXPECT_EQ(status_.last("application_shortcut"), ComponentTag::ok);
  const fs::path file = home_ / "Desktop/QVT-Morvane.desktop";
  auto keys = keys_of(file);
  EXPECT_EQ(keys["Exec"], "\"" + (start_ / "QVT-Morvane").string() + "\"");
  EXPECT_EQ(keys["Icon"], "system-software-install");
  EXPECT_EQ(keys["Categories"], "System;Settings;");
  EXPECT_EQ(keys["Path"], start_.path().string());
  EXPECT_EQ(validation_errors(file), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "Desktop"), fs::directory_iterator()), 1);
  EXPECT_TRUE(log_.logged("Бинарник не найден, ярлык пропущен: QVT-Morvane-Auto"));

  // Files of absent programs are removed too.
  home_.write("Desktop/auto.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(handler.uninstall("application_shortcut", record));
  EXPECT_TRUE(fs::is_empty(home_ / "Desktop"));
  EXPECT_EQ(status_.last("application_shortcut"), ComponentTag::missing);

  fs::remove(home_ / "Desktop");
  EXPECT_FALSE(handler.install("application_shortcut", record));
  EXPECT_EQ(status_.last("application_shortcut"), ComponentTag::error);
  EXPECT_TRUE(log_.logged("Не удалось создать ни одного ярлыка application_shortcut"));
}

// Linux programs: an existing file quoted with its folder as Path=, a bare
// name found on PATH, a missing one an error; arguments follow as written.
TEST_F(ShortcutLocal, LinuxPrograms) {
  const auto tool = start_.write("my tool/run$1", "#!/bin/sh\n", 0755);
  struct Case {
    Json fields;
    bool ok;
    std::string exec;
    std::string path;
  };
  const Case cases[] = {
      {{{"executable_path", tool.string()}, {"executable_args", "--a b"}}, true,
       "\"" + start_.path().string() + "/my tool/run\\\\$1\" --a b", (start_ / "my tool").string()},
      {{{"executable_path", "/nonexistent/dir/true"}, {"working_dir", "/tmp"}}, true, "\"true\"", "/tmp"},
      {{{"executable_path", "/nonexistent/qvt-no-such-tool"}}, false, "", ""},
      {{{"desktop_entry_type", "Application"}, {"script_path", "x.sh"}}, false, "", ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    const std::string id = "prog" + std::to_string(n++);
    Json fields = k.fields;
    fields["path"] = id + ".desktop";
    fields["check_paths"] = Json::array({id + ".desktop"});
    const Json record = shortcut(id, fields);
    load({record});
    TestShortcutHandler handler(options(), start_.path().string());
    EXPECT_EQ(handler.install(id, record), k.ok) << record.dump();
    if (!k.ok) continue;
    const fs::path file = home_ / "Desktop" / (id + ".desktop");
    auto keys = keys_of(file);
    EXPECT_EQ(keys["Exec"], k.exec);
    EXPECT_EQ(keys["Path"], k.path);
    EXPECT_EQ(validation_errors(file), "");
  }
  EXPECT_TRUE(log_.logged("Исполняемый файл не найден: /nonexistent/qvt-no-such-tool"));
  EXPECT_TRUE(log_.logged("executable_path, script_path или command не указан в конфигурации"));
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  fs::permissions(p, mode);
}

bool owned_by(const fs::path& p, uid_t uid) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid == uid;
}

const char* const RECORDING_WINE = R"SH(#!/bin/sh
{ echo "cwd=$(pwd -P)"; echo "WINEPREFIX=$WINEPREFIX"; for a in "$@"; do printf 'arg=%s\n' "$a"; done; echo end; } >> /opt/qvt-fakewine/calls
)SH";

// A Wine launcher for drive_c/Program Files/App/app.exe in
// /home/u/.wine-pellitor, written as root for the test user: validated,
// started by gio launch (with that WINEPREFIX and the one Windows path),
// Path= in dosdevices/c:, the 48x48 icon from the real tools in the user's
// cache; two pattern matches: the first listed; links planted at the
// shortcut and at the icon cache file leave root's canary alone.
TEST(DesktopShortcutHandler, WineLauncherForTheRealUser) {
  if (auto missing = test::pe_tools_missing(); !missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/deps.sh)";
  if (find_program("gio").empty() || !_icoutils_available()) GTEST_SKIP() << "gio or icoutils missing (scripts/deps.sh)";
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    const fs::path home = pw.pw_dir;
    const fs::path prefix = "/home/u/.wine-pellitor";
    const fs::path exe = prefix / "drive_c/Program Files/App/app.exe";
    fs::create_directories(exe.parent_path());
    c.expect(test::build_pe_with_icons(exe, {16, 32, 48}, "/opt/scratch").empty(), "program built");
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("../drive_c", prefix / "dosdevices/c:");
    test::run_subprocess({"chown", "-R", std::string(TEST_USER) + ":", "/home/u"});
    write_file("/opt/qvt-fakewine/bin/wine", RECORDING_WINE, fs::perms(0755));
    write_file("/opt/qvt-fakewine/calls", "", fs::perms(0666));
    Json wine = {{"id", "wine"}, {"category", "wine_packages"}, {"path", "/opt/qvt-fakewine/bin/wine"}};
    Json record = shortcut("app", {{"path", "~/Desktop/Tool.desktop"}, {"shortcut_name", "Tool"},
                                   {"executable_path", "drive_c/Program Files/App/app.exe"},
                                   {"wineprefix_path", prefix.string()}, {"dependencies", Json::array({"wine"})},
                                   {"check_paths", Json::array({"Tool.desktop"})}});
    load({wine, record});
    fs::create_directories(home / "Desktop");
    ::chown((home / "Desktop").c_str(), pw.pw_uid, pw.pw_gid);
    // Planted links: at the shortcut and at the icon cache file, both into root's canary folder.
    write_file("/opt/canary/keep", "keep");
    fs::create_symlink("/opt/canary/shortcut", home / "Desktop/Tool.desktop");
    const std::string cache = _cache_path_for_exe("app", exe.string());
    fs::create_directories(fs::path(cache).parent_path());
    test::run_subprocess({"chown", "-R", std::string(TEST_USER) + ":", (home / ".local").string()});
    fs::create_symlink("/opt/canary/icon.png", cache);

    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.progress = [](const std::string&, double, double, const std::string&) {};
    TestShortcutHandler handler(options, "/opt/start");
    c.expect(handler.install("app", record), "shortcut written");
    c.expect(status.last("app") == ComponentTag::ok, "status ok");
    c.expect(std::distance(fs::directory_iterator("/opt/canary"), fs::directory_iterator()) == 1 &&
                 test::TempDir::read("/opt/canary/keep") == "keep",
             "nothing written through the planted links");
    const fs::path file = home / "Desktop/Tool.desktop";
    c.expect(!fs::is_symlink(file) && owned_by(file, pw.pw_uid), "shortcut is the user's file");
    c.expect(validation_errors(file).empty(), "validates: " + validation_errors(file));
    auto keys = keys_of(file);
    c.expect(keys["Path"] == prefix.string() + "/dosdevices/c:/Program Files/App", "Path=: " + keys["Path"]);
    c.expect(keys["Icon"] == cache && !fs::is_symlink(cache) && owned_by(cache, pw.pw_uid), "icon in the user's cache");
    auto png = test::TempDir::read(cache);
    c.expect(png.size() > 24 && static_cast<unsigned char>(png[19]) == 48 && png[18] == 0, "the 48x48 PNG");

    auto launched = test::run_subprocess({"su", "-l", TEST_USER, "-c", "gio launch " + file.string()});
    c.expect(launched.exit_code == 0, "gio launch: " + launched.all());
    c.expect(test::wait_until([] { return test::TempDir::read("/opt/qvt-fakewine/calls").find("end\n") != std::string::npos; }),
             "the program started");
    const std::string calls = test::TempDir::read("/opt/qvt-fakewine/calls");
    c.expect(calls == "cwd=" + prefix.string() + "/drive_c/Program Files/App\nWINEPREFIX=" + prefix.string() +
                          "\narg=C:\\Program Files\\App\\app.exe\nend\n",
             "launched with: " + calls);

    // Two matches of a pattern: the first the folder lists.
    fs::create_directories(prefix / "drive_c/Program Files/App2");
    fs::copy_file(exe, prefix / "drive_c/Program Files/App2/app.exe");
    std::string first;
    for (const auto& e : fs::directory_iterator(prefix / "drive_c/Program Files"))
      if (first.empty() && e.path().filename().string().rfind("App", 0) == 0) first = e.path().filename().string();
    Json pattern = record;
    pattern["id"] = "pattern";
    pattern["path"] = "Pattern.desktop";
    pattern["executable_path"] = "drive_c/Program Files/App*/app.exe";
    pattern["check_paths"] = Json::array({"Pattern.desktop"});
    load({wine, pattern});
    c.expect(handler.install("pattern", pattern), "pattern shortcut");
    c.expect(keys_of(home / "Desktop/Pattern.desktop")["Path"] == prefix.string() + "/dosdevices/c:/Program Files/" + first,
             "the first listed match");
    set_gui_instance(nullptr);
  }, std::chrono::seconds(900));
}

// icoutils missing: a dummy package (carrying the real tools) in a local
// repository is installed by real apt, and the icon follows; with the
// repository out of reach: the warning, the fallback icon, the shortcut
// still written.
TEST(DesktopShortcutHandler, IcoutilsInstalledOnDemand) {
  if (auto missing = test::pe_tools_missing(); !missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/deps.sh)";
  if (!_icoutils_available()) GTEST_SKIP() << "icoutils is missing (scripts/deps.sh)";
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    const fs::path home = pw.pw_dir;
    const fs::path exe = home / "pfx/drive_c/App/app.exe";
    fs::create_directories(exe.parent_path());
    c.expect(test::build_pe_with_icons(exe, {32, 48}, "/opt/scratch").empty(), "program built");
    test::run_subprocess({"chown", "-R", std::string(TEST_USER) + ":", home.string()});
    test::DebSpec dummy;
    dummy.package = ICOUTILS_PACKAGE;
    dummy.architecture = "amd64";
    for (const char* tool : {"wrestool", "icotool"})
      dummy.files[std::string("usr/bin/") + tool] = test::TempDir::read(std::string("/usr/bin/") + tool);
    test::AptRepoSpec spec;
    spec.packages = {dummy};
    std::string error;
    c.expect(test::make_apt_repository("/opt/repo", spec, &error), "repository: " + error);
    auto purge = test::run_subprocess({"dpkg", "--purge", "icoutils"});
    c.expect(purge.exit_code == 0 && !_icoutils_available(), "icoutils removed: " + purge.all());
    auto point_apt_at = [&](const std::string& line) {
      fs::remove_all("/etc/apt/sources.list.d");
      fs::create_directories("/etc/apt/sources.list.d");
      write_file("/etc/apt/sources.list", line + "\n");
      test::run_subprocess({"apt-get", "update"});
    };
    Json wine = {{"id", "wine"}, {"category", "wine_packages"}, {"path", "/usr/bin/wine"}};
    Json record = shortcut("app", {{"path", "App.desktop"}, {"executable_path", "drive_c/App/app.exe"},
                                   {"wineprefix_path", "~/pfx"}, {"wine_source", "system"},
                                   {"check_paths", Json::array({"App.desktop"})}});
    load({wine, record});
    fs::create_directories(home / "Desktop");
    test::LogWindow log;
    set_gui_instance(&log);
    HandlerOptions options;
    options.progress = [](const std::string&, double, double, const std::string&) {};
    TestShortcutHandler handler(options, "/opt/start");

    // Out of reach first: the shortcut is still written, with the fallback icon.
    point_apt_at("deb [trusted=yes] http://127.0.0.1:9/none stable main");
    c.expect(handler.install("app", record), "written without icoutils");
    c.expect(log.logged("[ICON] Установка icoutils завершилась с ошибкой"), "apt failure warned");
    c.expect(keys_of(home / "Desktop/App.desktop")["Icon"] == ICON_FALLBACK_THEME, "fallback icon");
    c.expect(validation_errors(home / "Desktop/App.desktop").empty(), "validates");

    // The local repository: real apt installs the package, the icon is extracted.
    point_apt_at("deb [trusted=yes] file:/opt/repo stable main");
    fs::remove(home / "Desktop/App.desktop");
    c.expect(handler.install("app", record), "written with icoutils");
    c.expect(_icoutils_available(), "icoutils installed by apt");
    const std::string cache = _cache_path_for_exe("app", exe.string());
    c.expect(keys_of(home / "Desktop/App.desktop")["Icon"] == cache && owned_by(cache, pw.pw_uid),
             "icon extracted for the user");
    set_gui_instance(nullptr);
  }, std::chrono::seconds(900));
}

}  // namespace
}  // namespace qvt
