#include "runtime/console_update_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "support/apt/apt_kit.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_ports.h"
#include "support/peers/loopback_downloads.h"
#include "support/machine/machine.h"
#include "support/process/pty_session.h"
#include "support/peers/release_fixture.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"
#include "support/files/text.h"
#include "support/process/wait.h"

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
      logger->start_file_logging();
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

  fs::path analysis_log() const { return dir_.path() / "analysis.log"; }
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

// The download folders of updates in the temporary folder.
std::vector<fs::path> update_folders(const fs::path& temp) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("qvt-update-")) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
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

// Ctrl+C while the new build comes in: the program ends, the install folder
// holds the old executable alone (no partial file of root's there), and the
// download's folder is gone from the temporary folder.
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
  EXPECT_TRUE(update_folders(scene.temp()).empty());
}

// Ctrl+C at the update question ends the program, its log holding the stop.
TEST(ConsoleUpdateCheck, CtrlCAtTheQuestionEndsWithTheStopLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "the log files are written only by root";
  ConsoleScene scene;
  scene.publish("a", "V5.5.401");
  scene.sources = Json::array({LoopbackDownloads::http_source("a", 1, scene.http.port(), "/a")});
  auto session = scene.start();
  ASSERT_TRUE(session->wait_for(QUESTION)) << session->screen();
  session->interrupt();
  EXPECT_EQ(session->finish(), 128 + SIGINT) << session->screen();
  const std::string log = test::TempDir::read(scene.analysis_log());
  const auto stopped = log.find("[WARNING] Программа остановлена пользователем (Ctrl+C)");
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_NE(log.find("[STOP] Остановлено пользователем", stopped), std::string::npos) << log;
}

// Whether a download folder holds the new build's transfer under way.
bool build_under_way(const fs::path& temp) {
  for (const auto& folder : update_folders(temp)) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("QVT-Morvane-1-8.tmp.full") &&
          it->path().extension() == ".part" && it->is_regular_file(ec))
        return true;
  }
  return false;
}

// The operator's trial: the real program (the build that trusts the test
// release key) with `--console` on a terminal of its own on a test machine,
// a newer signed release on a loopback server whose new build stalls after
// 4 KiB, TMPDIR /var/tmp as the program sets it. Ctrl+C during the download
// leaves no download folder behind. A program killed during it leaves one,
// which the next start removes; the folder of a process that still runs
// stays.
TEST(ConsoleUpdateCheckSystem, InterruptedDownloadLeavesNoFolderBehind) {
  QVT_REQUIRE_MACHINE();
  test::MachineOptions options;
  options.timeout = std::chrono::minutes(10);
  const auto r = test::run_on_machine(
      [](test::Machine& m) {
        test::ChildChecks c;
        const fs::path release = "/tmp/self-update/release";
        test::write_release(release, "V5.6.0", "", {{"QVT-Morvane-1-8", test::release_executable("new full")}});
        const std::string signing = test::sign_release(release);
        if (!c.expect(signing.empty(), "release signed: " + signing)) return c.exit_code();
        test::HttpTestServer http;
        test::serve_folder(http, "/rel", release);
        http.set_route("/rel/VurIvaviz/QVT-Morvane-1-8",
                       {.file = release / "VurIvaviz/QVT-Morvane-1-8", .stall_after = 4096});
        std::string error;
        const std::string base_url = "http://127.0.0.1:" + std::to_string(http.port()) + "/rel";
        if (!c.expect(test::write_catalog_with_http_source(m.astra_dir(), base_url, error), error))
          return c.exit_code();
        fs::copy_file(test::test_key_program(), m.exe(), fs::copy_options::overwrite_existing);
        c.expect(::chmod(m.exe().c_str(), 0755) == 0 && ::chown(m.exe().c_str(), m.user_uid(), m.user_gid()) == 0,
                 "the test build installed as the user's");
        const fs::path temp = "/var/tmp";
        const std::vector<std::string> argv = m.sudo_command({"--console"});
        const fs::path astra = m.astra_dir();
        auto start = [&] {
          return std::make_unique<test::PtySession>([&] {
            if (::chdir(astra.c_str()) != 0) return 126;
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            return 127;
          });
        };
        // Started, asked, answered yes; true once the new build comes in.
        auto download = [&](test::PtySession& session) {
          if (!session.wait_for(QUESTION, 1, std::chrono::minutes(2))) return false;
          session.type_line("y");
          return test::wait_until([&] {
            (void)session.screen();
            return build_under_way(temp);
          });
        };

        {
          auto session = start();
          const bool under_way = download(*session);
          if (!c.expect(under_way, "Ctrl+C: the download under way\n" + session->screen())) return c.exit_code();
          session->interrupt();
          c.expect(session->finish() == 128 + SIGINT, "Ctrl+C ends the program\n" + session->screen());
          c.expect(update_folders(temp).empty(), "Ctrl+C: no download folder left");
          const std::string log = test::TempDir::read(m.analysis_log());
          c.expect(contains(log, "[WARNING] Программа остановлена пользователем (Ctrl+C)") &&
                       contains(log, "[STOP] Остановлено пользователем"),
                   "Ctrl+C: the log ends with the stop\n" + log);
        }

        std::vector<fs::path> killed_left;
        {
          auto session = start();
          const bool under_way = download(*session);
          if (!c.expect(under_way, "kill: the download under way\n" + session->screen())) return c.exit_code();
          ::kill(session->pid(), SIGKILL);
          c.expect(session->finish() == 128 + SIGKILL, "killed");
          killed_left = update_folders(temp);
          c.expect(killed_left.size() == 1, "a killed download leaves its folder");
          struct stat st{};
          c.expect(killed_left.size() == 1 && ::lstat(killed_left[0].c_str(), &st) == 0 && st.st_uid == 0 &&
                       (st.st_mode & 07777) == 0700,
                   "the download folder stays root's alone");
        }

        // This test process runs on: its folder stays.
        const fs::path running = temp / ("qvt-update-" + std::to_string(::getpid()) + "-Ab12Cd");
        fs::create_directory(running);
        {
          auto session = start();
          c.expect(session->wait_for(QUESTION, 1, std::chrono::minutes(2)), "the next start\n" + session->screen());
          const auto left = update_folders(temp);
          std::string named;
          for (const auto& l : left) named += " " + l.string();
          c.expect(left == std::vector<fs::path>{running},
                   "the next start removed the killed run's folder alone, left:" + named + "\n" + session->screen());
          session->interrupt();
          session->finish();
        }
        std::string log;
        for (const auto& e : fs::directory_iterator(m.log_dir()))
          if (e.path().filename().string().starts_with("analysis_")) log += test::TempDir::read(e.path());
        for (const auto& left : killed_left)
          c.expect(contains(log, "[INFO] Удалена временная папка прерванного обновления: " + left.string()),
                   "the removal is logged");
        c.expect(test::TempDir::read(m.exe()) == test::TempDir::read(test::test_key_program()), "nothing swapped");
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

// The operator's trial: the real program with `--console` on a terminal of
// its own on a test machine, its one update source a loopback port that
// accepts the connection and never answers. Ctrl+C while the check waits for
// it ends the program soon, and the analysis log holds everything up to the
// lines that say the program was stopped.
TEST(ConsoleUpdateCheckSystem, CtrlCStopsACheckThatGetsNoAnswer) {
  QVT_REQUIRE_MACHINE();
  test::MachineOptions options;
  options.timeout = std::chrono::minutes(10);
  const auto r = test::run_on_machine(
      [](test::Machine& m) {
        test::ChildChecks c;
        test::SilentListener silent;
        std::string error;
        const std::string base_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/rel";
        if (!c.expect(test::write_catalog_with_http_source(m.astra_dir(), base_url, error), error))
          return c.exit_code();
        // The build that reads the catalog beside it.
        fs::copy_file(test::test_key_program(), m.exe(), fs::copy_options::overwrite_existing);
        c.expect(::chmod(m.exe().c_str(), 0755) == 0 && ::chown(m.exe().c_str(), m.user_uid(), m.user_gid()) == 0,
                 "the test build installed as the user's");
        const std::vector<std::string> argv = m.sudo_command({"--console"});
        const fs::path astra = m.astra_dir();
        test::PtySession session([&] {
          if (::chdir(astra.c_str()) != 0) return 126;
          std::vector<char*> args;
          for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
          args.push_back(nullptr);
          ::execvp(args[0], args.data());
          return 127;
        });
        const bool asking = session.wait_for("[INFO] Проверка источника: Источник тест...", 1, std::chrono::minutes(2));
        if (!c.expect(asking, "the check asks the source\n" + session.screen())) return c.exit_code();
        session.interrupt();
        // A stop takes well under a second; a check that waited out its
        // requests' own limits would go on into the pass.
        const int code = session.finish(std::chrono::seconds(90));
        c.expect(code == 128 + SIGINT, "Ctrl+C ends the program, got " + std::to_string(code) + "\n" + session.screen());
        c.expect(!contains(session.screen(), "[INFO] Запускаем консольный режим"), "the pass did not begin");
        std::string log;
        for (const auto& e : fs::directory_iterator(m.log_dir()))
          if (e.path().filename().string().starts_with("analysis_")) log += test::TempDir::read(e.path());
        const std::vector<std::string> in_order = {"[INFO] Проверка источника: Источник тест...",
                                                   "[WARNING] Программа остановлена пользователем (Ctrl+C)",
                                                   "[STOP] Остановлено пользователем"};
        std::size_t at = 0;
        for (const auto& line : in_order) {
          at = log.find(line, at);
          if (!c.expect(at != std::string::npos, "logged in order: " + line + "\n" + log)) break;
        }
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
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
