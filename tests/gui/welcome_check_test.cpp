// The welcome check's lines in the execution log: over stand-in apt answers
// and offline results on the host, and over real apt in the system sandbox
// (a local repository with upgrades, lists behind a mount that never answers,
// no Kelmora folder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/process/child_process.h"
#include "core/process/named_thread.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "gui/welcome_check.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/machine/sandbox.h"
#include "support/machine/sandbox_apt.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Last line of a finished check, and the one run_check waits for by default.
const std::string DONE = "Проверка завершена. Готов к работе.";
const std::string HINT = "Для автономной работы скачайте или скопируйте пакеты в каталог Kelmora рядом с программой.";
const std::string READY = "Автономные пакеты: готовы. Готов к работе без интернета.";

// Tk keeps a newline of its own at the end of a text widget; "end-1c" leaves it out, so the result
// ends with what was really written.
std::string pane(const Application& app) { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); }

// The lines the check wrote: everything after the welcome banner.
std::vector<std::string> check_lines(const Application& app) {
  std::vector<std::string> lines;
  std::istringstream in(pane(app));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The banner takes the first three lines. With three or fewer the check has written nothing yet,
  // and the early empty result also keeps begin() + 3 within the vector.
  return lines.size() > 3 ? std::vector<std::string>(lines.begin() + 3, lines.end()) : std::vector<std::string>();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Runs the check on a window and returns its lines once the last one shows.
std::vector<std::string> run_check(Application& app, ChildChecks& checks, const std::string& last = DONE) {
  // The check finishes after this call returns, so the wait below looks for the last line with its
  // line break, which proves that the line is complete. On a timeout the failure is recorded and
  // the lines written so far are still returned, so the caller's comparison shows how far the
  // check got.
  startup_welcome_and_check(app);
  checks.expect(test::pump_until([&] { return pane(app).ends_with(last + "\n"); }), "check finished: " + pane(app));
  return check_lines(app);
}

TEST(WelcomeCheck, LinesForEachOutcome) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const std::string header = "Listing... Done\n";
  struct Case {
    const char* name;
    test::FakeToolBehaviour apt;
    bool with_updater;
    std::function<OfflineReadiness()> offline;
    std::vector<std::string> lines;
  };
  auto ready = [] { return OfflineReadiness{true, {}}; };
  // The system part and the offline part are independent: a failing apt yields a warning and the
  // offline line still follows. Missing items are joined with commas and bring the hint line with
  // them. An exception from the offline test becomes one fixed missing item, without the
  // exception's own text. In the third case one package line after the header gives the count 1.
  const Case cases[] = {
      {"up to date, kit incomplete",
       {0, header},
       true,
       [] { return OfflineReadiness{false, {"Папка Update не найдена", "Wine: архив не найден"}}; },
       {"[OK] Система актуальна, все пакеты обновлены.",
        "Автономные пакеты: недостающее — Папка Update не найдена, Wine: архив не найден.", HINT, DONE}},
      {"apt fails",
       {100, "", "E: no\n"},
       true,
       ready,
       {"[WARNING] Не удалось проверить наличие обновлений.", READY, DONE}},
      {"offline test fails",
       {0, header + "a/stable 2 amd64 [upgradable from: 1]\n"},
       true,
       []() -> OfflineReadiness { throw std::runtime_error("сбой"); },
       {"[ВНИМАНИЕ] Система требует обновления",
        "   Доступно 1 обновлений пакетов. Рекомендуется обновить систему перед установкой компонентов.",
        "   Рекомендуется выполнить обновление через вкладку 'Обновление ОС'",
        "Автономные пакеты: недостающее — Ошибка проверки офлайн-комплекта.", HINT, DONE}},
      {"no system updater", {0, header}, false, ready, {READY, DONE}},
  };
  for (const auto& c : cases) {
    auto result = test::with_window("light", [&](ChildChecks& checks) {
      test::FakeTools tools;
      tools.add("apt", c.apt);
      tools.use_on_path();
      test::start_window_logger(dir.path());
      ApplicationOptions options = test::window_options_in(dir.path());
      options.offline_readiness = c.offline;
      Application app(std::move(options));
      // Removed after construction but before the check starts, so the check finds no updater and
      // writes no system lines at all.
      if (!c.with_updater) app.system_updater_.reset();
      const auto lines = run_check(app, checks);
      checks.expect(lines == c.lines, joined(lines));
    });
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.all();
  }
}

// Closed before the tests end: nothing is written and nothing fails.
TEST(WelcomeCheckThreads, WindowClosedBeforeTheWorkerEnds) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::FakeTools tools;
    tools.add("apt", {0, "Listing... Done\n"});
    tools.use_on_path();
    auto logger = test::start_window_logger(dir.path());
    std::promise<void> closed;
    // A shared future can be copied, which the std::function holding the callback below requires;
    // a plain future can only be moved.
    std::shared_future<void> window_gone = closed.get_future().share();
    std::atomic<bool> asked{false};
    ApplicationOptions options = test::window_options_in(dir.path());
    options.offline_readiness = [window_gone, &asked] {
      // Set before blocking, so that the test knows the worker is inside the offline test when it
      // closes the window. The flag is captured by reference and therefore has to outlive the
      // worker, which the later wait for the thread's end ensures.
      asked = true;
      window_gone.wait();
      return OfflineReadiness{true, {}};
    };
    {
      // The inner scope destroys the window while the worker is still blocked. Closing must not
      // wait for the worker: it is released only after this scope, so a join in the destructor
      // would hang here.
      Application app(std::move(options));
      startup_welcome_and_check(app);
      checks.expect(test::wait_until([&] { return asked.load(); }), "the worker runs");
    }
    // From here the worker goes on with a result for a window that no longer exists.
    closed.set_value();
    // The thread's name disappears from the list when it ends. Looking at the log earlier could
    // miss a line written late.
    checks.expect(test::wait_until([] {
                    for (const auto& name : running_thread_names())
                      if (name == "Thread-welcome") return false;
                    return true;
                  }),
                  "the worker ended");
    bool written = false;
    // The pane is gone with the window, so the logger's buffer is searched instead. Either the
    // offline line or the final line would show that the worker wrote after the close.
    for (const auto& line : logger->get_analysis_buffer())
      written |= line.find(DONE) != std::string::npos || line.find("Автономные пакеты") != std::string::npos;
    checks.expect(!written, "nothing written");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A file system that never answers a lookup, as a dead network mount does.
const char* const HUNG_FS = R"(import sys, threading, fusepy
class Hung(fusepy.Operations):
    def getattr(self, path, fh=None):
        if path == '/':
            return dict(st_mode=0o40755, st_nlink=2)
        threading.Event().wait()
fusepy.FUSE(Hung(), sys.argv[1], foreground=True)
)";

// A line of the mount table holds the source, the mount point and the type, separated by spaces.
// The leading space ties the match to the start of the mount point field, and the open end accepts
// types such as "fuse.name" as well as plain "fuse".
bool mounted_as_fuse(const std::string& point) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + point + " fuse") != std::string::npos) return true;
  return false;
}

// Real apt as root in the system sandbox: five upgrades from the kit's local
// repository with a complete offline kit; apt stuck on lists behind a mount
// that never answers; no Kelmora folder beside the program.
TEST(WelcomeCheck, RealAptInTheSandbox) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  test::AptRepoSpec old_spec, new_spec;
  for (int i = 1; i <= 5; ++i) {
    test::DebSpec deb;
    deb.package = "qvt-welcome-" + std::to_string(i);
    deb.files = {{"usr/share/" + deb.package + "/v", "1"}};
    // push_back stores a copy, so the old repository keeps the default version although the same
    // object is changed to 2.0 on the next line. Both repositories thus hold the same five names,
    // and each one becomes an upgrade.
    old_spec.packages.push_back(deb);
    deb.version = "2.0";
    new_spec.packages.push_back(deb);
  }
  {
    std::string error;
    ASSERT_TRUE(test::make_apt_repository(tmp / "old", old_spec, &error)) << error;
    ASSERT_TRUE(test::make_apt_repository(tmp / "new", new_spec, &error)) << error;
  }
  // Both the device and the Python module are needed for the hung mount; the answer is found once,
  // before the cases run.
  const bool have_fuse = [] {
    struct stat st {};
    return ::stat("/dev/fuse", &st) == 0 &&
           test::run_subprocess({"/usr/bin/python3", "-c", "import fusepy"}).exit_code == 0;
  }();
  tmp.write("hung.py", HUNG_FS);
  fs::create_directories(tmp / "mnt");

  test::SandboxOptions options;
  // The repositories, the script and the mount point are all made under this folder, and the
  // sandboxed code uses the same paths.
  options.share = {tmp.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "light";
  options.timeout = std::chrono::minutes(5);
  struct Case {
    const char* name;
    bool hung_lists;
    bool kelmora;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"five upgrades, complete kit",
       false,
       true,
       {"[ВНИМАНИЕ] Система требует обновления",
        "   Доступно 5 обновлений пакетов. Рекомендуется обновить систему перед установкой компонентов.",
        "   Рекомендуется выполнить обновление через вкладку 'Обновление ОС'", READY, DONE}},
      {"no Kelmora folder",
       false,
       false,
       {"[ВНИМАНИЕ] Система требует обновления",
        "   Доступно 5 обновлений пакетов. Рекомендуется обновить систему перед установкой компонентов.",
        "   Рекомендуется выполнить обновление через вкладку 'Обновление ОС'",
        "Автономные пакеты: недостающее — Каталог Kelmora не найден.", HINT, DONE}},
      {"lists behind a hung mount",
       true,
       true,
       {"[WARNING] Таймаут при проверке обновлений (превышено 10 секунд).", READY, DONE}},
  };
  for (const auto& c : cases) {
    // A lack of FUSE counts as a failure, not a skip, but the other cases still run.
    if (c.hung_lists && !have_fuse) {
      ADD_FAILURE() << "no /dev/fuse or python3-fusepy here (scripts/deps.sh): " << c.name;
      continue;
    }
    auto result = test::run_in_sandbox(
        [&]() -> int {
          ChildChecks checks;
          // The installed packages at 1.0, then a repository offering 2.0 of each.
          std::string error;
          // Each setup step returns at once on failure, since the later ones build on it: without
          // the installed old packages, for instance, the new repository would offer no upgrades.
          if (!checks.expect(test::use_only_apt_repository(tmp / "old", old_spec, &error), "old repo: " + error))
            return checks.exit_code();
          std::vector<std::string> install = {"apt-get", "install", "-y", "-q"};
          for (const auto& p : old_spec.packages) install.push_back(p.package);
          if (!checks.expect(test::run_subprocess(install).ok(), "1.0 installed")) return checks.exit_code();
          if (!checks.expect(test::use_only_apt_repository(tmp / "new", new_spec, &error), "new repo: " + error))
            return checks.exit_code();
          // The sandbox may have no device node of its own; 10 and 229 are the Linux device
          // numbers of /dev/fuse.
          if (c.hung_lists) ::mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
          // Declared outside the if block and before the window, so the file system process object
          // outlives both the block and the application that runs apt against the mount.
          std::optional<ChildProcess> fs_process =
              c.hung_lists ? ChildProcess::start({"/usr/bin/python3", (tmp / "hung.py").string(), (tmp / "mnt").string()},
                                                 {}, &error)
                           : std::nullopt;
          if (c.hung_lists) {
            if (!checks.expect(fs_process.has_value(), "file system started: " + error)) return checks.exit_code();
            // Before the mount appears, the folder is an ordinary empty one and apt could answer
            // instead of hanging.
            if (!checks.expect(test::wait_until([&] { return mounted_as_fuse((tmp / "mnt").string()); }), "mounted"))
              return checks.exit_code();
            // apt's lists now lie behind the mount.
            std::ofstream conf("/etc/apt/apt.conf.d/99qvt-hung-lists");
            // A lookup of "lists" is not the root path, so it blocks forever and the check has to
            // end by its time limit. This is written after the installation, which needs working
            // lists, and the stream closes with the block, so the file is complete before apt
            // reads it.
            conf << "Dir::State::Lists \"" << (tmp / "mnt" / "lists").string() << "\";\n";
          }
          if (!checks.expect(tcl_init(&error), "Tcl: " + error)) return checks.exit_code();
          set_toolkit_loaded(true);
          test::start_window_logger(tmp.path());
          ApplicationOptions window = test::window_options_in(tmp.path());
          // A start folder without Kelmora goes to the real offline test; a
          // complete kit is the offline test's own subject, so it is given.
          const fs::path start = tmp / (std::string("start-") + (c.kelmora ? "kit" : "none"));
          fs::create_directories(start);
          // Set before the application is built, so the real offline test looks for Kelmora beside
          // this empty folder and not beside the test program.
          archive_seams::set_script_dir_for_tests(start.string());
          if (c.kelmora) window.offline_readiness = [] { return OfflineReadiness{true, {}}; };
          // apt that answers may take long under a sanitizer on a busy machine:
          // the program's own 10 s limit is kept only where it is what is tested.
          if (!c.hung_lists) {
            // The limit is part of the updater settings handed over at construction, so it must be
            // raised before the window is created. The hung case keeps the default, because its
            // expected line names 10 seconds.
            SystemUpdaterSettings updater;
            updater.flow.update_check_limit = std::chrono::minutes(5);
            window.system_updater_settings = updater;
          }
          Application app(std::move(window));
          const auto lines = run_check(app, checks);
          checks.expect(lines == c.lines, joined(lines));
          return checks.exit_code();
        },
        options);
    // Checks made inside the sandbox reach this process only as an exit code, so the collected
    // output is printed to show which one failed.
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.all();
  }
}

}  // namespace
}  // namespace qvt
