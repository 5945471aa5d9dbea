// The main application: where the installer comes from, the installer run as
// the real user with its eight Wine variables, the start script (the eight
// lines, run by the user), removal by listed paths, and root's writes that a
// planted link must not carry out of the user's home. The local tests run
// as root without SUDO_USER with HOME at a test folder; the installer runs
// in the sandbox for the test user, with a recording fake Wine.
#include "handlers/wine/application_handler.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "handlers/wine/winetricks_manager.h"
#include "support/fakes/handler_fixtures.h"
#include "support/peers/http_test_server.h"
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

const char* const FAKE_WINE_DIR = "/opt/qvt-fakewine";

// Records who ran it, where, its arguments and the Wine variables, one
// "key=value" per line and "end" after each call; an installer run makes the
// program the check paths look for.
const char* const APP_FAKE_WINE = R"SH(#!/bin/sh
d=/opt/qvt-fakewine
{
  echo "user=$(id -un)"
  echo "cwd=$PWD"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  for v in WINEPREFIX WINEDEBUG WINE WINEARCH WINEBUILD WINEDLLOVERRIDES WINEDLLPATH DISPLAY; do
    eval "[ -n \"\${$v+x}\" ]" && echo "$v=$(printenv $v)"
  done
  echo end
} >> "$d/calls"
case "$1" in
  *.exe) [ "$1" = Tovrix.exe ] && exit 0
         mkdir -p "$WINEPREFIX/drive_c/Program Files/Pellitor/Tovrix_64_1/Tovrix/Common"
         : > "$WINEPREFIX/drive_c/Program Files/Pellitor/Tovrix_64_1/Tovrix/Common/Tovrix.exe" ;;
esac
exit "$(cat "$d/exit" 2>/dev/null || echo 0)"
)SH";

void write_app_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  fs::permissions(p, mode);
}

void install_fake_wine() {
  fs::remove_all(FAKE_WINE_DIR);
  write_app_file(fs::path(FAKE_WINE_DIR) / "bin/wine", APP_FAKE_WINE, fs::perms(0755));
  write_app_file(fs::path(FAKE_WINE_DIR) / "calls", "", fs::perms(0666));
  fs::permissions(FAKE_WINE_DIR, fs::perms(01777));
}

// Each call of the fake Wine as its lines.
std::vector<std::vector<std::string>> wine_calls() {
  std::ifstream in(fs::path(FAKE_WINE_DIR) / "calls");
  std::vector<std::vector<std::string>> calls(1);
  for (std::string line; std::getline(in, line);) {
    if (line == "end") calls.emplace_back();
    else calls.back().push_back(line);
  }
  calls.pop_back();
  return calls;
}

// `installer`: the record's installer_file; `prefix`: its wineprefix_path.
void load_app_catalog(const std::string& prefix, const std::string& installer, const Json& extra = Json::object()) {
  Json catalog = Json::parse(R"({"components": [
      {"id": "wine", "category": "wine_packages", "path": "/opt/qvt-fakewine/bin/wine"},
      {"id": "tovrix", "name": "Tovrix", "category": "application", "dependencies": ["wine"],
       "install_method": "wine_executable", "uninstall_method": "wine_executable", "source_dir": "Tovrix",
       "check_paths": ["drive_c/Program Files/Pellitor/Tovrix_64_*/Tovrix/Common/Tovrix.exe"],
       "uninstall_paths": ["drive_c/Program Files/Pellitor"]},
      {"id": "tovrix_start_script", "name": "Скрипт", "category": "application", "dependencies": ["tovrix"],
       "install_method": "script_creation", "uninstall_method": "script_removal", "check_paths": ["~/start-tovrix.sh"]}
    ], "archives": []})");
  catalog["components"][1]["wineprefix_path"] = prefix;
  catalog["components"][1]["installer_file"] = installer;
  catalog["components"][2]["wineprefix_path"] = prefix;
  for (auto it = extra.begin(); it != extra.end(); ++it) catalog["components"][1][it.key()] = it.value();
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
}

Json record_application_handler(const std::string& id) { return *get_component_data(id); }

// A handler whose start directory is a test folder.
class TestApplicationHandler : public ApplicationHandler {
 public:
  TestApplicationHandler(HandlerOptions options, std::string start_dir)
      : ApplicationHandler(std::move(options), instant()), start_dir_(std::move(start_dir)) {}
  std::string _get_script_dir() const override { return start_dir_; }
  static ApplicationTimings instant() {
    ApplicationTimings t;
    t.sleep = [](std::chrono::milliseconds) {};
    return t;
  }

 private:
  std::string start_dir_;
};

class ApplicationLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string()).set("SUDO_USER", std::nullopt);
    set_gui_instance(&log_);
    load_app_catalog("~/pfx", "Setup.exe");
  }
  void TearDown() override { set_gui_instance(nullptr); }
  HandlerOptions options(const std::string& kelmora = "") {
    HandlerOptions o;
    o.status_manager = &status_;
    o.kelmora_dir = kelmora;
    o.progress = [](const std::string&, double, double, const std::string&) {};
    return o;
  }
  fs::path cache() const { return home_ / ".cache/winetricks/tovrix/Setup.exe"; }

  test::TempDir home_;
  test::TempDir start_;
  test::ScopedEnv env_;
  test::LogWindow log_;
  test::RecordingStatus status_;
};

// The cache beats a newer file in the folder even with priority "directory";
// without the cache the folder's file is copied in with its mode and times;
// without fallback and without a Kelmora folder the archive step is skipped
// and the folder is not tried.
TEST_F(ApplicationLocal, InstallerSources) {
  start_.write("Tovrix/Setup.exe", "folder copy", 0750);
  TestApplicationHandler handler(options(), start_.path().string());
  load_app_catalog("~/pfx", "Setup.exe", Json{{"source_priority", "directory"}});
  write_app_file(cache(), "cached");
  EXPECT_EQ(handler._find_installer_file("tovrix", record_application_handler("tovrix")), cache().string());
  EXPECT_EQ(test::TempDir::read(cache()), "cached");

  fs::remove(cache());
  EXPECT_EQ(handler._find_installer_file("tovrix", record_application_handler("tovrix")), cache().string());
  EXPECT_EQ(test::TempDir::read(cache()), "folder copy");
  EXPECT_TRUE(log_.logged("[INFO] Установщик скопирован в кэш: " + cache().string()));
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  fs::remove(cache());
  load_app_catalog("~/pfx", "Setup.exe", Json{{"source_fallback", false}});
  EXPECT_FALSE(handler._find_installer_file("tovrix", record_application_handler("tovrix")));
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(log_.logged(" Установщик не найден ни в одном источнике для компонента tovrix"));

  load_app_catalog("~/pfx", "");
  EXPECT_FALSE(handler._find_installer_file("tovrix", record_application_handler("tovrix")));
  EXPECT_TRUE(log_.logged("Для компонента tovrix не указан параметр 'installer_file'"));
}

// With download_sha256 a cached file that does not match is fetched again;
// a matching one makes no request; without it plain http is refused.
TEST_F(ApplicationLocal, CachedInstallerIsCheckedAgainstTheChecksum) {
  test::HttpTestServer server;
  test::HttpRoute route;
  route.body = "good installer";
  server.set_route("/Setup.exe", route);
  write_app_file(start_ / "good", "good installer");
  const std::string sha = WinetricksManager::_sha256((start_ / "good").string());
  load_app_catalog("~/pfx", "Setup.exe", Json{{"download_url", server.url("/Setup.exe")}, {"download_sha256", sha}});
  write_app_file(cache(), "tampered");
  TestApplicationHandler handler(options(), start_.path().string());
  EXPECT_EQ(handler._find_installer_file("tovrix", record_application_handler("tovrix")), cache().string());
  EXPECT_EQ(test::TempDir::read(cache()), "good installer");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(log_.logged("[INFO] Установщик скачан: " + cache().string()));

  server.clear_requests();
  EXPECT_EQ(handler._find_installer_file("tovrix", record_application_handler("tovrix")), cache().string());
  EXPECT_TRUE(server.requests().empty());

  // Plain http without a checksum: refused before any request.
  fs::remove(cache());
  load_app_catalog("~/pfx", "Setup.exe", Json{{"download_url", server.url("/Setup.exe")}});
  EXPECT_FALSE(handler._find_installer_file("tovrix", record_application_handler("tovrix")));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(log_.logged("[ERROR] Установщик по ссылке http:// без download_sha256 не запускается: " +
                          server.url("/Setup.exe")));
}

// Root without a real user: both lines, no child started.
TEST_F(ApplicationLocal, RootWithoutRealUserStartsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto calls = home_.write("calls", "");
  const auto wine = home_.write("bin/wine", "#!/bin/sh\necho ran >> " + calls.string() + "\n", 0755);
  Json catalog = Json::parse(R"({"components": [{"id": "tovrix", "name": "Tovrix", "category": "application",
      "install_method": "wine_executable", "installer_file": "Setup.exe", "wine_source": "system",
      "check_paths": ["drive_c/x/*.exe"]}], "archives": []})");
  catalog["components"][0]["path"] = wine.string();
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
  write_app_file(cache(), "installer");
  TestApplicationHandler handler(options(), start_.path().string());
  EXPECT_FALSE(handler.install("tovrix", record_application_handler("tovrix")));
  EXPECT_TRUE(log_.logged("Не удалось определить реального пользователя для установки Tovrix"));
  EXPECT_TRUE(log_.logged("Tovrix не может устанавливаться от root!"));
  EXPECT_EQ(status_.history("tovrix"), (std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::error}));
  EXPECT_EQ(test::TempDir::read(calls), "");
}

// Removal by listed paths: "/opt" is refused and counted, an entry of no
// known form is counted, a "~/" entry through a link out of the home is
// refused; the status test alone decides the result.
TEST_F(ApplicationLocal, RemovalByListedPaths) {
  test::TempDir outside;
  const auto canary = outside.write("keep/file", "keep");
  fs::create_symlink(outside / "keep", home_ / "linked");
  home_.write("pfx/drive_c/Program Files/Pellitor/Tovrix_64_1/Tovrix/Common/Tovrix.exe", "x");
  home_.write("pfx/drive_c/notes.txt", "x");
  Json paths = Json::array({"drive_c/Program Files/Pellitor", "/opt", "relative/path", "~/linked/file",
                            "drive_c/notes.txt", "drive_c/missing", 5});
  load_app_catalog("~/pfx", "Setup.exe", Json{{"uninstall_paths", paths}});
  TestApplicationHandler handler(options(), start_.path().string());
  EXPECT_TRUE(handler.uninstall("tovrix", record_application_handler("tovrix")));
  EXPECT_EQ(status_.history("tovrix"), (std::vector<ComponentTag>{ComponentTag::removing, ComponentTag::missing}));
  EXPECT_FALSE(fs::exists(home_ / "pfx/drive_c/Program Files/Pellitor"));
  EXPECT_FALSE(fs::exists(home_ / "pfx/drive_c/notes.txt"));
  EXPECT_TRUE(fs::is_directory("/opt"));
  EXPECT_EQ(test::TempDir::read(canary), "keep");
  EXPECT_TRUE(log_.logged("Попытка удалить запрещенную директорию /opt заблокирована!"));
  EXPECT_TRUE(log_.logged("Неподдерживаемый формат пути: relative/path"));
  EXPECT_TRUE(log_.logged("Пропускаем некорректный путь: 5"));
  EXPECT_TRUE(log_.logged("Объект не найден (пропускаем): "));
  EXPECT_TRUE(log_.logged("При удалении возникло 3 ошибок"));

  // Still installed afterwards (nothing listed removes it): error.
  home_.write("pfx/drive_c/Program Files/Pellitor/Tovrix_64_1/Tovrix/Common/Tovrix.exe", "x");
  load_app_catalog("~/pfx", "Setup.exe", Json{{"uninstall_paths", Json::array({"drive_c/other"})}});
  EXPECT_FALSE(handler.uninstall("tovrix", record_application_handler("tovrix")));
  EXPECT_EQ(status_.last("tovrix"), ComponentTag::error);
  EXPECT_TRUE(log_.logged("Не найдено объектов для удаления для компонента tovrix"));

  // No list at all: refused before anything changes.
  load_app_catalog("~/pfx", "Setup.exe");
  Json bare = record_application_handler("tovrix");
  build_catalog_tables(Json::parse(R"({"components": [{"id": "tovrix", "category": "application",
      "uninstall_method": "wine_executable"}], "archives": []})"), std::nullopt);
  EXPECT_FALSE(handler.uninstall("tovrix", bare));
  EXPECT_TRUE(log_.logged("Удаление невозможно без явного указания объектов для удаления (безопасность)"));
  EXPECT_TRUE(fs::exists(home_ / "pfx/drive_c/Program Files/Pellitor"));
}

// The start script: the eight lines without a final newline, 0755, over a
// link planted at its place; no prefix anywhere: error naming the component;
// an installed component is left alone; removal.
TEST_F(ApplicationLocal, StartScript) {
  test::TempDir outside;
  const auto canary = outside.write("canary", "keep");
  fs::create_symlink(canary, home_ / "start-tovrix.sh");
  TestApplicationHandler handler(options(), start_.path().string());
  // The link makes the script look installed, so the writer is called as a reinstall would.
  EXPECT_TRUE(handler._install_script_creation("tovrix_start_script", record_application_handler("tovrix_start_script")));
  EXPECT_EQ(status_.history("tovrix_start_script"), (std::vector<ComponentTag>{ComponentTag::ok}));
  const fs::path script = home_ / "start-tovrix.sh";
  EXPECT_FALSE(fs::is_symlink(script));
  EXPECT_EQ(test::TempDir::read(canary), "keep");
  EXPECT_EQ(test::TempDir::read(script),
            "#!/bin/bash\n\nexport WINEPREFIX=" + (home_ / "pfx").string() + "\nexport WINE=" +
                get_wine_bin_path("kelmora", "tovrix_start_script", nullptr, (home_ / "pfx").string()) +
                "/wine\nexport WINEDEBUG=\"-all\"\n\n"
                "cd \"${WINEPREFIX}\"/drive_c/\"Program Files\"/Pellitor/Tovrix_64_*/Tovrix/Common\n"
                "\"${WINE}\" Tovrix.exe");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  EXPECT_TRUE(handler.install("tovrix_start_script", record_application_handler("tovrix_start_script")));
  EXPECT_EQ(status_.history("tovrix_start_script").size(), 1u);  // untouched

  EXPECT_TRUE(handler.uninstall("tovrix_start_script", record_application_handler("tovrix_start_script")));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(status_.last("tovrix_start_script"), ComponentTag::missing);
  EXPECT_TRUE(handler.uninstall("tovrix_start_script", record_application_handler("tovrix_start_script")));
  EXPECT_TRUE(log_.logged("Скрипт запуска не найден, пропускаем удаление"));

  build_catalog_tables(Json::parse(R"({"components": [{"id": "s", "category": "application",
      "install_method": "script_creation", "check_paths": ["~/start-tovrix.sh"]}], "archives": []})"), std::nullopt);
  EXPECT_FALSE(handler.install("s", record_application_handler("s")));
  EXPECT_TRUE(log_.logged("Создание скрипта: Не задан wineprefix_path в конфигурации компонента s и в tovrix_wineprefix."));
  EXPECT_FALSE(fs::exists(script));

  EXPECT_FALSE(handler.install("s", Json{{"install_method", "magic"}}));
  EXPECT_TRUE(log_.logged("Неизвестный метод установки для s: magic"));
}

// The script's words: safe values bare, everything else one quoted word.
TEST(ApplicationHandler, StartScriptQuotesEachValueAsOneWord) {
  const std::string prefix = "/home/u/a b'c\";$(id)";
  const std::string text = ApplicationHandler::start_script_text(prefix, "/opt/w/bin/wine");
  EXPECT_NE(text.find("export WINEPREFIX='/home/u/a b'\\''c\";$(id)'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("export WINE=/opt/w/bin/wine\n"), std::string::npos);
  auto r = test::run_subprocess({"/bin/bash", "-c", text.substr(0, text.find("\ncd ")) + "\nprintf '%s|%s' \"$WINEPREFIX\" \"$WINE\""});
  EXPECT_EQ(r.out, prefix + "|/opt/w/bin/wine");
}

// The installer as the test user through su, and the start script run by
// the test user: a prefix and an installer name with a blank, ', ", ; and
// $(id) reach the fake Wine as one argument each, with the variables. Links
// planted at the script and at the installer cache leave root's canary alone.
TEST(ApplicationHandler, InstallerAndStartScriptForTheRealUser) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    install_fake_wine();
    const fs::path home = pw.pw_dir;
    const std::string hostile = "a b'c\";$(id)";
    const std::string prefix = (home / ("pfx " + hostile)).string();
    const std::string installer = "Setup " + hostile + ".exe";
    load_app_catalog("~/pfx " + hostile, installer);
    write_app_file("/opt/canary/file", "keep");
    const fs::path start = "/opt/start";
    write_app_file(start / "Tovrix" / installer, "installer");
    // The user plants a link at the installer cache: root must not write through it.
    fs::create_directories(home / ".cache/winetricks");
    fs::create_symlink("/opt/canary", home / ".cache/winetricks/tovrix");
    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.progress = [](const std::string&, double, double, const std::string&) {};
    TestApplicationHandler handler(options, start.string());
    c.expect(!handler.install("tovrix", record_application_handler("tovrix")), "no install through the planted link");
    c.expect(std::distance(fs::directory_iterator("/opt/canary"), fs::directory_iterator()) == 1 &&
                 test::TempDir::read("/opt/canary/file") == "keep",
             "canary folder unchanged");
    c.expect(wine_calls().empty(), "no installer ran");
    fs::remove(home / ".cache/winetricks/tovrix");

    c.expect(handler.install("tovrix", record_application_handler("tovrix")), "installed");
    c.expect(status.last("tovrix") == ComponentTag::ok,
             "status ok: " + std::string(component_tag_name(status.last("tovrix"))));
    const std::string cached = (home / ".cache/winetricks/tovrix" / installer).string();
    struct stat st {};
    c.expect(::stat(cached.c_str(), &st) == 0 && st.st_uid == pw.pw_uid, "cached installer is the user's");
    auto calls = wine_calls();
    c.expect(calls.size() == 1, "one Wine call");
    if (!calls.empty()) {
      const std::string bin = "/opt/qvt-fakewine/bin";
      const std::vector<std::string> expected = {
          "user=" + std::string(TEST_USER), "cwd=" + home.string(), "arg=" + cached, "WINEPREFIX=" + prefix,
          "WINEDEBUG=-all", "WINE=" + bin + "/wine", "WINEARCH=win64", "WINEBUILD=x86_64",
          "WINEDLLOVERRIDES=winemenubuilder.exe=d;rundll32.exe=d;mshtml=d;mscoree=d",
          "WINEDLLPATH=" + get_wine_lib_path("kelmora", "tovrix", nullptr, prefix), "DISPLAY=:0"};
      c.expect(calls[0] == expected, "installer call");
      for (const auto& line : calls[0]) std::fprintf(stderr, "  %s\n", line.c_str());
    }

    // The start script, over a dangling link planted at its place, run by the user.
    fs::create_symlink("/opt/canary/script", home / "start-tovrix.sh");
    c.expect(handler.install("tovrix_start_script", record_application_handler("tovrix_start_script")), "script written");
    c.expect(!fs::exists("/opt/canary/script"), "nothing written through the link");
    const fs::path script = home / "start-tovrix.sh";
    c.expect(::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == pw.pw_uid &&
                 st.st_gid == pw.pw_gid && (st.st_mode & 07777) == 0755,
             "script: the user's, 0755");
    const std::string text = test::TempDir::read(script);
    c.expect(!text.empty() && text.back() != '\n' && std::count(text.begin(), text.end(), '\n') == 7, "eight lines");
    auto run = test::run_subprocess({"su", "-l", TEST_USER, "-c", script.string()});
    c.expect(run.exit_code == 0, "script ran: " + run.all());
    calls = wine_calls();
    c.expect(calls.size() == 2, "script called Wine");
    if (calls.size() == 2) {
      c.expect(calls[1].size() >= 5 && calls[1][0] == "user=" + std::string(TEST_USER) &&
                   calls[1][1] == "cwd=" + prefix + "/drive_c/Program Files/Pellitor/Tovrix_64_1/Tovrix/Common" &&
                   calls[1][2] == "arg=Tovrix.exe" && calls[1][3] == "WINEPREFIX=" + prefix &&
                   calls[1][4] == "WINEDEBUG=-all",
               "script call");
      for (const auto& line : calls[1]) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    set_gui_instance(nullptr);
    c.expect(test::wait_until([&] { return test::live_processes_of(pw.pw_uid).empty(); }), "no process of the user left");
  });
}

// A failing installer: its code and error lines; a time-out, and a cancel,
// end all that su started.
TEST(ApplicationHandler, FailingAndHangingInstaller) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    install_fake_wine();
    load_app_catalog("~/pfx", "Setup.exe");
    write_app_file(fs::path(pw.pw_dir) / ".cache/winetricks/tovrix/Setup.exe", "x");
    write_app_file(fs::path(FAKE_WINE_DIR) / "exit", "7");
    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.progress = [](const std::string&, double, double, const std::string&) {};
    TestApplicationHandler handler(options, "/opt/start");
    c.expect(!handler.install("tovrix", record_application_handler("tovrix")), "failed");
    c.expect(log.logged("Установщик завершился с кодом: 7"), "exit code logged");
    c.expect(status.last("tovrix") == ComponentTag::error, "error status");

    fs::remove_all(fs::path(pw.pw_dir) / "pfx");
    // A hanging installer on a clock that runs out once it has started.
    fs::remove(fs::path(FAKE_WINE_DIR) / "exit");
    write_app_file(fs::path(FAKE_WINE_DIR) / "bin/wine",
               "#!/bin/sh\nsetsid sleep 100000 &\necho started > /opt/qvt-fakewine/hung\nsleep 100000\n", fs::perms(0755));
    ApplicationTimings timings = TestApplicationHandler::instant();
    timings.now = [] {
      return std::chrono::steady_clock::time_point{} +
             std::chrono::hours(fs::exists(fs::path(FAKE_WINE_DIR) / "hung") ? 1 : 0);
    };
    ApplicationHandler hanging(options, timings);
    c.expect(!hanging.install("tovrix", record_application_handler("tovrix")), "timed out");
    c.expect(log.logged("Превышено время ожидания установки Tovrix"), "time-out logged");
    c.expect(test::wait_until([&] { return test::live_processes_of(pw.pw_uid).empty(); }), "nothing su started is left");

    // Cancel (the Cancel button, Ctrl+C) ends it at once, long before its limit.
    fs::remove(fs::path(FAKE_WINE_DIR) / "hung");
    timings = TestApplicationHandler::instant();
    timings.installer_limit = std::chrono::minutes(2);
    ApplicationHandler cancelled(options, timings);
    set_cancel_operation(false);
    std::thread operator_cancels([] {
      if (!test::wait_for_line(fs::path(FAKE_WINE_DIR) / "hung").empty()) set_cancel_operation(true);
    });
    c.expect(!cancelled.install("tovrix", record_application_handler("tovrix")), "cancelled");
    operator_cancels.join();
    set_cancel_operation(false);
    c.expect(log.logged("Установка Tovrix прервана пользователем"), "cancel logged");
    c.expect(status.last("tovrix") == ComponentTag::error, "error status after the cancel");
    set_gui_instance(nullptr);
    c.expect(test::wait_until([&] { return test::live_processes_of(pw.pw_uid).empty(); }), "nothing su started is left");
  });
}

}  // namespace
}  // namespace qvt
