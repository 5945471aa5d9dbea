// The winetricks runner with a recording winetricks script: as the real user
// through `su -l` (argv, quoting, streaming, time-out) in the sandbox, directly
// as root without SUDO_USER, and the checked download into the cache on the
// loopback HTTP server.
#include "handlers/wine/winetricks_manager.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/proc_info.h"
#include "support/fakes/handler_fixtures.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/machine/user_sandbox.h"
#include "support/process/wait.h"
#include "core/text/shell_quote.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildChecks;
using test::TEST_USER;

// Records who ran it, where, with what; "lines N" prints N lines and waits on
// the FIFO `go` beside it; "hang" writes its process id to a marker and sleeps.
const char* const FAKE_WINETRICKS = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$(id -un)|$(pwd)|$WINEPREFIX|$WINE|$WINEDEBUG|$*" >> "$d/calls"
case "$*" in *"list dlls"*) exit 0 ;; esac
mode=$(cat "$d/mode")
case "$mode" in
  lines) i=1; while [ $i -le 3000 ]; do echo "line $i"; i=$((i+1)); done; echo "to stderr" >&2; read x < "$d/go" ;;
  hang) echo $$ > "$d/hanging"; sleep 100000 ;;
  fail) echo "verb failed"; exit 2 ;;
esac
[ -n "$WINEPREFIX" ] && echo "$@" >> "$WINEPREFIX/winetricks.log"
exit 0
)SH";

void place_script(const fs::path& cache, const std::string& mode) {
  fs::create_directories(cache);
  std::ofstream(cache / "winetricks") << FAKE_WINETRICKS;
  fs::permissions(cache / "winetricks", fs::perms(0755));
  std::ofstream(cache / "mode") << mode;
  std::ofstream(cache / "calls").flush();
  fs::permissions(cache / "calls", fs::perms(0666));
}

std::vector<std::string> lines_of_winetricks_manager(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// As the real user: the exact su argv, a prefix with a blank and a quote,
// 3000 lines logged while the script still runs, and a hang ended at the limit.
TEST(WinetricksManager, RunsAsTheRealUserThroughSu) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    const fs::path cache = fs::path(pw.pw_dir) / ".cache/winetricks";
    place_script(cache, "lines");
    ::mkfifo((cache / "go").c_str(), 0666);
    ::chmod((cache / "go").c_str(), 0666);
    const std::string prefix = std::string(pw.pw_dir) + "/it's a prefix";
    fs::create_directories(prefix);
    ::chown(prefix.c_str(), pw.pw_uid, pw.pw_gid);
    build_catalog_tables(Json::parse(R"({"components": [], "archives": []})"), std::nullopt);

    test::LogWindow log;
    set_gui_instance(&log);
    WinetricksTimings timings;
    timings.now = [&] { return std::chrono::steady_clock::time_point{} + (fs::exists(cache / "hanging") ? 1h : 0h); };
    WinetricksManager manager("", timings);
    std::vector<std::string> said;
    bool ok = false;
    std::thread run([&] { ok = manager.install_wine_packages({"dotnet48"}, prefix, "/opt/wine it's/bin/wine",
                                                             [&](const std::string& m) { said.push_back(m); }); });
    c.expect(test::wait_until([&] { return log.count("[WINETRICKS] line ") >= 3000; }), "3000 lines while running");
    // The verb run is the su argv of the quoted text.
    const auto expected = su_command(TEST_USER, manager.command_text({"dotnet48"}, prefix, "", false));
    bool argv_seen = false;
    for (const auto& p : list_processes())
      if (read_cmdline(p.pid) == expected) argv_seen = true;
    c.expect(argv_seen, "su argv exactly su_command(user, text)");
    std::ofstream(cache / "go") << "x\n";
    run.join();
    set_gui_instance(nullptr);
    c.expect(ok, "verb ran");
    c.expect(log.logged("[WINETRICKS] to stderr"), "stderr merged");
    c.expect(log.logged("[WINETRICKS MANAGER INFO] WINEPREFIX='" + prefix + "' компоненты=['dotnet48'] (--unattended, без -f)"),
             "info line");
    c.expect(!said.empty() && said.back() == "Установлены компоненты: dotnet48", "callback");
    auto calls = lines_of_winetricks_manager(cache / "calls");
    c.expect(calls.size() == 2, "metadata and verb runs");
    if (calls.size() == 2) {
      c.expect(calls[0] == std::string(TEST_USER) + "|" + cache.string() + "|" + prefix + "||-all|--unattended list dlls",
               "metadata run: " + calls[0]);
      c.expect(calls[1] == std::string(TEST_USER) + "|" + cache.string() + "|" + prefix + "||-all|--unattended dotnet48",
               "verb run as the user, prefix intact: " + calls[1]);
    }

    // A verb that hangs ends at the limit and leaves nothing running.
    std::ofstream(cache / "mode") << "hang";
    test::LogWindow log2;
    set_gui_instance(&log2);
    said.clear();
    c.expect(!manager.install_wine_packages({"corefonts"}, prefix, "", [&](const std::string& m) { said.push_back(m); }),
             "hang fails");
    set_gui_instance(nullptr);
    c.expect(log2.logged("[WinetricksManager] Таймаут при установке компонентов"), "time-out line");
    c.expect(!said.empty() && said.back() == "Таймаут при установке компонентов", "time-out callback");
    c.expect(test::wait_until([&] { return test::live_processes_of(pw.pw_uid).empty(); }), "no process left");
  });
}

class WinetricksLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string()).set("SUDO_USER", std::nullopt);
    build_catalog_tables(Json::parse(R"({"components": [], "archives": []})"), std::nullopt);
    set_gui_instance(&log_);
  }
  void TearDown() override { set_gui_instance(nullptr); }
  fs::path cache() const { return tmp_ / ".cache/winetricks"; }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  test::LogWindow log_;
};

// Root without SUDO_USER runs the script directly, in its folder.
TEST_F(WinetricksLocal, RootWithoutSudoUserRunsDirectly) {
  place_script(cache(), "ok");
  const std::string prefix = (tmp_ / "pre fix").string();
  fs::create_directories(prefix);
  WinetricksManager manager;
  EXPECT_TRUE(manager.install_wine_packages({"vcrun2019"}, prefix));
  auto calls = lines_of_winetricks_manager(cache() / "calls");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::string(::getuid() == 0 ? "root" : "") + "|" + cache().string() + "|" + prefix +
                          "||-all|--unattended vcrun2019");
  EXPECT_TRUE(log_.logged("[WINETRICKS MANAGER LOG] --unattended vcrun2019"));

  std::ofstream(cache() / "mode") << "fail";
  EXPECT_FALSE(manager.install_wine_packages({"vcrun2019"}, prefix));
  EXPECT_TRUE(log_.logged("[WinetricksManager] Winetricks завершился с кодом 2"));
  EXPECT_TRUE(log_.logged("[WINETRICKS] verb failed"));

  fs::remove(cache() / "winetricks");
  EXPECT_FALSE(manager.install_wine_packages({"vcrun2019"}, prefix));
  EXPECT_TRUE(log_.logged("[WinetricksManager] Оригинальный winetricks не найден: " + (cache() / "winetricks").string()));
  EXPECT_TRUE(manager.install_wine_packages({}, prefix));
}

// A stop while a verb runs ends winetricks and its children at once.
TEST_F(WinetricksLocal, CancelEndsTheRunningVerb) {
  place_script(cache(), "hang");
  const std::string prefix = (tmp_ / "prefix").string();
  fs::create_directories(prefix);
  WinetricksManager manager;
  bool ok = true;
  std::thread run([&] { ok = manager.install_wine_packages({"dotnet48"}, prefix); });
  ASSERT_TRUE(test::wait_until([&] { return !lines_of_winetricks_manager(cache() / "hanging").empty(); }));
  const pid_t script = std::stoi(lines_of_winetricks_manager(cache() / "hanging")[0]);
  set_cancel_operation(true);
  run.join();
  set_cancel_operation(false);
  EXPECT_FALSE(ok);
  EXPECT_NE(::kill(script, 0), 0) << "the verb's shell still runs";
}

// The cached installer: a matching checksum in either letter case makes no
// request; a bad download replaces nothing; offline, a file kept without a
// checksum is used with a warning.
TEST_F(WinetricksLocal, DownloadIntoTheCache) {
  test::HttpTestServer server;
  const std::string good = "installer v2";
  test::HttpRoute route;
  route.body = good;
  server.set_route("/setup.exe", route);
  WinetricksManager manager;
  const std::string dest = (cache() / "app/setup.exe").string();
  fs::create_directories(cache() / "app");
  std::ofstream(dest) << "installer v1";
  const std::string v1_sha = WinetricksManager::_sha256(dest);
  const std::string url = server.url("/setup.exe");

  for (const std::string& sum : {v1_sha, [&] {
         std::string upper = v1_sha;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }()}) {
    EXPECT_EQ(manager._download(url, dest, sum), dest);
    EXPECT_TRUE(server.requests().empty()) << sum;
  }

  // The server's bytes do not match: four lines, and the cached file stays.
  try {
    manager._download(url, dest, std::string(64, 'a'));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Не удалось получить файл setup.exe из всех доступных источников:\n"
                                     "  1. Кэш пользователя (~/.cache/winetricks): не найден\n"
                                     "  2. Скачивание через UniversalDownloader: ошибка\n"
                                     "URL: " + url);
  }
  EXPECT_TRUE(log_.logged("SHA256 не совпадает после скачивания"));
  EXPECT_EQ(test::TempDir::read(dest), "installer v1");

  // Offline without a checksum: the cached file, with a warning.
  test::HttpRoute missing;
  missing.status = 404;
  server.set_route("/gone.exe", missing);
  EXPECT_EQ(manager._download(server.url("/gone.exe"), dest), dest);
  EXPECT_TRUE(log_.logged("используется файл из кэша"));
  EXPECT_EQ(test::TempDir::read(dest), "installer v1");

  // A good download without a checksum replaces the cached file.
  EXPECT_EQ(manager._download(url, dest), dest);
  EXPECT_EQ(test::TempDir::read(dest), good);
  EXPECT_TRUE(log_.logged("[WinetricksManager] Актуальный SHA256 для setup.exe: " + WinetricksManager::_sha256(dest)));
}

}  // namespace
}  // namespace qvt
