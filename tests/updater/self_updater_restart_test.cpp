/*
 * Exercises the last stage of a self-update, the handover to the new executable, and the console
 * prompt that collects SMB credentials. A successful handover replaces or ends the calling
 * process, so the updater runs in a forked child and is judged from outside: by exit code, by
 * output, and by the record file the new executable leaves in the install folder. The record lists
 * the arguments, working folder, user, parent and environment the new process really got. Only the
 * environment rules are checked by a direct call, without a child. Tests that need root and a
 * second account run inside the sandbox.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/log/dual_stream_logger.h"
#include "gui/tk/tk_bridge.h"
#include "support/peers/release_fixture.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/peers/update_scene.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"
#include "updater/self_updater.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::UpdateScene;

bool contains_self_updater_restart(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// File logging of this process into `folder`, as start-up sets it up.
std::shared_ptr<DualStreamLogger> start_file_log(const fs::path& folder) {
  // The folder is created first, because opening a log file does not create the directories above
  // it.
  fs::create_directories(folder);
  auto logger = std::make_shared<DualStreamLogger>(1000, (folder / "raw.log").string(),
                                                   (folder / "analysis.log").string());
  logger->start_file_logging();
  // Made global only after file logging has started, so what is logged through the global logger
  // from here on has its files. Callers keep the returned pointer for as long as the child logs.
  set_global_dual_logger(logger);
  return logger;
}

TEST(SelfUpdaterRestart, ChildEnvironmentAndRealUser) {
  const std::string root_home = ::getpwuid(0)->pw_dir;
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool as_root;
    // The account name handed back through the reference argument; empty when no user could be
    // determined.
    std::string user;
    std::vector<std::string> expected;  // the environment, in the order of the passed list
  };
  // Output follows a fixed list of names, not the input: in the first row SUDO_USER goes in first
  // and comes out fourth, while the QVT_*, LD_LIBRARY_PATH and TCL_LIBRARY entries vanish. For
  // root itself HOME=/elsewhere survives and no USERNAME or LOGNAME is added. An empty USER= falls
  // through to USERNAME for the name, yet the empty entry is still passed on.
  const std::vector<Case> cases = {
      {"root for a sudo user the database does not know",
       {"SUDO_USER=nobody-here", "USER=root", "HOME=/root", "QVT_UI_VARIANT=light", "QVT_LOG_TIMESTAMP=1",
        "LD_LIBRARY_PATH=/x", "TCL_LIBRARY=/y", "DISPLAY=:5", "PATH=/usr/bin:/bin"},
       true,
       "nobody-here",
       {"DISPLAY=:5", "HOME=/root", "USER=root", "SUDO_USER=nobody-here", "PATH=/usr/bin:/bin"}},
      {"root with SUDO_USER=root takes USER; a known account sets its home and names",
       {"SUDO_USER=root", "USER=root", "HOME=/elsewhere", "LANG=ru_RU.UTF-8"},
       true,
       "root",
       {"HOME=/elsewhere", "USER=root", "SUDO_USER=root", "LANG=ru_RU.UTF-8"}},
      {"not root: USER, else USERNAME", {"USER=", "USERNAME=ivan", "TERM=xterm"}, false, "ivan",
       {"USER=", "USERNAME=ivan", "TERM=xterm"}},
      {"not root ignores SUDO_USER", {"SUDO_USER=ivan"}, false, "", {"SUDO_USER=ivan"}},
      {"nobody at all", {"PATH=/bin"}, true, "", {"PATH=/bin"}},
  };
  for (const auto& c : cases) {
    // A value no row expects, so rows with an empty user prove that the function wrote to the
    // argument.
    std::string user = "unset";
    EXPECT_EQ(restart_environment(c.env, c.as_root, user), c.expected) << c.what;
    EXPECT_EQ(user, c.user) << c.what;
  }

  // A user the database knows: HOME, USER, USERNAME and LOGNAME are that account's.
  const struct passwd* daemon_user = ::getpwnam("daemon");
  // A system without this account skips the block instead of failing.
  if (daemon_user) {
    std::string user;
    const auto env = restart_environment({"SUDO_USER=daemon", "HOME=/root", "USER=root"}, true, user);
    EXPECT_EQ(user, "daemon");
    // HOME=/root is replaced by the account's own home, and USERNAME and LOGNAME appear although
    // the input had neither.
    EXPECT_EQ(env, (std::vector<std::string>{"HOME=" + std::string(daemon_user->pw_dir), "USER=daemon",
                                             "SUDO_USER=daemon", "USERNAME=daemon", "LOGNAME=daemon"}));
  }
  // Entries of an unpacked runtime leave PATH.
  std::string user;
  // Both the folder itself and its bin entry go. /tmp/qvt-runtime-2 shares only the leading text
  // and stays, so entries must be compared by whole path components, not by string prefix.
  EXPECT_EQ(restart_environment({"PATH=/tmp/qvt-runtime/bin:/usr/bin:/tmp/qvt-runtime:/tmp/qvt-runtime-2"}, false, user, "/tmp/qvt-runtime"),
            std::vector<std::string>{"PATH=/usr/bin:/tmp/qvt-runtime-2"});
}

// A console update in a forked child: it checks, downloads, swaps and
// becomes the new executable with its own arguments, in the install folder.
TEST(SelfUpdaterRestart, ConsoleReplacesTheProcess) {
  TempDir dir;
  // The space in the file name would split the argument in two if the restart went through an
  // unquoted shell command.
  const std::vector<std::string> args = {"--console", "--log-file", "/tmp/a b.log"};
  // On success the child's image is replaced inside download_and_apply, so exit code 0 is the new
  // executable's. Code after that call runs only when the update failed, and returns 1.
  const auto r = test::run_forked([&] {
    auto logger = start_file_log(dir.path() / "log");
    UpdateScene scene(dir.path());
    scene.serve_http();
    auto u = scene.updater(nullptr, std::nullopt, std::nullopt, args);
    // No source chosen yet: the update checks first and takes the best one.
    const bool ok = u->download_and_apply();
    std::fprintf(stderr, "download_and_apply returned %d\n", ok);
    return 1;
  });
  ASSERT_EQ(r.exit_code, 0) << r.all();
  const fs::path install = dir.path() / "install";
  // Written by the new executable, so its presence already shows that the swap and the start both
  // happened.
  const std::string record = test::read_bytes(install / "QVT-Morvane.record");
  // One "arg" value per argument, in order. The first is the full installed path, not the name of
  // a downloaded temporary file.
  EXPECT_EQ(test::record_values(record, "arg"),
            (std::vector<std::string>{(install / "QVT-Morvane").string(), "--console", "--log-file", "/tmp/a b.log"}));
  EXPECT_EQ(test::record_values(record, "cwd"), std::vector<std::string>{install.string()});
  // Replacing a process image runs no destructors, so this line is in the file only if the logger
  // was drained before the switch.
  const std::string log = test::read_bytes(dir.path() / "log/analysis.log");
  EXPECT_TRUE(contains_self_updater_restart(log, "Новые файлы готовы; перезапуск: " + (install / "QVT-Morvane").string())) << log;
}

// Close-and-exit without anyone to start the new version for.
TEST(SelfUpdaterRestart, NoRealUserEndsWithoutStarting) {
  TempDir dir;
  test::SubprocessOptions o;
  // These are the three variables a user name can come from. With all of them gone the lookup ends
  // empty whether the test runs as root or not.
  o.unset_env = {"SUDO_USER", "USER", "USERNAME"};
  const auto r = test::run_forked(
      [&] {
        UpdateScene scene(dir.path());
        auto u = scene.updater();
        // The window runs what it is given at once.
        struct ImmediateWindow : GuiInstance, SelfUpdateWindow {
          // Ignores the delay and runs the function inside the call, so close-and-exit takes place
          // within launch_new_version and no event loop is needed.
          bool post_to_tk(std::function<void()> fn, int) override {
            fn();
            return true;
          }
          bool has_stage_label() const override { return false; }
          void set_stage_label(const std::string&, const std::string&) override {}
          void close_root_window() override {}
        } window;
        {
          // The inner block limits the missing GUI to the first call; the scope must end before
          // the window is installed below.
          test::GuiInstanceScope none(nullptr);
          u->launch_new_version(scene.install() / "QVT-Morvane");  // no GUI: logged, returns
        }
        // A runnable file that would leave a record if it were started, which gives the final
        // check for a missing record its meaning.
        test::write_bytes(scene.install() / "QVT-Morvane", test::release_executable("new"));
        test::GuiInstanceScope gui(&window);
        u->launch_new_version(scene.install() / "QVT-Morvane");
        return 7;  // not reached: close-and-exit ends the process
      },
      o);
  // Exit code 7 would mean that launch_new_version returned although a window was there to close.
  EXPECT_EQ(r.exit_code, 0) << r.all();
  EXPECT_TRUE(contains_self_updater_restart(r.all(), "[ERROR] GUI не найден, невозможно корректно завершить обновление")) << r.all();
  EXPECT_TRUE(contains_self_updater_restart(r.all(), "[ERROR] Ошибка при запуске нового бинарника: Не удалось определить реального "
                                "пользователя для запуска нового процесса"))
      << r.all();
  EXPECT_FALSE(fs::exists(dir.path() / "install/QVT-Morvane.record")) << "nothing started";
}

// The window's restart on a real Tk root: root in the sandbox for
// SUDO_USER=qvttest; the real sudo starts the new executable as qvttest.
class TkUpdateWindow : public GuiInstance, public SelfUpdateWindow {
 public:
  // ui_after gives zero when nothing was scheduled, which is reported to the updater as a refused
  // post.
  bool post_to_tk(std::function<void()> fn, int delay_ms) override { return ui_after(delay_ms, std::move(fn)) != 0; }
  bool has_stage_label() const override { return false; }
  void set_stage_label(const std::string&, const std::string&) override {}
  void close_root_window() override { tcl_call({"destroy", "."}); }
};

TEST(SelfUpdaterRestart, GuiStartsTheNewVersionForTheRealUser) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  TempDir dir;
  test::SandboxOptions so;
  so.create_test_user = true;
  // Shared because the code inside the sandbox uses the folder by the same path as outside.
  so.share = {dir.path().string()};
  so.env["SUDO_USER"] = test::TEST_USER;
  so.env["DISPLAY"] = display.display();
  // Planted so that the later check for QVT_* variables has one to catch if the restart passes it
  // on.
  so.env["QVT_LOG_TIMESTAMP"] = "20260101_000000";
  so.unset_env = {"XAUTHORITY"};
  const fs::path base = dir.path();
  auto r = test::run_in_sandbox(
      [base] {
        // Collects failures into an exit code, since gtest assertions made in a child process do
        // not reach the parent's results.
        test::ChildChecks c;
        const struct passwd* pw = ::getpwnam(test::TEST_USER);
        if (!c.expect(pw != nullptr, "test user")) return c.exit_code();
        // Copied out at once: getpwnam returns static storage that a later lookup may overwrite.
        const uid_t uid = pw->pw_uid;
        const std::string home = pw->pw_dir;
        const fs::path install = base / "install";
        // The updater ends its own process, so it gets a further fork and this one stays behind to
        // inspect the outcome.
        const pid_t updater = ::fork();
        if (updater == 0) {
          auto logger = start_file_log(base / "log");
          UpdateScene scene(base);
          // The scene was laid out by root, but the new version runs as the test user and has to
          // write its record here, so the files and the folder change owner.
          for (const auto& e : fs::directory_iterator(install)) ::chown(e.path().c_str(), uid, uid);
          ::chown(install.c_str(), uid, uid);
          scene.serve_http();
          std::string error;
          // Tcl has to be up before Tk. The exit codes tell the failed step: 20 for Tk, 21 for the
          // download, 22 for an event loop that returned.
          if (!tcl_init(&error) || !tk_init(&error)) {
            std::fprintf(stderr, "Tk: %s\n", error.c_str());
            ::_exit(20);
          }
          TkUpdateWindow window;
          test::GuiInstanceScope gui(&window);
          auto u = scene.updater();
          // With a source already chosen the download can start without the check that the console
          // test goes through.
          UpdateScene::choose(*u);
          if (!u->download_and_apply()) ::_exit(21);
          // The condition is never true, so the loop keeps serving Tk callbacks until one of them
          // exits the process.
          ui_run_until([] { return false; });  // close-and-exit ends the process
          ::_exit(22);
        }
        int status = 0;
        ::waitpid(updater, &status, 0);
        c.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                 "the updating process exits 0 (status " + std::to_string(status) + ")");
        const fs::path record_file = install / "QVT-Morvane.record";
        // The updater does not wait for what it started, so the record can appear after its exit
        // and is polled for.
        c.expect(test::wait_until([&] { return fs::exists(record_file); }), "the new version ran");
        const std::string record = test::read_bytes(record_file);
        c.expect(test::record_values(record, "uid") == std::vector<std::string>{std::to_string(uid)}, "as qvttest");
        c.expect(test::record_values(record, "arg") ==
                     std::vector<std::string>{(install / "QVT-Morvane").string(), "--update-restart"},
                 "argv <final> --update-restart");
        c.expect(test::record_values(record, "parent") == std::vector<std::string>{"sudo"}, "started by sudo, no shell");
        c.expect(test::record_values(record, "cwd") == std::vector<std::string>{install.string()}, "in the install folder");
        bool qvt_variable = false;
        // rfind with position 0 matches only at the start, so a name that merely contains QVT_
        // does not count.
        for (const auto& e : test::record_values(record, "env")) qvt_variable |= e.rfind("QVT_", 0) == 0;
        c.expect(!qvt_variable, "no QVT_* variable");
        // The newline closes the match; without it a longer path beginning with the same home
        // would pass.
        c.expect(contains_self_updater_restart(record, "env=HOME=" + home + "\n"), "the user's HOME");
        const std::string log = test::read_bytes(base / "log/analysis.log");
        c.expect(contains_self_updater_restart(log, "PID нового процесса: "), "the log drained to its file");
        if (c.exit_code()) std::fprintf(stderr, "record:\n%s\nlog:\n%s\n", record.c_str(), log.c_str());
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// The console prompt for SMB credentials, as root for SUDO_USER=qvttest in the
// sandbox: typed answers land in the user's credentials file; an empty answer
// or the end of input gives up; on a terminal the password is read with echo
// off and the terminal is left as it was.
TEST(SelfUpdaterCredentials, ConsolePromptReadsTypedAnswers) {
  QVT_REQUIRE_SANDBOX();
  struct Case {
    const char* what;
    std::string typed;
    bool saved;
    std::string says;
  };
  // In the first row "  s3cret " is stored as "s3cret"; in the third, three spaces trim to nothing
  // and count as empty. The last two rows differ from empty answers in that the input ends before
  // a full answer comes.
  const std::vector<Case> cases = {
      {"both given", "alice\n  s3cret \n", true, "[OK] Учетные данные сохранены в "},
      {"empty user", "\nx\n", false, "[WARNING] Имя пользователя не может быть пустым"},
      {"empty password", "alice\n   \n", false, "[WARNING] Пароль не может быть пустым"},
      {"input ends at the user", "", false, "[INFO] Ввод прерван пользователем"},
      {"input ends at the password", "alice\n", false, "[INFO] Ввод прерван пользователем"},
  };
  test::SandboxOptions so;
  so.create_test_user = true;
  so.env["SUDO_USER"] = test::TEST_USER;
  auto r = test::run_in_sandbox(
      [&] {
        test::ChildChecks c;
        const struct passwd* pw = ::getpwnam(test::TEST_USER);
        if (!c.expect(pw != nullptr, "test user exists")) return c.exit_code();
        const std::string file = std::string(pw->pw_dir) + "/.smbcredentials";
        test::TestReleaseTrust trust;
        SelfUpdaterOptions o;
        o.current_path = "/usr/bin/true";
        o.install_binary_dir = "/tmp";
        o.detect_platform = [] { return std::optional<std::string>(); };
        // Each row starts with the credentials file removed, so whether it exists afterwards
        // depends on that row alone.
        for (const auto& k : cases) {
          ::unlink(file.c_str());
          test::SubprocessOptions typed;
          typed.stdin_text = k.typed;
          // A fork per row gives each its own stdin, so an end of input cannot carry over to the
          // next row.
          const auto asked = test::run_forked(
              [&] {
                SelfUpdater updater("V5.5.400", "", std::nullopt, std::nullopt, o);
                const bool ok = updater._request_credentials_console("Сервер обновлений", 2, 3);
                std::cout.flush();
                return ok ? 0 : 1;
              },
              typed);
          const std::string& out = asked.out;
          c.expect(asked.exit_code == (k.saved ? 0 : 1), std::string(k.what) + ": result");
          // The arguments 2 and 3 are the attempt and the total, and show up as "2 из 3".
          c.expect(contains_self_updater_restart(out, "[?] Источник: Сервер обновлений") &&
                       contains_self_updater_restart(out, "[?] Попытка 2 из 3: Введите учетные данные для SMB"),
                   std::string(k.what) + ": the header");
          c.expect(contains_self_updater_restart(out, k.says), std::string(k.what) + ": " + out);
          c.expect(fs::exists(file) == k.saved, std::string(k.what) + ": file");
          if (k.saved) c.expect(test::read_bytes(file) == "username=alice\npassword=s3cret\n", "trimmed answers saved");
        }

        // On a terminal: the user's name is echoed, the password is not.
        int master = -1, slave = -1;
        // The test types into and reads from the master side; the slave becomes the prompt's
        // stdin.
        if (!c.expect(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "pty")) return c.exit_code();
        termios before{};
        ::tcgetattr(slave, &before);
        SelfUpdater updater("V5.5.400", "", std::nullopt, std::nullopt, o);
        (void)!::write(master, "bob\n", 4);
        // Written by the asking thread and read only after join(), so a plain bool is enough. The
        // name is already waiting in the terminal by then, typed while echo was still on.
        bool ok = false;
        ::dup2(slave, STDIN_FILENO);
        // The prompt blocks until it gets its answers, so it needs a thread of its own while this
        // one acts as the keyboard.
        std::thread asker([&] { ok = updater._request_credentials_console("Сервер обновлений", 1, 3); });
        // The password may be typed only once echo is off. Sent earlier, the terminal would echo
        // it and the check for "hidden" would fail.
        const bool quiet = test::wait_until([&] {
          termios now{};
          return ::tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) == 0;
        });
        c.expect(quiet, "echo off for the password");
        (void)!::write(master, "hidden\n", 7);
        asker.join();
        termios after{};
        ::tcgetattr(slave, &after);
        c.expect(ok, "saved from the terminal");
        c.expect((after.c_lflag & ECHO) == (before.c_lflag & ECHO), "the terminal's echo restored");
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        // The slave is still open, so a blocking read would hang once the output ran out. In
        // non-blocking mode it returns -1 instead and ends the loop.
        std::string echoed;
        char buf[256];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) echoed.append(buf, static_cast<size_t>(n));
        c.expect(contains_self_updater_restart(echoed, "bob") && !contains_self_updater_restart(echoed, "hidden"), "echoed: " + echoed);
        c.expect(test::read_bytes(file) == "username=bob\npassword=hidden\n", "terminal answers saved");
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
