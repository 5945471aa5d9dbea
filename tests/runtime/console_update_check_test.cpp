#include "runtime/console_update_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "support/apt_kit.h"
#include "support/ftp_test_server.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/loopback_ports.h"
#include "support/loopback_downloads.h"
#include "support/pty_session.h"
#include "support/release_fixture.h"
#include "support/smb_test_server.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::LoopbackDownloads;

using test::contains;

const std::string QUESTION = "[?] Обновить сейчас? (y/n): ";

// An installed QVT-Morvane V5.5.400 and the sources the test names; the check
// runs in a child on its own terminal, logging into the test folder.
class ConsoleScene {
 public:
  ConsoleScene() : loopback_(dir_.path() / "net") {
    const fs::path exe = install() / "QVT-Morvane";
    fs::create_directories(install());
    std::ofstream(exe, std::ios::binary) << test::release_executable("old");
    ::chmod(exe.c_str(), 0755);
  }

  fs::path install() const { return dir_.path() / "install"; }
  fs::path home() const { return dir_.path() / "net" / "home"; }
  // The check's TMPDIR.
  fs::path temp() const { return dir_.path() / "tmp"; }

  // A signed release of `version` in <dir>/<name>, served at /<name>.
  void publish(const std::string& name, const std::string& version) {
    const fs::path folder = dir_.path() / name;
    test::write_release(folder, version, "", {{"QVT-Morvane-1-8", test::release_executable(name + " " + version)}});
    ASSERT_EQ(test::sign_release(folder), "");
    test::serve_folder(http, "/" + name, folder);
  }

  // A published file of the release in <dir>/<name>.
  fs::path release_file(const std::string& name, const std::string& file) const {
    return dir_.path() / name / "VurIvaviz" / file;
  }

  // The release in <dir>/<name> from the root of an FTP server of its own.
  Json ftp_source(const std::string& name, int priority) {
    ftp_.push_back(std::make_unique<test::FtpTestServer>(dir_.path() / name));
    EXPECT_TRUE(ftp_.back()->ok()) << ftp_.back()->error();
    return LoopbackDownloads::source(name, "ftp", priority, {{"host", "127.0.0.1"}, {"port", ftp_.back()->port()}});
  }

  // Runs the check on a terminal; the child ends with 0 when it returned.
  std::unique_ptr<test::PtySession> start() {
    return std::make_unique<test::PtySession>([this] {
      ::setenv("HOME", home().c_str(), 1);
      fs::create_directories(temp());
      ::setenv("TMPDIR", temp().c_str(), 1);
      ::unsetenv("SUDO_USER");
      ::unsetenv("QVT_UI_VARIANT");
      auto logger = std::make_shared<DualStreamLogger>(DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE,
                                                       (dir_.path() / "raw.log").string(),
                                                       (dir_.path() / "analysis.log").string());
      set_global_dual_logger(logger);
      // As the console start has it: standard output feeds the log.
      init_print_override();
      test::TestReleaseTrust trust;
      ConsoleUpdateCheckOptions o;
      o.updater.current_path = install() / "QVT-Morvane";
      o.updater.install_binary_dir = install();
      o.updater.detect_platform = [] { return std::optional<std::string>("1-8"); };
      o.updater.download_settings = loopback_.settings();
      o.updater.update_sources = &sources;
      o.updater.settings_path = (dir_.path() / ".settings.json").string();
      o.updater.program_args = std::vector<std::string>{"--console"};
      o.version = "V5.5.400";
      o.build_time = "";
      check_updates_console(o);
      return 0;
    });
  }

  // How the new executable was started, when it was.
  std::string restart_record() const { return test::TempDir::read(install() / "QVT-Morvane.record"); }

  test::HttpTestServer http;
  Json sources = Json::array();

 private:
  test::TempDir dir_;
  LoopbackDownloads loopback_;
  std::vector<std::unique_ptr<test::FtpTestServer>> ftp_;
};

// A (priority 1, V5.5.401, over FTP) and B (priority 2, V5.6.0, over HTTP):
// A is offered although B is newer; the answers as typed, and the end of
// input. "Да" downloads A's build over FTP and becomes it.
TEST(ConsoleUpdateCheck, OffersTheFirstNewerSourceAndFollowsTheAnswer) {
  struct Case {
    const char* what;
    std::vector<std::string> typed;  // one line per question; none: the input ends
    int questions;
    std::string says;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"Да", {"Да"}, 1, "[INFO] Начинаем обновление...", true},
      {"an empty line, then нет", {"", "нет"}, 2, "[INFO] Обновление пропущено. Продолжаем работу...", false},
      {"end of input", {}, 1, "[WARNING] Не удалось проверить обновления: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleScene scene;
    scene.publish("a", "V5.5.401");
    scene.publish("b", "V5.6.0");
    scene.sources =
        Json::array({LoopbackDownloads::http_source("b", 2, scene.http.port(), "/b"), scene.ftp_source("a", 1)});
    auto session = scene.start();
    ASSERT_TRUE(session->started());
    for (int asked = 1; asked <= c.questions; ++asked) {
      ASSERT_TRUE(session->wait_for(QUESTION, asked)) << session->screen();
      if (c.typed.empty())
        session->end_input();
      else
        session->type_line(c.typed[static_cast<std::size_t>(asked - 1)]);
    }
    EXPECT_EQ(session->finish(), 0) << session->screen();
    const std::string screen = session->screen();
    EXPECT_TRUE(contains(screen, "[INFO] [UPDATE] ДОСТУПНО ОБНОВЛЕНИЕ: V5.5.401")) << screen;
    EXPECT_TRUE(contains(screen, "[INFO] Источник: Источник a")) << screen;
    EXPECT_TRUE(contains(screen, "[INFO] Текущая версия: V5.5.400\r\n")) << screen;
    EXPECT_TRUE(contains(screen, std::string(65, '='))) << screen;
    EXPECT_EQ(test::count_of(screen, QUESTION), static_cast<std::size_t>(c.questions)) << screen;
    EXPECT_EQ(test::count_of(screen, "[WARNING] Введите 'y' или 'n'"), static_cast<std::size_t>(c.questions - 1));
    EXPECT_TRUE(contains(screen, c.says)) << screen;
    const std::string record = scene.restart_record();
    EXPECT_EQ(!record.empty(), c.restarted) << record;
    if (c.restarted) {
      EXPECT_TRUE(contains(record, "arg=--console\n")) << record;
      EXPECT_TRUE(contains(test::TempDir::read(scene.install() / "QVT-Morvane"), "a V5.5.401")) << "A's build";
    }
  }
}

// "Up to date" needs a source that answered: with every source unreachable
// the check says it could not tell; one answering source with the installed
// version beside an unreachable one is up to date.
TEST(ConsoleUpdateCheck, UpToDateOnlyWhenASourceAnswered) {
  const std::string up_to_date = "[INFO] [OK] Установлена актуальная версия";
  const std::string unchecked = "[WARNING] Не удалось проверить обновления - все источники недоступны";
  for (const bool one_answers : {false, true}) {
    SCOPED_TRACE(one_answers ? "one source answers" : "no source answers");
    ConsoleScene scene;
    scene.sources = Json::array({LoopbackDownloads::http_source("down", 1, test::closed_port(), "/down")});
    if (one_answers) {
      scene.publish("same", "V5.5.400");
      scene.sources.push_back(LoopbackDownloads::http_source("same", 2, scene.http.port(), "/same"));
    }
    auto session = scene.start();
    ASSERT_TRUE(session->started());
    EXPECT_EQ(session->finish(), 0) << session->screen();
    const std::string screen = session->screen();
    EXPECT_EQ(contains(screen, up_to_date), one_answers) << screen;
    EXPECT_EQ(contains(screen, unchecked), !one_answers) << screen;
    EXPECT_FALSE(contains(screen, QUESTION)) << screen;
  }
}

// The file of the new build being written, wherever the download keeps it.
bool download_under_way(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(".tmp.full") != std::string::npos && it->is_regular_file()) return true;
  }
  return false;
}

// Ctrl+C while the new build comes in: the program ends, and the install
// folder holds the old executable alone (no partial file of root's there).
TEST(ConsoleUpdateCheck, InterruptedDownloadLeavesTheInstallFolderAlone) {
  ConsoleScene scene;
  scene.publish("a", "V5.5.401");
  scene.http.set_route("/a/VurIvaviz/QVT-Morvane-1-8", {.file = scene.release_file("a", "QVT-Morvane-1-8"),
                                                        .stall_after = 4096});
  scene.sources = Json::array({LoopbackDownloads::http_source("a", 1, scene.http.port(), "/a")});
  const std::string old = test::TempDir::read(scene.install() / "QVT-Morvane");
  auto session = scene.start();
  ASSERT_TRUE(session->wait_for(QUESTION)) << session->screen();
  session->type_line("y");
  ASSERT_TRUE(test::wait_until([&] { return download_under_way({scene.install(), scene.temp()}); }))
      << session->screen();
  session->interrupt();
  EXPECT_EQ(session->finish(), 128 + SIGINT) << session->screen();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(scene.install())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"QVT-Morvane"});
  EXPECT_TRUE(test::TempDir::read(scene.install() / "QVT-Morvane") == old);
}

// The first SMB source asks for a login on the terminal; the password is
// never echoed. Three refusals end its attempts and the next SMB source is
// checked without a prompt; an empty user name ends them at once.
TEST(ConsoleUpdateCheck, SmbLoginAttemptsOnTheTerminal) {
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  smb.put(smb.guest_dir() / "rel/Version.txt", "APP_VERSION = V5.5.400\n");
  smb.put(smb.guest_dir() / "rel/VurIvaviz/QVT-Morvane-1-8", "same");

  const Json refusing = LoopbackDownloads::source("s1", "smb", 1, {{"server", "127.0.0.1"}, {"share", "user"}, {"path", "rel"}});
  const Json guest = LoopbackDownloads::source("s2", "smb", 2, {{"server", "127.0.0.1"}, {"share", "guest"}, {"path", "rel"}});
  {
    SCOPED_TRACE("three refusals");
    ConsoleScene scene;
    scene.sources = Json::array({refusing, guest});
    auto session = scene.start();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      ASSERT_TRUE(session->wait_for("Пользователь: ", attempt)) << session->screen();
      session->type_line("u" + std::to_string(attempt));
      ASSERT_TRUE(session->wait_for_echo_off()) << session->screen();
      session->type_line("secret-" + std::to_string(attempt));
    }
    EXPECT_EQ(session->finish(), 0) << session->screen();
    const std::string screen = session->screen();
    EXPECT_TRUE(contains(screen, "[WARNING] Ошибка авторизации для Источник s1 (попытка 1/3)")) << screen;
    EXPECT_TRUE(contains(screen, "[WARNING] Ошибка авторизации для Источник s1 (попытка 2/3)")) << screen;
    EXPECT_EQ(test::count_of(screen, "Пользователь: "), 2u) << screen;
    EXPECT_EQ(test::count_of(screen, "[INFO] Повторная попытка подключения с новыми учетными данными..."), 2u);
    EXPECT_TRUE(contains(screen, " Исчерпаны попытки авторизации для Источник s1")) << screen;
    EXPECT_FALSE(contains(screen, "secret-")) << "a password was echoed: " << screen;
    EXPECT_TRUE(contains(screen, "[INFO] Проверка источника: Источник s2...")) << screen;
    EXPECT_TRUE(contains(screen, "[INFO] [OK] Установлена актуальная версия")) << screen;
  }
  {
    SCOPED_TRACE("an empty user name");
    ConsoleScene scene;
    scene.sources = Json::array({refusing, guest});
    auto session = scene.start();
    ASSERT_TRUE(session->wait_for("Пользователь: ")) << session->screen();
    session->type_line("");
    EXPECT_EQ(session->finish(), 0) << session->screen();
    const std::string screen = session->screen();
    EXPECT_TRUE(contains(screen, "[WARNING] Имя пользователя не может быть пустым")) << screen;
    EXPECT_TRUE(contains(screen, " Отменено для Источник s1")) << screen;
    EXPECT_EQ(test::count_of(screen, "Пользователь: "), 1u) << screen;
    EXPECT_EQ(test::count_of(screen, "(попытка "), 1u) << screen;
  }
}

}  // namespace
}  // namespace qvt
