// Wine prefixes: made with wineboot as the real user through `su -l`, the
// long-initialisation question, removal with the caches, and the things a
// root process must not touch (links to root's folders, /tmp/.wine-<uid>).
// The sandboxed tests use a fake Wine at an absolute path; one runs the real
// wineboot.
#include "handlers/wine/wine_environment_handler.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "gui/message_box.h"
#include "gui/tk/tk_bridge.h"
#include "support/machine/fake_wine.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/machine/user_sandbox.h"
#include "support/process/wait.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildChecks;
using test::TEST_USER;

const char* const FAKE_WINE = test::FAKE_WINE_DIR;

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

std::size_t line_count(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void load_catalog(const std::string& prefix_path, const std::string& wine_source = "kelmora") {
  Json catalog = Json::parse(R"({"components": [
      {"id": "wine", "category": "wine_packages", "path": "/opt/qvt-fakewine/bin/wine"},
      {"id": "prefix", "name": "Префикс", "category": "wine_environment", "check_method": "wineprefix",
       "dependencies": ["wine"]}], "archives": []})");
  catalog["components"][1]["wineprefix_path"] = prefix_path;
  catalog["components"][1]["wine_source"] = wine_source;
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
}

Json prefix_record() { return *get_component_data("prefix"); }

// The handler's wineboot limits measured on a clock that jumps an hour for
// every wineboot that has started to hang.
WineEnvironmentTimings hang_clock_timings() {
  WineEnvironmentTimings t;
  t.now = [] {
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(line_count(fs::path(FAKE_WINE) / "hanging"));
  };
  t.sleep = [](std::chrono::milliseconds) {};
  return t;
}

// Real wineboot is quiet for 1–2 minutes, many times that under load.
constexpr std::chrono::seconds WINEBOOT_LIMIT{1500};

bool no_user_process_left(uid_t uid) {
  return test::wait_until([&] { return test::live_processes_of(uid).empty(); });
}

// The long-initialisation question: each answer, a failing window, console
// mode without a display and without a toolkit; after every time-out no
// process of the user is left.
TEST(WineEnvironmentHandler, WinebootTimeOutQuestion) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    struct Case {
      std::string name;
      std::string plan;
      std::deque<QuestionAnswer> answers;
      bool ok;
      std::size_t calls;
      std::string logged;
    };
    using A = QuestionAnswer;
    const Case cases[] = {
        {"yes", "hang\nok\n", {A::yes}, true, 2, "Продление ожидания инициализации (ещё 5 мин)..."},
        {"cancel", "hang\nok\n", {A::cancel}, true, 2, "Пользователь выбрал принудительное завершение процессов Wine"},
        {"no", "hang\n", {A::no}, false, 1, "Пользователь выбрал прерывание установки"},
        {"yes, then a second time-out", "hang\nhang\n", {A::yes}, false, 2, "Таймаут инициализации Wine (5 мин)"},
        {"window fails", "hang\n", {}, false, 1, "Ошибка при показе диалога: окно недоступно"},
    };
    for (const auto& k : cases) {
      test::install_fake_wine(k.plan);
      const std::string prefix = std::string(pw.pw_dir) + "/p " + k.name;
      load_catalog(prefix);
      test::AnsweringWindow window;
      window.answers = k.answers;
      set_gui_instance(&window);
      test::RecordingStatus status;
      HandlerOptions options;
      options.status_manager = &status;
      WineEnvironmentHandler handler(options, hang_clock_timings());
      const bool ok = handler.install("prefix", prefix_record());
      set_gui_instance(nullptr);
      c.expect(ok == k.ok, k.name + ": result");
      c.expect(status.last("prefix") == (k.ok ? ComponentTag::ok : ComponentTag::error),
               k.name + ": status " + std::string(component_tag_name(status.last("prefix"))));
      c.expect(line_count(fs::path(FAKE_WINE) / "calls") == k.calls, k.name + ": wineboot calls");
      c.expect(window.asked.size() == 1, k.name + ": asked once");
      c.expect(window.logged(k.logged), k.name + ": logged " + k.logged);
      c.expect(window.logged("Инициализация Префикс занимает больше 3 мин"), k.name + ": warning");
      if (!k.ok) c.expect(window.logged("Исключение при установке: "), k.name + ": failure lines");
      // The wineserver the hung wineboot left is stopped as the user, for this prefix.
      auto kills = lines_of(fs::path(FAKE_WINE) / "kills");
      c.expect(!kills.empty() && kills[0] == std::string(TEST_USER) + "|" + prefix, k.name + ": wineserver -k as user");
      c.expect(no_user_process_left(pw.pw_uid), k.name + ": no process of the user left");
      if (&k == &cases[0] && !window.asked.empty()) {
        const std::string& text = window.asked[0];
        c.expect(text.rfind("Долгая инициализация Wine\nИнициализация Wine-окружения для Префикс\nзанимает более 3 мин.\n\n", 0) == 0,
                 "question text: " + text);
        c.expect(text.find("  ДА - подождать ещё 5 мин\n") != std::string::npos, "extended limit in the text");
        c.expect(text.find("\n              процессы Wine и повторить") != std::string::npos, "last line");
      }
    }

    // Console mode: the message box itself cannot be shown without a display.
    {
      test::install_fake_wine("hang\n");
      const std::string prefix = std::string(pw.pw_dir) + "/p console";
      load_catalog(prefix);
      std::string error;
      c.expect(tcl_init(&error), "Tcl: " + error);
      set_console_questions(&console_message_boxes());
      test::LogWindow log;
      set_gui_instance(&log);
      WineEnvironmentHandler handler({}, hang_clock_timings());
      c.expect(!handler.install("prefix", prefix_record()), "console: fails");
      c.expect(log.logged("Ошибка при показе диалога: "), "console: dialog error");
      set_console_questions(nullptr);
      // No toolkit at all: a warning, and the time-out ends the install.
      test::install_fake_wine("hang\n");
      c.expect(!handler.install("prefix", prefix_record()), "no toolkit: fails");
      c.expect(log.logged("Графическая библиотека недоступна"), "no toolkit: warning");
      set_gui_instance(nullptr);
      c.expect(no_user_process_left(pw.pw_uid), "console: no process of the user left");
    }
    return 0;
  }, WINEBOOT_LIMIT);
}

// Cancel (the Cancel button, Ctrl+C) ends a hanging wineboot with all that
// su started, and the wineserver it left, at once: no time-out, no question.
TEST(WineEnvironmentHandler, CancelEndsAHangingWineboot) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    test::install_fake_wine("hang\n");
    const std::string prefix = std::string(pw.pw_dir) + "/p cancel";
    load_catalog(prefix);
    test::AnsweringWindow window;
    set_gui_instance(&window);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    WineEnvironmentTimings timings;
    timings.wineboot_base = std::chrono::minutes(2);  // far beyond the cancel's path
    timings.sleep = [](std::chrono::milliseconds) {};
    WineEnvironmentHandler handler(options, timings);
    set_cancel_operation(false);
    std::thread operator_cancels([] {
      if (test::wait_until([] { return line_count(fs::path(FAKE_WINE) / "hanging") >= 1; })) set_cancel_operation(true);
    });
    const bool ok = handler.install("prefix", prefix_record());
    operator_cancels.join();
    set_cancel_operation(false);
    set_gui_instance(nullptr);
    c.expect(!ok, "not installed");
    c.expect(status.last("prefix") == ComponentTag::error,
             "status " + std::string(component_tag_name(status.last("prefix"))));
    c.expect(window.logged("Инициализация WINEPREFIX прервана пользователем"), "cancel logged");
    c.expect(window.asked.empty(), "no long-initialisation question");
    auto kills = lines_of(fs::path(FAKE_WINE) / "kills");
    c.expect(!kills.empty() && kills[0] == std::string(TEST_USER) + "|" + prefix, "wineserver -k as user");
    c.expect(no_user_process_left(pw.pw_uid), "no process of the user left");
    return 0;
  }, WINEBOOT_LIMIT);
}

// Install and removal with the fake Wine: the wineboot text as the user,
// the running Wine stopped first, gecko files, ownership, links to root's
// folders left alone, and what removal takes.
TEST(WineEnvironmentHandler, InstallAndRemoveForTheRealUser) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    test::install_fake_wine("ok\n");
    const fs::path home = pw.pw_dir;
    const std::string prefix = (home / "Wine it's mine").string();
    load_catalog("~/Wine it's mine");
    // Root's folders that links point at, with a canary each.
    write_file("/opt/rootdir/canary", "keep");
    fs::permissions("/opt/rootdir", fs::perms(0755));
    // A prefix folder left by an earlier try: z: already links to root's folder.
    fs::create_directories(fs::path(prefix) / "dosdevices");
    fs::create_symlink("/opt/rootdir", fs::path(prefix) / "dosdevices/z:");
    // /tmp/.wine-<uid> planted as a link to root's folder.
    const std::string server_dir = "/tmp/.wine-" + std::to_string(pw.pw_uid);
    fs::create_symlink("/opt/rootdir", server_dir);
    // Kelmora's gecko folder: files are copied, a sub-folder is not.
    const fs::path kelmora = "/opt/kelmora";
    write_file(kelmora / "wine-gecko/wine-gecko-2.47.4-x86.msi", "gecko32");
    write_file(kelmora / "wine-gecko/wine-gecko-2.47.4-x86_64.msi", "gecko64");
    write_file(kelmora / "wine-gecko/sub/nested.msi", "nested");
    // A Wine process of the user runs: it is stopped before wineboot.
    auto server = test::run_subprocess({"su", "-l", TEST_USER, "-c", "setsid /opt/qvt-fakewine/bin/wineserver >/dev/null 2>&1 &"});
    c.expect(test::wait_until([] { return test::TempDir::read(fs::path(FAKE_WINE) / "server.pid").size() > 1; }),
             "a wineserver runs");

    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.kelmora_dir = kelmora.string();
    WineEnvironmentHandler handler(options, hang_clock_timings());
    c.expect(handler.install("prefix", prefix_record()), "install");
    c.expect(status.history("prefix") == std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok},
             "statuses");
    auto calls = lines_of(fs::path(FAKE_WINE) / "calls");
    c.expect(calls.size() == 1 && calls[0] == "1|" + std::string(TEST_USER) + "|" + prefix + "|--init|0",
             "wineboot ran once as the user for the prefix, no wineserver running: " + (calls.empty() ? "" : calls[0]));
    c.expect(log.logged("Обнаружены запущенные Wine-процессы"), "running Wine noticed");
    struct stat st {};
    c.expect(::stat(prefix.c_str(), &st) == 0 && st.st_uid == pw.pw_uid, "prefix is the user's");
    c.expect(::stat("/opt/rootdir", &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 0755,
             "root's folder behind the links unchanged");
    c.expect(fs::read_symlink(fs::path(prefix) / "dosdevices/z:") == "/", "z: points at /");
    for (const char* gecko : {"wine-gecko-2.47.4-x86.msi", "wine-gecko-2.47.4-x86_64.msi"}) {
      const fs::path copy = home / ".cache/wine" / gecko;
      c.expect(::stat(copy.c_str(), &st) == 0 && st.st_uid == pw.pw_uid, std::string("gecko copied for the user: ") + gecko);
    }
    c.expect(!fs::exists(home / ".cache/wine/sub") && !fs::exists(home / ".cache/wine/nested.msi"), "no sub-folder copied");
    c.expect(::stat((home / ".cache/winetricks").c_str(), &st) == 0 && st.st_uid == pw.pw_uid, "winetricks cache");

    // Removal takes prefix, caches and the server folder (the link as a link).
    write_file("/opt/canary-outside", "keep");
    c.expect(handler.uninstall("prefix", prefix_record()), "uninstall");
    c.expect(status.last("prefix") == ComponentTag::missing, "missing after removal");
    c.expect(!fs::exists(fs::symlink_status(prefix)), "prefix gone");
    c.expect(!fs::exists(home / ".cache/wine") && !fs::exists(home / ".cache/winetricks"), "caches gone");
    c.expect(!fs::exists(fs::symlink_status(server_dir)), "server folder link gone");
    c.expect(test::TempDir::read("/opt/rootdir/canary") == "keep" && test::TempDir::read("/opt/canary-outside") == "keep",
             "canaries untouched");
    // Gone already: missing, true.
    c.expect(handler.uninstall("prefix", prefix_record()), "second removal");
    c.expect(log.logged("WINEPREFIX не найден (папка уже удалена или не была создана)"), "already gone");

    // drive_c without system.reg is installed: nothing runs.
    fs::create_directories(fs::path(prefix) / "drive_c");
    c.expect(handler.install("prefix", prefix_record()), "drive_c counts as installed");
    c.expect(line_count(fs::path(FAKE_WINE) / "calls") == 1, "wineboot not run again");

    // A real /tmp/.wine-<uid> of the user gets 0700 after install.
    fs::remove_all(prefix);
    fs::create_directory(server_dir);
    ::chown(server_dir.c_str(), pw.pw_uid, pw.pw_gid);
    fs::permissions(server_dir, fs::perms(0755));
    c.expect(handler.install("prefix", prefix_record()), "second install");
    c.expect(::stat(server_dir.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700, "server folder 0700");
    set_gui_instance(nullptr);
    c.expect(no_user_process_left(pw.pw_uid), "no process of the user left");
    return 0;
  }, WINEBOOT_LIMIT);
}

// The real wineboot, as the real user through `su -l`, without a display,
// into a path with a blank and a quote; then its image and its removal.
TEST(WineEnvironmentHandler, RealWinebootImageAndRemoval) {
  if (!fs::exists("/usr/bin/wineboot")) GTEST_SKIP() << "Wine is not installed (scripts/deps.sh)";
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    load_catalog("~/Wine prefix 'x'", "system");
    const std::string prefix = std::string(pw.pw_dir) + "/Wine prefix 'x'";
    write_file("/opt/canary", "keep");
    test::LogWindow log;
    set_gui_instance(&log);
    WineEnvironmentTimings timings;
    timings.wineboot_base = std::chrono::minutes(20);  // a loaded machine, no question to answer
    WineEnvironmentHandler handler({}, timings);
    const bool installed = handler.install("prefix", prefix_record());
    c.expect(installed, "real wineboot made the prefix");
    if (!installed) {
      for (const auto& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
      set_gui_instance(nullptr);
      return 1;
    }
    c.expect(fs::exists(fs::path(prefix) / "system.reg"), "system.reg");
    c.expect(fs::read_symlink(fs::path(prefix) / "dosdevices/z:") == "/", "z: is /");
    std::size_t foreign = 0;
    struct stat st {};
    for (auto it = fs::recursive_directory_iterator(prefix); it != fs::recursive_directory_iterator(); ++it)
      if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != pw.pw_uid) ++foreign;
    c.expect(foreign == 0, "the whole tree is the user's");

    // The fastest gzip level: the image of a whole prefix took half a minute
    // of gzip at the default one, and the level changes nothing looked at here.
    handler._current_compression_level = 1;
    auto image = handler.create_wineprefix_template("prefix", prefix_record(), "", "/opt/images");
    c.expect(image.has_value(), "image made");
    if (image) {
      auto listing = test::run_subprocess({"tar", "-tvzf", *image});
      c.expect(listing.out.find("./system.reg") != std::string::npos, "./ members");
      c.expect(listing.out.find("./dosdevices/z: -> /\n") != std::string::npos, "z: stored as a link");
      c.expect(::stat(image->c_str(), &st) == 0 && st.st_uid == pw.pw_uid, "image is the user's");
    }

    c.expect(handler.uninstall("prefix", prefix_record()), "removed");
    c.expect(!fs::exists(fs::symlink_status(prefix)), "prefix gone");
    c.expect(!fs::exists(std::string(pw.pw_dir) + "/.cache/wine"), "wine cache gone");
    c.expect(test::TempDir::read("/opt/canary") == "keep", "canary untouched");
    set_gui_instance(nullptr);
    c.expect(no_user_process_left(pw.pw_uid), "no process of the user left");
    return 0;
  }, WINEBOOT_LIMIT);
}

// A record without a prefix fails both ways with the same line.
TEST(WineEnvironmentHandler, RecordWithoutPrefixFailsBothWays) {
  build_catalog_tables(Json::parse(R"({"components": [{"id": "bare", "category": "wine_environment"}], "archives": []})"),
                       std::nullopt);
  test::LogWindow log;
  set_gui_instance(&log);
  test::RecordingStatus status;
  HandlerOptions options;
  options.status_manager = &status;
  WineEnvironmentHandler handler(options);
  const Json record = *get_component_data("bare");
  EXPECT_FALSE(handler.install("bare", record));
  EXPECT_EQ(status.last("bare"), ComponentTag::error);
  EXPECT_FALSE(handler.uninstall("bare", record));
  EXPECT_EQ(status.last("bare"), ComponentTag::error);
  set_gui_instance(nullptr);
  EXPECT_EQ(log.count("Компонент bare не имеет 'wineprefix_path' в конфигурации! Это обязательное поле для "
                      "wine_environment компонентов."),
            4u);  // install: the line and the two failure lines; uninstall: the line
}

// The eight lines keep ordinary values as they were meant, and no value runs.
TEST(WineEnvironmentHandler, WinebootTextQuotesEveryValue) {
  const std::string text = WineEnvironmentHandler::wineboot_command_text("/home/u/a b'c", "/opt/w $(id)/bin",
                                                                         "/opt/w $(id)/bin/wineboot");
  EXPECT_EQ(text,
            "umask 0077 &&\n"
            "export WINEPREFIX='/home/u/a b'\\''c' &&\n"
            "export WINEDEBUG='-all' &&\n"
            "export WINE_MONO_INSTALL='disabled' &&\n"
            "export WINE_GECKO_INSTALL='disabled' &&\n"
            "export WINEDLLOVERRIDES='mscoree,mshtml=' &&\n"
            "export PATH='/opt/w $(id)/bin':\"$PATH\" &&\n"
            "'/opt/w $(id)/bin/wineboot' --init");
  auto r = test::run_subprocess(
      {"/bin/sh", "-c", text.substr(0, text.rfind('\n')) + " printf '%s|%s|%s' \"$WINEPREFIX\" \"$WINEDLLOVERRIDES\" \"${PATH%%:*}\""});
  EXPECT_EQ(r.out, "/home/u/a b'c|mscoree,mshtml=|/opt/w $(id)/bin");
}

}  // namespace
}  // namespace qvt
