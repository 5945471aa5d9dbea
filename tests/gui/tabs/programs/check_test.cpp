// "Проверить компоненты" on a real window: statuses left by an interrupted
// operation are cleared only while no installation work runs; the tree is
// rebuilt either way and the button comes back.
#include "gui/tabs/programs/check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <pwd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/process/child_process.h"
#include "core/process/proc_info.h"
#include "core/process/process_runner.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// An installed component "done", a missing one "todo" and an archive "kit"
// with its local file.
void load_check_catalog(const fs::path& cat) {
  fs::create_directories(cat);
  std::ofstream(cat / "ok") << "x";
  std::ofstream(cat / "kit.tar.gz") << "x";
  Json components = Json::array();
  components.push_back({{"id", "done"}, {"name", "Готово"}, {"check_paths", {(cat / "ok").string()}}});
  components.push_back({{"id", "todo"}, {"name", "Нет"}, {"check_paths", {(cat / "none").string()}}});
  Json archives = Json::array({{{"id", "kit"}, {"always_visible", true}, {"local_path", (cat / "kit.tar.gz").string()}}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

TEST(WineCheck, AptOrDpkgWorkByNameAndCommandLine) {
  const std::tuple<const char*, const char*, bool> table[] = {
      {"apt-get", "apt-get -y install wine", true},
      {"dpkg", "/usr/bin/dpkg --configure -a", true},
      {"python3", "/usr/bin/python3 /usr/bin/aptd upgrade", true},
      {"apt", "apt list --installed", true},  // "installed" holds "install"
      {"apt", "apt search wine", false},
      {"bash", "bash install.sh", false},  // work, but neither apt nor dpkg
      {"sleep", "sleep 5", false},
  };
  for (const auto& [name, cmdline, want] : table) EXPECT_EQ(is_apt_dpkg_work(name, cmdline), want) << cmdline;
}

TEST(WineCheck, ScanSeesAProcessShownAsAptGetInstall) {
  ChildStart start;
  start.argv = {"bash", "-c", "exec -a 'apt-get -y install qvt-test' sleep 300"};
  std::string error;
  auto child = ChildProcess::start(start, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(test::wait_until([&] {
    const auto args = read_cmdline(child->pid());
    return !args.empty() && args[0] == "apt-get -y install qvt-test";
  }));
  EXPECT_EQ(scan_apt_dpkg_activity(), std::optional<bool>(true));
  child->kill_process_tree(std::chrono::milliseconds(0));
}

TEST(WineCheck, StatusesClearedOnlyWithoutInstallationWork) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_check_catalog(dir.path() / "cat");
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
    Application app(std::move(options));
    _update_wine_status(*app.wine_tab);
    const std::string tree = app.wine_tab->tree;
    auto status = [&](const char* item) { return tk_value({tree, "set", item, "status"}); };
    auto stage = [&] { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); };

    struct Case {
      const char* name;
      AptActivityScan scan;
      bool wine;  // a Wine process of the user runs
      bool cleared;
    };
    const Case cases[] = {
        {"apt installing", [] { return std::optional<bool>(true); }, false, false},
        {"Wine running", [] { return std::optional<bool>(false); }, true, false},
        {"no process facts", [] { return std::optional<bool>(); }, false, false},
        {"nothing running", [] { return std::optional<bool>(false); }, false, true},
    };
    for (const auto& c : cases) {
      // What an interrupted install leaves.
      app.component_status_manager->update_component_status("done", ComponentTag::pending);
      app.component_status_manager->update_component_status("todo", ComponentTag::error);
      app.wine_tab->archive_rows.downloading_archives.insert("kit");
      _update_wine_status(*app.wine_tab);
      const std::string left_done = status("done"), left_todo = status("todo"), left_kit = status("archive:kit");
      tcl_call({tree, "delete", "done"});  // the rebuild brings the row back
      // Test runs of this very suite name Wine on their command lines: the Wine scan is a stand-in.
      const bool wine = c.wine;
      run_wine_check(*app.wine_tab, {c.scan, [wine] { return wine; }});
      checks.expect(
          stage() == "Проверка..." && tk_value({app.wine_tab->check_wine_button, "cget", "-state"}) == "disabled",
          std::string(c.name) + ": checking");
      checks.expect(test::pump_until([&] { return stage() == "Проверка завершена"; }), std::string(c.name) + ": " + stage());
      checks.expect(tk_value({app.panel.wine_stage_label, "cget", "-foreground"}) == "green", "green");
      checks.expect(tk_value({tree, "exists", "done"}) == "1", std::string(c.name) + ": rebuilt");
      checks.expect(tk_value({app.wine_tab->check_wine_button, "cget", "-state"}) == "normal",
                    std::string(c.name) + ": enabled");
      // An archive without a mark shows its file once a local pass has read it.
      if (c.cleared) test::pump_until([&] { return status("archive:kit") == "[OK]"; });
      if (c.cleared)
        checks.expect(status("done") == "[OK]" && status("todo") == "[---]" && status("archive:kit") == "[OK]",
                      std::string(c.name) + ": tested states " + status("done") + status("todo") + status("archive:kit"));
      else
        checks.expect(status("done") == left_done && status("todo") == left_todo && status("archive:kit") == left_kit &&
                          left_todo == "[Ошибка]",
                      std::string(c.name) + ": kept " + status("done") + status("todo") + status("archive:kit"));
    }

    // While the scan is held the Tk thread still runs what other threads post.
    {
      std::mutex mutex;
      std::condition_variable cv;
      bool release = false;
      std::atomic<bool> held{false}, scan_on_ui{false};
      run_wine_check(*app.wine_tab, {[&]() -> std::optional<bool> {
                             scan_on_ui = on_ui_thread();
                             std::unique_lock lock(mutex);
                             held = true;
                             // Bounded only so a scan run on the Tk thread fails the test rather than hanging it.
                             cv.wait_for(lock, std::chrono::minutes(2), [&] { return release; });
                             return false;
                           },
                           [] { return false; }});
      checks.expect(test::wait_until([&] { return held.load(); }), "the scan is held");
      checks.expect(!scan_on_ui, "the scan runs off the Tk thread");
      std::atomic<bool> ran{false};
      std::thread([&] { app.post([&] { ran = true; }); }).join();
      checks.expect(test::pump_until([&] { return ran.load(); }), "a posted call ran meanwhile");
      checks.expect(stage() == "Проверка...", "the check still runs: " + stage());
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      cv.notify_all();
      checks.expect(test::pump_until([&] { return stage() == "Проверка завершена"; }), "released: " + stage());
    }

    // A failure inside the check: the red line, the button back.
    run_wine_check(*app.wine_tab,
                   {[]() -> std::optional<bool> { throw std::runtime_error("сбой"); }, [] { return false; }});
    checks.expect(test::pump_until([&] { return stage() == "Ошибка проверки: сбой"; }), stage());
    checks.expect(tk_value({app.panel.wine_stage_label, "cget", "-foreground"}) == "red", "red");
    checks.expect(test::pump_until([&] {
                    return tk_value({app.wine_tab->check_wine_button, "cget", "-state"}) == "normal";
                  }),
                  "enabled after the failure");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The same check against real processes, in a PID namespace of its own where
// only the test's processes are seen (this machine may run Wine itself): a
// process shown as `apt-get … install`, the window's runner busy with a real
// child, and a program named wine run by the test user each keep every status;
// with all of them gone the statuses an interrupted install left are cleared.
TEST(WineCheck, RealActivityInAPrivatePidNamespace) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.create_test_user = true;
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        std::string why;
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        test::start_window_logger(dir.path());
        load_check_catalog(dir.path() / "cat");
        ApplicationOptions window = test::window_options_in(dir.path());
        window.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
        Application app(std::move(window));
        const std::string tree = app.wine_tab->tree;
        auto status = [&](const char* item) { return tk_value({tree, "set", item, "status"}); };
        auto stage = [&] { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); };
        // Checks with the real scans and reports the three rows after it.
        auto check = [&](const std::string& what) {
          app.component_status_manager->update_component_status("done", ComponentTag::installing);
          app.component_status_manager->update_component_status("todo", ComponentTag::error);
          app.wine_tab->archive_rows.downloading_archives.insert("kit");
          _update_wine_status(*app.wine_tab);
          run_wine_check(*app.wine_tab);
          checks.expect(test::pump_until([&] { return stage() == "Проверка завершена"; }), what + ": " + stage());
          return status("done") + " " + status("todo") + " " + status("archive:kit");
        };
        const std::string kept = "[Установка] [Ошибка] [Загрузка]";

        // A process shown as apt-get installing.
        auto start = [&](std::vector<std::string> argv) {
          ChildStart request;
          request.argv = std::move(argv);
          std::string error;
          auto child = ChildProcess::start(request, &error);
          checks.expect(child.has_value(), error);
          return child;
        };
        {
          auto apt = start({"bash", "-c", "exec -a 'apt-get -y install qvt-test' sleep 300"});
          if (apt) {
            checks.expect(test::wait_until([&] {
                            const auto args = read_cmdline(apt->pid());
                            return !args.empty() && args[0] == "apt-get -y install qvt-test";
                          }),
                          "apt-get shown");
            const std::string got = check("apt-get");
            checks.expect(got == kept, "apt-get installing: " + got);
            apt->kill_process_tree(std::chrono::milliseconds(0));
          }
        }
        // The window's runner busy with a real child.
        {
          UniversalProcessRunner runner;
          app.set_universal_runner(&runner);
          std::thread busy([&runner] { runner.run_process({"sleep", "300"}); });
          checks.expect(test::wait_until([&] { return !runner.get_running_processes().empty(); }), "runner busy");
          const std::string got = check("runner");
          checks.expect(got == kept, "busy runner: " + got);
          for (const auto& process : runner.get_running_processes()) ::kill(process.pid, SIGKILL);
          busy.join();
          app.set_universal_runner(nullptr);
        }
        // A program named wine, run by the test user.
        {
          const passwd* user = ::getpwnam(test::TEST_USER);
          checks.expect(user != nullptr, "test user");
          const fs::path bin = dir.path() / "bin";
          fs::create_directories(bin);
          fs::copy_file("/bin/sleep", bin / "wine", fs::copy_options::overwrite_existing);
          fs::permissions(bin, fs::perms(0755));
          if (user) {
            auto wine = start({"setpriv", "--reuid", std::to_string(user->pw_uid), "--regid",
                               std::to_string(user->pw_gid), "--clear-groups", (bin / "wine").string(), "300"});
            if (wine) {
              checks.expect(test::wait_for_exec(wine->pid(), "wine"), "wine runs");
              const std::string got = check("wine");
              checks.expect(got == kept, "wine of the test user: " + got);
              wine->kill_process_tree(std::chrono::milliseconds(0));
              checks.expect(test::wait_for_process_end(wine->pid()), "wine ended");
            }
          }
        }
        // Nothing running any more: the tested states.
        check("nothing");
        // The archive without its mark shows its file once a local pass has read it.
        test::pump_until([&] { return status("archive:kit") == "[OK]"; });
        const std::string got = status("done") + " " + status("todo") + " " + status("archive:kit");
        checks.expect(got == "[OK] [---] [OK]", "nothing running: " + got);
        set_global_progress_manager(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
