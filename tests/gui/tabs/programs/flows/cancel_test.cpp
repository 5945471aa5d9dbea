// "Отменить" on a real window, always inside the system sandbox: its PID
// namespace shows the Wine stop only the test's own processes (this machine
// runs Wine programs of its own, which a test must never signal).
#include "gui/tabs/programs/flows/cancel.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/child_process.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/flows/install.h"
#include "gui/tabs/programs/tab.h"
#include "managers/component_status_manager.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/files/log_capture.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/process/wait.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// The first test compares the box text with this constant for equality, so a change of wording or
// line breaks in the flow has to be made here too. It covers both the installing and the
// reinstalling state.
constexpr const char* OPERATION_QUESTION =
    "Вы уверены, что хотите прервать текущую операцию?\n\n"
    "Это может привести к неполной установке/удалению компонентов.";
// Expected only in the offline_archive state, where a "yes" cancels the build but leaves Wine
// programs running.
constexpr const char* KIT_QUESTION =
    "Прервать создание автономного или монолитного архива?\n\n"
    "Текущий файл архива может остаться незавершённым или удалённым (.tmp).";
// An account the second test creates inside the sandbox with useradd. Its wine process has the
// same name as the test user's and differs only in its owner.
constexpr const char* OTHER_USER = "qvtother";

// Programs that stand in for Wine's executables and for a pager reading a
// Wine log: copies of sleep, and a script named less.
fs::path make_programs(const fs::path& dir) {
  // The file names matter more than the contents: after exec a process takes its name from the
  // file it was started from, so these copies look like wine, wineserver and less in the process
  // table. Returns the directory that holds them.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const char* name : {"wine", "wineserver"})
    fs::copy_file("/bin/sleep", bin / name, fs::copy_options::overwrite_existing);
  // The stream is a temporary, closed at the end of this statement. The script must not still be
  // open for writing when it is started, because exec would then fail with "text file busy".
  std::ofstream(bin / "less") << "#!/bin/sh\nsleep 300\n";
  ::chmod((bin / "less").c_str(), 0755);
  // Other accounts start these programs, so they need search permission on both directories. Here
  // the bits are added to whatever dir already has; for bin the mode is set outright, whatever the
  // umask made it.
  fs::permissions(dir, fs::perms(0755), fs::perm_options::add);
  fs::permissions(bin, fs::perms(0755));
  return bin;
}

// Starts argv under the uid and gid of `user`, or under the caller's own identity when `user` is
// null. A failed start is recorded in checks and comes back as an empty optional, so callers test
// the result before they use it. argv must not be empty, since argv[0] names the program in the
// message.
std::optional<ChildProcess> start_as(const std::vector<std::string>& argv, const passwd* user, ChildChecks& checks) {
  ChildStart request;
  request.argv = argv;
  if (user) request.credentials = ChildCredentials{user->pw_uid, user->pw_gid, {}};
  std::string error;
  auto child = ChildProcess::start(request, &error);
  checks.expect(child.has_value(), argv[0] + ": " + error);
  return child;
}

// Owns the logger and the window together. Members are destroyed in reverse order, so the window
// goes first while the logger it may write to still exists.
struct CancelWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<Application> app;
  std::string analysis() const {
    // Joins the whole buffer, one line per entry. A caller that wants only the new lines keeps the
    // earlier length and cuts the later text there, which holds as long as the buffer only grows.
    std::string all;
    for (const auto& line : logger->get_analysis_buffer()) all += line + "\n";
    return all;
  }
};

// A window with the Programs tab over `dir`, in this process (Tcl is started
// here); its catalog holds an installed program and `more`.
CancelWindow open_cancel_window(const fs::path& dir, ChildChecks& checks, const Json& more = Json::array()) {
  // The order counts: Tcl and the logger come up first, then the catalog tables are built, and
  // only then is the Application constructed over them. A Tcl failure is recorded in checks but
  // does not stop the function.
  CancelWindow w;
  fs::create_directories(dir);
  std::string why;
  checks.expect(tcl_init(&why), "Tcl: " + why);
  set_toolkit_loaded(true);
  w.logger = test::start_window_logger(dir);
  fs::create_directories(dir / "cat");
  // This file is what makes the "app" record installed: its check_paths names exactly this path.
  std::ofstream(dir / "cat" / "ok") << "x";
  Json components = Json::array({{{"id", "app"}, {"name", "Программа"}, {"gui_selectable", true},
                                  {"check_paths", {(dir / "cat" / "ok").string()}}}});
  for (const auto& record : more) components.push_back(record);
  build_catalog_tables(Json{{"components", components}, {"archives", Json::array()}}, std::nullopt);
  ApplicationOptions options = test::window_options_in(dir);
  // The builder has to run while the Application is being constructed, because wine_tab is
  // dereferenced right after that.
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  w.app = std::make_unique<Application>(std::move(options));
  _update_wine_status(*w.app->wine_tab);
  return w;
}

// Settings shared by all three sandboxed tests. The temporary directory is opened to other
// accounts because programs in it run as the test user, and DISPLAY points the window inside the
// sandbox at the virtual screen started outside it.
test::SandboxOptions sandbox_options(const test::TempDir& dir, const test::XvfbDisplay& display) {
  fs::permissions(dir.path(), fs::perms(0755));
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.create_test_user = true;
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(10);
  return options;
}

std::string stage(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); }

// The question by state, the answer "Нет", and what a "Да" does at once, on
// the worker (the Wine stop only outside a kit build) and in the runner report.
TEST(WineCancel, QuestionAnswerWineStopAndRunnerReport) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // The lambda's return value becomes the exit code, and that code and the output are all the
  // outer test looks at. Checks inside therefore go through ChildChecks, and the one gtest
  // assertion stands after the run.
  const auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        ::unsetenv("SUDO_USER");  // no real user: only this program's own tree may be signalled
        const fs::path bin = make_programs(dir.path());
        CancelWindow w = open_cancel_window(dir.path() / "window", checks);
        Application& app = *w.app;
        // `cancels` and `stops_wine` are separate because a kit build is cancelled without
        // touching Wine. A refused question has both false, and then nothing in the window may
        // change.
        struct Case {
          const char* name;
          ProcessState state;
          const char* answer;
          const char* question;
          bool cancels, stops_wine;
        };
        const Case cases[] = {
            {"refused", ProcessState::installing, "no", OPERATION_QUESTION, false, false},
            {"during a reinstall", ProcessState::reinstalling, "yes", OPERATION_QUESTION, true, true},
            {"during a kit build", ProcessState::offline_archive, "yes", KIT_QUESTION, true, false},
        };
        for (const auto& c : cases) {
          const std::string name = c.name;
          // Every value the cancel can change is put back first, since the cases share one window.
          // After the reinstall case, for example, the cancel flag is true and the button
          // disabled; without the reset the kit build case would pass those checks even if its
          // cancel did nothing.
          set_process_state(c.state);
          set_cancel_operation(false);
          app.is_running_ = true;
          tcl_call({app.panel.wine_stage_label, "configure", "-text", "—"});
          tcl_call({app.wine_tab->cancel_operation_button, "configure", "-state", "normal"});
          // A Wine program of this program's tree, and two runner children.
          auto wine = start_as({(bin / "wine").string(), "300"}, nullptr, checks);
          auto first = start_as({"sleep", "300"}, nullptr, checks);
          auto second = start_as({"sleep", "301"}, nullptr, checks);
          // The optionals are dereferenced from here on, so a child that failed to start ends the
          // whole run with the failure already recorded.
          if (!wine || !first || !second) return checks.exit_code();
          // Between fork and exec the child still carries this test's own name. A stop that looks
          // for "wine" in that gap would miss it.
          checks.expect(test::wait_for_exec(wine->pid(), "wine"), name + ": wine runs");
          WineCancelSeams seams;
          // Feeds the runner report with two known processes, so that the count and the pids in
          // the log can be predicted. The lambda refers to this iteration's children, so the
          // worker has to finish before the iteration ends; the wait on `done` below sees to that.
          seams.running_processes = [&] {
            RunningProcessInfo a, b;
            a.pid = first->pid();
            a.name = "sleep";
            b.pid = second->pid();
            b.name = "sleep";
            return std::vector<RunningProcessInfo>{a, b};
          };
          if (c.state == ProcessState::offline_archive) seams.running_processes = nullptr;  // the window's idle runner
          // Atomic because the callback may come from the worker while this thread polls, and
          // shared so that a late callback still finds it alive.
          auto done = std::make_shared<std::atomic<bool>>(false);
          seams.on_done = [done] { done->store(true); };
          // The log collects lines from all the cases; this snapshot marks where the current one
          // begins.
          const std::string before = w.analysis();
          // Registered before the call, because cancel_operation waits inside the question until
          // it is answered. The returned record later proves that exactly one box appeared.
          auto boxes = test::answer_boxes_in_order({c.answer});
          cancel_operation(*app.wine_tab, seams);

          checks.expect(boxes->size() == 1 && (*boxes)[0].title == "Подтверждение отмены" &&
                            (*boxes)[0].text == c.question,
                        name + ": the question");
          // The stage line right away (the bottom panel shows the cancel's progress report after it).
          const std::string shown = stage(app);
          // Only an accepted cancel starts a worker. After "no" nothing would set `done`, and the
          // wait would run until it timed out.
          if (c.cancels) checks.expect(test::pump_until([&] { return done->load(); }), name + ": the worker ended");
          const std::string log = w.analysis().substr(before.size());
          checks.expect(get_cancel_operation() == c.cancels, name + ": the flag");
          checks.expect(shown == (c.cancels ? "Отмена операции..." : "—"), name + ": stage " + shown);
          checks.expect(tk_value({app.wine_tab->cancel_operation_button, "cget", "-state"}) ==
                            (c.cancels ? "disabled" : "normal"),
                        name + ": the button");
          // The flag was set to true above, so an accepted cancel must clear it and a refused one
          // must leave it alone.
          checks.expect(app.is_running_ == !c.cancels, name + ": the automation flag");
          checks.expect(get_process_state() == c.state, name + ": the state is the worker's to change");
          // An exact count rather than a search, so a request logged twice fails as well.
          checks.expect(test::count_of(log, "Пользователь запросил отмену операции") == (c.cancels ? 1u : 0u),
                        name + ": the request line");
          checks.expect(test::count_of(log, "Остановка процессов Wine...") == (c.stops_wine ? 1u : 0u),
                        name + ": the stop line");
          // Checked in both directions: the program must be gone after the reinstall case and
          // still running after the refusal and the kit build.
          checks.expect(test::process_ended(wine->pid()) == c.stops_wine, name + ": the Wine program");
          if (c.stops_wine) {
            // The 2 is the size of the list the seam returns; each of those processes must also
            // have a line of its own with its pid.
            checks.expect(log.find("Найдено 2 активных процессов, ожидаем их корректного завершения...") !=
                              std::string::npos,
                          name + ": the count line\n" + log);
            for (pid_t pid : {first->pid(), second->pid()})
              checks.expect(log.find("Процесс " + std::to_string(pid) +
                                     " (sleep) будет завершен при следующей проверке CANCEL_OPERATION") !=
                                std::string::npos,
                            name + ": the line of " + std::to_string(pid));
          }
          // With no seam set, the report asks the window's own runner, which has started nothing
          // in this test.
          if (c.state == ProcessState::offline_archive)
            checks.expect(log.find("Активных процессов не найдено") != std::string::npos, name + ": the idle runner");
          // Ends what the case left running, with no grace period. A leftover wine process would
          // otherwise still be there for the next case's stop.
          for (auto* child : {&wine, &first, &second}) (*child)->kill_process_tree(std::chrono::milliseconds(0));
        }
        // Both values are global to the process, so they are reset while the window still exists.
        set_process_state(ProcessState::idle);
        set_global_progress_manager(nullptr);
        return checks.exit_code();
      },
      sandbox_options(dir, display));
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The Wine stop with a real user: that user's wine and wineserver end; another
// user's wine (outside this program's tree) and the user's pager on a Wine log
// survive, so the wait runs to its end; the window answers meanwhile.
TEST(WineCancel, WineStopInAPrivatePidNamespace) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        // Needs root, which the sandbox provides; -M creates the account without a home directory.
        checks.expect(test::run_subprocess({"/usr/sbin/useradd", "-M", "-s", "/bin/sh", OTHER_USER}).ok(),
                      "the other user");
        // getpwnam answers in one static record: each is copied before the next call.
        const passwd* found = ::getpwnam(test::TEST_USER);
        if (!checks.expect(found != nullptr, "the test user")) return checks.exit_code();
        // The copy is shallow: the numbers stay valid, but its strings still point into storage
        // the next getpwnam may overwrite. start_as reads only pw_uid and pw_gid.
        const passwd user = *found;
        found = ::getpwnam(OTHER_USER);
        if (!checks.expect(found != nullptr, "the other user")) return checks.exit_code();
        const passwd other = *found;
        const fs::path bin = make_programs(dir.path());
        // Started here, beside the window's process rather than under it.
        auto wine = start_as({(bin / "wine").string(), "300"}, &user, checks);
        auto server = start_as({(bin / "wineserver").string(), "300"}, &user, checks);
        auto pager = start_as({(bin / "less").string(), "wine.log"}, &user, checks);
        auto others = start_as({(bin / "wine").string(), "300"}, &other, checks);
        if (!wine || !server || !pager || !others) return checks.exit_code();
        // All four must have finished exec before the stop looks at names. If a survivor were
        // still unnamed at that moment, its survival would prove nothing.
        for (const auto& [child, name] : {std::pair{&wine, "wine"}, {&server, "wineserver"}, {&pager, "less"},
                                          {&others, "wine"}})
          checks.expect(test::wait_for_exec((*child)->pid(), name), std::string(name) + " runs");

        // The window in a process of its own.
        const pid_t driver = ::fork();
        // The forked process builds its own window and reports only through its exit status, since
        // its checks object is not shared with the parent. Tcl is started after the fork, in the
        // process that uses it.
        if (driver == 0) {
          ChildChecks window_checks;
          CancelWindow w = open_cancel_window(dir.path() / "window", window_checks);
          Application& app = *w.app;
          // The installing state brings up the general question, and its "yes" includes the Wine
          // stop.
          set_process_state(ProcessState::installing);
          auto done = std::make_shared<std::atomic<bool>>(false);
          WineCancelSeams seams;
          seams.wine_wait_seconds = 3;  // the survivors keep it waiting to the end
          seams.on_done = [done] { done->store(true); };
          test::answer_boxes_in_order({"yes"});
          cancel_operation(*app.wine_tab, seams);
          // 0 means the event never ran and 2 that it ran only once the stop had ended; both fail
          // the check for 1. The event is posted after cancel_operation returns, so the value 1
          // also shows that the call did not block for the length of the stop.
          auto during = std::make_shared<int>(0);  // 1: ran while the stop was still under way
          ui_after(0, [during, done] { *during = done->load() ? 2 : 1; });
          window_checks.expect(test::pump_until([&] { return done->load(); }), "the stop ended");
          window_checks.expect(*during == 1, "an event ran during the stop");
          window_checks.expect(w.analysis().find("Остановка процессов Wine...") != std::string::npos, "stop line");
          set_process_state(ProcessState::idle);
          set_global_progress_manager(nullptr);
          // _exit skips the stdio flush and all destructors. Without this line buffered failure
          // messages would be lost; skipping the destructors keeps this process from acting on its
          // copies of the parent's child handles.
          std::fflush(nullptr);
          ::_exit(window_checks.exit_code());
        }
        int status = 0;
        // The test for driver > 0 comes first because fork returns -1 on failure, and waitpid(-1)
        // would wait for any of the four programs instead.
        checks.expect(driver > 0 && ::waitpid(driver, &status, 0) == driver, "the window's process");
        // WEXITSTATUS has a meaning only after a normal exit, so a window process killed by a
        // signal fails here too.
        checks.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the window's checks");
        checks.expect(test::process_ended(wine->pid()), "the user's wine ended");
        checks.expect(test::process_ended(server->pid()), "the user's wineserver ended");
        // Its command line contains "wine.log", so a stop that matched "wine" anywhere in the
        // arguments would have ended it.
        checks.expect(!test::process_ended(pager->pid()), "less wine.log survives");
        // Same program name as the one that ended; only the uid differs.
        checks.expect(!test::process_ended(others->pid()), "the other user's wine survives");
        for (auto* child : {&wine, &server, &pager, &others}) (*child)->kill_process_tree(std::chrono::milliseconds(0));
        return checks.exit_code();
      },
      sandbox_options(dir, display));
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A Cancel pressed while an install's package command runs through the
// window's runner: the command's whole process group ends, the operation's
// next command never starts, and the window comes back idle and red.
TEST(WineCancel, DuringAnInstallTheRunnersChildEndsAndTheNextCommandNeverStarts) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        ::unsetenv("SUDO_USER");
        // apt, inside the sandbox only: records each call; the repair it is
        // first asked for hangs in a child of its own until ended.
        const fs::path calls = dir.path() / "apt-calls", waiting = dir.path() / "apt-child";
        // Each call appends its pid and arguments as one line. A call with fix-broken starts a
        // sleep, writes that child's pid to the second file and waits, so the file's appearance
        // means both processes are running. Other calls return success at once.
        std::ofstream("/usr/bin/apt") << "#!/bin/sh\necho \"$$ $*\" >> " << calls.string()
                                      << "\ncase \"$*\" in *fix-broken*) sleep 300 & echo $! > " << waiting.string()
                                      << "; wait;; esac\nexit 0\n";
        ::chmod("/usr/bin/apt", 0755);
        // The check path is never created, so the package counts as not installed. Its
        // command_name is the text that would show up among the recorded calls if the install
        // command ran.
        const Json pkg = {{"id", "pkg"}, {"name", "Пакет"}, {"category", "apt_packages"}, {"gui_selectable", true},
                          {"command_name", "qvt-test-pkg"}, {"requires_repos", false},
                          {"check_paths", {(dir.path() / "missing").string()}}};
        CancelWindow w = open_cancel_window(dir.path() / "window", checks, Json::array({pkg}));
        Application& app = *w.app;
        test::tick_only(app, {"pkg"});
        // Answers the install's own confirmation, which is a different dialog from the cancel
        // question answered further down.
        test::answer_confirmation(true);
        // Once the repair's child runs: "Отменить", then "Да".
        test::when([&] { return !test::wait_for_line(waiting, std::chrono::milliseconds(0)).empty(); },
                   [&app] {
                     // Queued before the button is pressed, because invoke does not return until
                     // the question has been answered. Tk ignores invoke on a disabled button, so
                     // this also depends on the flow having enabled it.
                     test::answer_boxes_in_order({"yes"});
                     tcl_call({app.wine_tab->cancel_operation_button, "invoke"});
                   });
        run_wine_install(*app.wine_tab);
        std::vector<std::string> stages;
        checks.expect(test::wait_completion(app, "[ERROR] Ошибка установки компонентов", &stages), "red completion");
        // Lets callbacks already posted to the window run, so that the state and the row read
        // below are final.
        test::drain_posted();
        const std::string child = test::wait_for_line(waiting, std::chrono::milliseconds(0));
        // Reads the whole record of calls; if apt was never called, the file is absent and the
        // result is an empty string.
        const std::string recorded = [&] {
          std::ifstream in(calls);
          return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        const std::size_t repair = recorded.find("--fix-broken");
        // Guards the number parsing below: std::stol throws on an empty string.
        if (checks.expect(!child.empty() && repair != std::string::npos, "the repair ran: " + recorded)) {
          // Steps back from the match to the start of its line, where the pid is. For "17
          // update\n23 install --fix-broken" the newline is at 9, the text from 10 starts with
          // "23", and stol stops at the space. With no earlier newline the line starts at 0.
          const std::size_t line = recorded.rfind('\n', repair);
          const pid_t apt = static_cast<pid_t>(std::stol(recorded.substr(line == std::string::npos ? 0 : line + 1)));
          checks.expect(test::wait_for_process_end(apt), "the runner's child ended");
          // The sleep is a grandchild of the runner. Ending only the shell would leave it running,
          // so this check is what shows that the whole group was ended.
          checks.expect(test::wait_for_process_end(static_cast<pid_t>(std::stol(child))), "and its own child");
        }
        checks.expect(recorded.find("qvt-test-pkg") == std::string::npos, "the install never started: " + recorded);
        checks.expect(test::was_shown(stages, "Ошибка установки (red)") && get_process_state() == ProcessState::idle,
                      "red, idle");
        // Compared with the manager's current answer rather than a fixed text, so the check is
        // that the row was refreshed after the failure.
        const auto shown = app.component_status_manager->get_component_status("pkg", "Пакет");
        checks.expect(test::row_status(app, "pkg") == shown.text,
                      "the row shows the status manager's answer: " + test::row_status(app, "pkg") + " / " + shown.text);
        checks.expect(w.analysis().find("Пользователь запросил отмену операции") != std::string::npos, "cancelled");
        set_global_progress_manager(nullptr);
        return checks.exit_code();
      },
      sandbox_options(dir, display));
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
