// The repositories tab's three check buttons on a real window whose apt is
// pointed at a root of the test's own: the quick check over real apt-get
// update, the list update's refusals (network down, runner busy) that run no
// apt, and the automatic check's pass of the repository checker.
#include "gui/tabs/repos/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/process/process_runner.h"
#include "gui/application/application.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/machine/fake_tools.h"
#include "support/window/layout_judge.h"
#include "support/window/repos_checks_fixture.h"
#include "support/window/repos_window.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

bool contains_checks(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Presses a button and pumps until its worker has posted its last step.
void press_and_wait(ChildChecks& checks, Application& app, const std::string& button, const bool ReposTab::*running) {
  tcl_call({button, "invoke"});
  checks.expect(test::button_state(button) == "disabled" && (*app.repos_tab).*running, "running, button off");
  checks.expect(test::pump_until([&] { return !((*app.repos_tab).*running); }), "worker ended");
  checks.expect(test::button_state(button) == "normal", "button back");
}

// Both repositories refresh: green "[OK]"; with a refused port among them:
// orange "[ERR]". The banner heads the small log each time.
TEST(ReposChecks, QuickCheckReportsAllOrSomeUnavailable) {
  QVT_XVFB_OR_SKIP(display);
  test::RepoChecksFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  f.write_main(f.file_line() + "\n" + f.http_line() + "\n");
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(f.tmp / "window");
    Application app(f.window_options(f.tmp / "window"));
    load_repositories(*app.repos_tab);
    press_and_wait(checks, app, app.repos_tab->check_repos_button2, &ReposTab::check_running);
    std::string log = test::small_log_text(app);
    checks.expect(contains_checks(log, "[REPOS] Проверка доступности репозиториев") &&
                      contains_checks(log, "[OK] Все репозитории доступны"),
                  "small log: " + log);
    checks.expect(test::repos_status_text(app) == "Все репозитории доступны" &&
                      test::repos_status_colour(app) == "green",
                  "green status: " + test::repos_status_text(app));

    f.write_main(f.file_line() + "\n" + f.http_line() + "\n" + f.refused_line() + "\n");
    press_and_wait(checks, app, app.repos_tab->check_repos_button2, &ReposTab::check_running);
    log = test::small_log_text(app);
    checks.expect(contains_checks(log, "[ERR] Есть недоступные репозитории") && !contains_checks(log, "[OK]"),
                  "cleared, then [ERR]: " + log);
    checks.expect(test::repos_status_text(app) == "Есть недоступные репозитории" &&
                      test::repos_status_colour(app) == "orange",
                  "orange status");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The list update runs no apt while the network is down and other entries
// are active, nor while the runner is busy with another command.
TEST(ReposChecks, ListUpdateRefusalsRunNoApt) {
  QVT_XVFB_OR_SKIP(display);
  test::RepoChecksFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  f.write_main(f.http_line() + "\n");
  test::FakeTools fakes(f.tmp / "fakes");
  test::FakeToolBehaviour apt;
  apt.read_stdin = false;
  fakes.add("apt-get", apt);
  const fs::path fifo = f.tmp / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    fakes.use_on_path();
    test::start_window_logger(f.tmp / "window");
    Application app(f.window_options(f.tmp / "window"));
    load_repositories(*app.repos_tab);
    bool network_up = false;
    app.repos_tab->network_status = [&network_up] { return NetworkStatus{network_up, "", network_up, network_up}; };

    press_and_wait(checks, app, app.repos_tab->update_repos_button, &ReposTab::apt_update_running);
    checks.expect(contains_checks(test::small_log_text(app), "[WARNING] Сеть недоступна — apt-get update не выполняется"),
                  "warning: " + test::small_log_text(app));
    checks.expect(test::repos_status_text(app) == "Сеть недоступна — обновление списков пропущено" &&
                      test::repos_status_colour(app) == "orange",
                  "skipped: " + test::repos_status_text(app));

    // The runner is held by a command that waits on a pipe.
    network_up = true;
    UniversalProcessRunner* runner = app.universal_runner();
    std::thread holder([&] { runner->run_process({"cat", fifo.string()}); });
    checks.expect(test::pump_until([&] { return runner->is_running(); }), "runner busy");
    press_and_wait(checks, app, app.repos_tab->update_repos_button, &ReposTab::apt_update_running);
    checks.expect(contains_checks(test::small_log_text(app), "[ERROR] apt-get update завершился с ошибкой"),
                  "error: " + test::small_log_text(app));
    checks.expect(test::repos_status_text(app) == "Ошибка обновления" && test::repos_status_colour(app) == "red",
                  "red status");
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ::close(writer);
    holder.join();
    checks.expect(fakes.calls("apt-get").empty(), "no apt-get run");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// One pass of the checker: the refused entry disabled, the served one
// enabled again, the table reloaded with the outcome in green.
TEST(ReposChecks, AutomaticCheckDisablesTheRefusedEntry) {
  QVT_XVFB_OR_SKIP(display);
  test::RepoChecksFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  f.write_main("# " + f.http_line() + "\n" + f.refused_line() + "\n");
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(f.tmp / "window");
    Application app(f.window_options(f.tmp / "window"));
    app.repos_tab->network_status = [] { return NetworkStatus{true, "", true, true}; };
    load_repositories(*app.repos_tab);
    press_and_wait(checks, app, app.repos_tab->auto_check_repos_button, &ReposTab::auto_check_running);
    checks.expect(test::TestLists::read(f.root.sources_list()) == f.http_line() + "\n# " + f.refused_line() + "\n",
                  "rewritten: " + test::TestLists::read(f.root.sources_list()));
    const auto rows = test::repo_rows(app);
    checks.expect(rows.size() == 2 && test::repo_cell(app, rows[0], "status") == "Активен" &&
                      test::repo_cell(app, rows[1], "status") == "Отключен",
                  "table reloaded");
    checks.expect(test::repos_status_text(app) == "Автоматическая проверка завершена успешно" &&
                      test::repos_status_colour(app) == "green",
                  "status: " + test::repos_status_text(app));
    checks.expect(contains_checks(test::small_log_text(app), "[REPOS] Автоматическая проверка и обновление репозиториев"),
                  "banner");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Sources kept only in the deb822 format, which the tab does not read: with
// an empty sources.list and then none, both checks say that no repository
// was found and name the skipped file, never that some are unreachable (apt
// itself reads the file, and its repository refuses), and the tab shows the
// status whole at 1024x768. The deb822 file stays as it was.
TEST(ReposChecks, OnlyDeb822SourcesLeaveNothingToCheck) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::RepoChecksFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  f.write_main("");
  const fs::path deb822 = f.root.sources_list_d() / "debian.sources";
  const std::string deb822_text = "Types: deb\nURIs: http://127.0.0.1:" + std::to_string(f.refused_port) +
                                  "/r\nSuites: d\nComponents: main\nTrusted: yes\n";
  std::ofstream(deb822, std::ios::binary) << deb822_text;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(f.tmp / "window");
    Application app(f.window_options(f.tmp / "window"));
    app.repos_tab->network_status = [] { return NetworkStatus{true, "", true, true}; };
    load_repositories(*app.repos_tab);
    tcl_call({"wm", "geometry", ".", "1024x768+0+0"});
    checks.expect(test::show_repos_tab(app), "shown");
    checks.expect(test::repo_rows(app).empty() && tk_value({app.repos_tab->repos_total_label, "cget", "-text"}) == "0",
                  "empty table");
    for (const bool main_file : {true, false}) {
      if (!main_file) fs::remove(f.root.sources_list());
      const std::string when = main_file ? "empty sources.list: " : "no sources.list: ";
      for (auto [button, running] :
           {std::pair{app.repos_tab->check_repos_button2, &ReposTab::check_running},
            std::pair{app.repos_tab->auto_check_repos_button, &ReposTab::auto_check_running}}) {
        press_and_wait(checks, app, button, running);
        const std::string status = test::repos_status_text(app);
        const std::string log = test::small_log_text(app);
        checks.expect(status == "Репозитории не найдены (пропущен файл deb822: debian.sources)" &&
                          test::repos_status_colour(app) == "orange",
                      when + button + " status: " + status);
        checks.expect(contains_checks(log, "Репозитории не найдены в " + f.root.sources_list().string()) &&
                          contains_checks(log, "Файл формата deb822 не проверяется: " + deb822.string()),
                      when + button + " small log: " + log);
        for (const char* wrong : {"недоступн", "Ошибка", "[ERR]", "успешно"})
          checks.expect(!contains_checks(log, wrong), when + button + " says " + wrong + ": " + log);
        tcl_call({"update"});
        for (const auto& problem : test::judge_layout(".")) checks.expect(false, when + button + ": " + problem);
      }
    }
    checks.expect(test::TestLists::read(deb822) == deb822_text, "deb822 file untouched");
    checks.expect(!fs::exists(f.root.sources_list()), "no sources.list made");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
