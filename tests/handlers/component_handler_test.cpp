#include "handlers/component_handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/activity_tracker.h"
#include "core/process/process_runner.h"
#include "core/progress/progress_manager.h"
#include "managers/component_status_manager.h"
#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/fakes/progress_fakes.h"
#include "support/machine/sandbox.h"
#include "support/machine/sandbox_apt.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

class TestHandler : public ComponentHandler {
 public:
  using ComponentHandler::ComponentHandler;
  bool install(const std::string& id, const Json&) override {
    _update_status(id, ComponentTag::installing);
    installed = install_result;
    _update_status(id, installed ? ComponentTag::ok : ComponentTag::error);
    return install_result;
  }
  bool uninstall(const std::string& id, const Json&) override {
    _update_status(id, ComponentTag::removing);
    installed = false;
    _update_status(id, ComponentTag::missing);
    return true;
  }
  bool check_status(const std::string&, const Json&) override { return installed; }
  std::string get_category() const override { return "apt_packages"; }
  std::optional<std::string> install_again_obstacle(const std::string&, const Json&) override { return obstacle; }
  using ComponentHandler::run_in_frame;
  bool installed = false;
  bool install_result = true;
  std::optional<std::string> obstacle;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    build_catalog_tables(Json::parse(R"({"components": [
      {"id": "wine", "name": "Wine", "processes_to_stop": ["wineserver"]},
      {"id": "prefix", "dependencies": ["wine"], "processes_to_stop": ["explorer.exe"]},
      {"id": "app", "dependencies": ["prefix", "loop"], "processes_to_stop": ["app.exe"]},
      {"id": "loop", "dependencies": ["app"]}
    ], "archives": []})"), std::nullopt);
  }
  void TearDown() override { set_cancel_operation(false); }

  HandlerOptions options(ComponentStatusManager* manager = nullptr) {
    HandlerOptions o;
    o.universal_runner = &runner;
    o.status_manager = manager;
    o.package_locks.lock_files = {(locks / "lock").string()};
    return o;
  }
  UniversalProcessRunner runner;
  test::TempDir locks;
};

TEST_F(HandlerTest, DpkgInstallRetryTable) {
  test::FakeTools tools;
  tools.add("dpkg", {.exit_code = 1, .read_stdin = false});
  tools.add("sudo", {.read_stdin = false, .extra_script = "exec \"$@\""});
  tools.use_on_path();
  TestHandler handler(options());
  struct Case { std::vector<std::string> command; bool cancel; size_t dpkg_calls; };
  const Case cases[] = {
      {{"dpkg", "-i", "a.deb"}, false, 3},              // install, --configure -a, install again
      {{"dpkg", "-i", "a.deb"}, true, 0},               // cancelled: nothing runs, nothing is retried
      {{"sudo", "dpkg", "--install", "a.deb"}, false, 3},
      {{"dpkg", "--configure", "-a"}, false, 1},        // not an install
  };
  for (const auto& c : cases) {
    tools.clear_calls();
    set_cancel_operation(c.cancel);
    int code = handler._run_process(c.command);
    set_cancel_operation(false);
    auto calls = tools.calls("dpkg");
    EXPECT_EQ(calls.size(), c.dpkg_calls) << ::testing::PrintToString(c.command);
    if (c.dpkg_calls == 3) {
      EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--configure", "-a"}));
      EXPECT_EQ(code, 1);
    }
  }
}

TEST_F(HandlerTest, OnlyPackageManagerCommandsFreeLocks) {
  test::FakeTools tools;
  tools.add("dpkg-query", {.read_stdin = false});
  tools.add("apt-get", {.read_stdin = false});
  tools.add("fuser", {.exit_code = 1, .read_stdin = false});  // nobody holds it
  tools.use_on_path();
  TestHandler handler(options());
  locks.write("lock", "");
  handler._run_process({"dpkg-query", "-W", "x"});
  EXPECT_TRUE(fs::exists(locks / "lock"));
  handler._run_process({"apt-get", "update"});
  EXPECT_FALSE(fs::exists(locks / "lock"));  // nobody held it
}

// Status changes go to the status manager as its sink and never run the
// installed test (it touches the disk).
TEST_F(HandlerTest, StatusContractKeepsReinstalling) {
  std::vector<std::string> messages;
  int installed_tests = 0;
  ComponentStatusManager manager([&](const std::string& m) { messages.push_back(m); },
                                 [&](const std::string&) { return ++installed_tests, false; });
  TestHandler handler(options(&manager));
  manager.update_component_status("wine", ComponentTag::reinstalling);
  messages.clear();
  handler._update_status("wine", ComponentTag::installing);
  handler._update_status("wine", ComponentTag::removing);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(manager.transient_tag("wine"), ComponentTag::reinstalling);
  handler._update_status("wine", ComponentTag::error);
  handler._update_status("wine", ComponentTag::ok);
  handler._update_status("wine", ComponentTag::installing);
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(installed_tests, 0);
  EXPECT_EQ(manager.get_component_status("wine", "Wine").tag, ComponentTag::installing);
}

// The install and uninstall frame: the steps' answer stands as it is; no
// answer, or an exception (logged after the run's own words), ends with
// "error"; the run is in the activity register while its steps go on. A frame
// without a failure text leaves an exception to its caller.
TEST_F(HandlerTest, RunFrameKeepsTheAnswerAndEndsFailuresInError) {
  test::LogWindow log;
  set_gui_instance(&log);
  test::RecordingStatus status;
  HandlerOptions o = options();
  o.status_manager = &status;
  TestHandler handler(o);
  struct Case {
    std::string id;
    std::function<std::optional<bool>()> steps;
    bool result;
    std::vector<ComponentTag> statuses;
  };
  const Case cases[] = {
      {"done", [] { return true; }, true, {}},
      {"failed", [] { return false; }, false, {}},
      {"no_answer", [] { return std::nullopt; }, false, {ComponentTag::error}},
      {"throws", []() -> std::optional<bool> { throw std::runtime_error("диск заполнен"); }, false, {ComponentTag::error}},
  };
  for (const auto& c : cases) {
    bool running = false;
    auto steps = [&] {
      running = get_global_activity_tracker().running().count("TestHandler.uninstall") == 1;
      return c.steps();
    };
    EXPECT_EQ(handler.run_in_frame("TestHandler", "uninstall", c.id, "Удаление теста", steps), c.result) << c.id;
    EXPECT_EQ(status.history(c.id), c.statuses) << c.id;
    EXPECT_TRUE(running) << c.id;
    EXPECT_EQ(get_global_activity_tracker().running().count("TestHandler.uninstall"), 0u) << c.id;
  }
  EXPECT_TRUE(log.logged("Удаление теста: диск заполнен"));
  // Without a failure text the exception reaches the caller, the status
  // untouched and the run no longer marked.
  EXPECT_THROW(handler.run_in_frame("TestHandler", "uninstall", "passes", nullptr,
                                    []() -> std::optional<bool> { throw std::runtime_error("диск заполнен"); }),
               std::runtime_error);
  EXPECT_TRUE(status.history("passes").empty());
  EXPECT_EQ(get_global_activity_tracker().running().count("TestHandler.uninstall"), 0u);
  set_gui_instance(nullptr);
}

// A handler that reports its failures its own way gets the exception while it
// is handled: its words are logged, or a bare `throw;` passes it on to the
// caller with no status set and the run off the register.
TEST_F(HandlerTest, RunFrameHandsTheExceptionToTheHandler) {
  test::LogWindow log;
  set_gui_instance(&log);
  test::RecordingStatus status;
  HandlerOptions o = options();
  o.status_manager = &status;
  TestHandler handler(o);
  auto steps = []() -> std::optional<bool> { throw std::runtime_error("диск заполнен"); };
  auto own_words = [](const std::exception& e) { log_error(std::string("Своя строка: ") + e.what()); };
  EXPECT_FALSE(handler.run_in_frame("TestHandler", "install", "logged", own_words, steps));
  EXPECT_TRUE(log.logged("Своя строка: диск заполнен"));
  EXPECT_EQ(status.history("logged"), std::vector<ComponentTag>{ComponentTag::error});

  auto pass_on = [](const std::exception&) { throw; };
  EXPECT_THROW(handler.run_in_frame("TestHandler", "install", "passed", pass_on, steps), std::runtime_error);
  EXPECT_TRUE(status.history("passed").empty());
  EXPECT_EQ(get_global_activity_tracker().running().count("TestHandler.install"), 0u);
  set_gui_instance(nullptr);
}

TEST_F(HandlerTest, ProgressGoesToTheProcessWideManagerByDefault) {
  test::ManualClock clock;
  ProgressManagerOptions o;
  o.clock = clock.fn();
  o.measure_disk = [] { return DiskFigure{0, "нет данных"}; };
  o.disk_sampler = std::make_shared<test::FakeDiskSampler>();
  auto manager = std::make_shared<UniversalProgressManager>(o);
  auto view = std::make_shared<test::RecordingView>();
  auto scheduler = std::make_shared<test::FakeScheduler>(clock);
  manager->attach_window(view, scheduler);
  set_global_progress_manager(manager);
  TestHandler handler(options());
  handler._update_progress("Установка Wine", 50, 20, "Установка через apt...");
  scheduler->run_posted();
  set_global_progress_manager(nullptr);
  ASSERT_FALSE(view->refreshes.empty());
  EXPECT_EQ(view->refreshes.back().stage, "Установка Wine");
}

TEST_F(HandlerTest, DefaultReinstallRemovesThenInstalls) {
  int installed_tests = 0;
  ComponentStatusManager manager([](const std::string&) {},
                                 [&](const std::string&) { return ++installed_tests, false; });
  TestHandler handler(options(&manager));
  handler.installed = true;
  EXPECT_TRUE(handler.reinstall("wine", Json::object()));
  EXPECT_TRUE(handler.installed);
  EXPECT_EQ(installed_tests, 0);
  EXPECT_EQ(manager.get_component_status("wine", "").tag, ComponentTag::missing);  // ok is held nowhere
  handler.install_result = false;
  EXPECT_FALSE(handler.reinstall("wine", Json::object()));
  EXPECT_EQ(manager.get_component_status("wine", "").tag, ComponentTag::error);

  // What could not be installed again is not removed.
  handler.install_result = true;
  handler.installed = true;
  handler.obstacle = "пакет wine нельзя установить заново";
  manager.update_component_status("wine", ComponentTag::error);
  EXPECT_FALSE(handler.reinstall("wine", Json::object()));
  EXPECT_TRUE(handler.installed);
  EXPECT_EQ(manager.get_component_status("wine", "").tag, ComponentTag::error) << "no status of its own";
}

TEST_F(HandlerTest, ProcessesToStopFollowDependentsAndEndOnCycles) {
  TestHandler handler(options());
  EXPECT_EQ(handler._collect_all_processes_for_stop("wine"),
            (std::set<std::string>{"wineserver", "explorer.exe", "app.exe"}));
  EXPECT_EQ(handler._collect_all_processes_for_stop("loop"), (std::set<std::string>{"app.exe"}));
  EXPECT_FALSE(handler._is_leaf_component("prefix"));
  EXPECT_TRUE(handler._is_leaf_component("nothing_depends_on_me"));
}

// The handler's component files get its Kelmora folder, its file-source
// settings and its own script folder; the forwarded calls reach them.
TEST_F(HandlerTest, HandsItsSettingsToItsComponentFiles) {
  struct OwnScriptDir : TestHandler {
    using TestHandler::TestHandler;
    std::string _get_script_dir() const override { return "/opt/qvt-script-dir"; }
  };
  struct NoWindow : FilePicker {
    bool available() override { return false; }
    FileDialogAnswer pick_file(const FileDialogRequest&) override { return std::nullopt; }
  } picker;
  const std::string file = locks.write("kelmora/tool.exe", "x").string();
  HandlerOptions o = options();
  o.kelmora_dir = (locks / "kelmora").string();
  o.file_sources.kelmora_folder = [&] { return (locks / "kelmora").string(); };
  o.file_sources.file_picker = &picker;
  OwnScriptDir handler(o);
  ComponentFiles& files = handler.component_files();
  EXPECT_EQ(files.kelmora_dir(), o.kelmora_dir);
  EXPECT_EQ(files.settings().file_picker, &picker);
  ASSERT_TRUE(files.settings().script_dir);
  EXPECT_EQ(files.settings().script_dir(), "/opt/qvt-script-dir");
  EXPECT_EQ(&handler.downloader(), &files.downloader());

  EXPECT_EQ(handler._resolve_single_file("tool.exe").path, file);
  EXPECT_EQ(handler._resolve_archive_path_with_dialog(file, "wine"), file);
  EXPECT_FALSE(handler._prepare_component_files("unknown", (locks / "out").string()));
}

TEST_F(HandlerTest, WineserverStopOnlyWarnsWhenMissing) {
  TestHandler handler(options());
  handler._terminate_wineserver("/nonexistent-folder-qvt", "");  // not a folder: PATH lookup, then fallback
  handler._terminate_wineserver(locks.path().string(), "");       // folder without wineserver
  SUCCEED();
}

// Package locks with the real fuser on temporary lock files.
class PackageLocks : public ::testing::Test {
 protected:
  PackageLockSettings settings(std::vector<std::string> files) {
    PackageLockSettings s;
    s.lock_files = std::move(files);
    // The waits after the signals stay at the program's own: a signalled
    // holder on a loaded machine needs a moment to end and free the lock.
    // The real fuser must answer.
    s.query_timeout = test::REAL_TOOL_LIMIT;
    s.is_root = [] { return true; };
    return s;
  }
  // A package whose postinst writes its PID to /tmp/qvt-held, then waits
  // until a line arrives on the fifo /tmp/qvt-go.
  static test::DebSpec slow_postinst() {
    test::DebSpec slow{.package = "qvt-slow-postinst"};
    slow.files = {{"usr/share/qvt/slow", "1\n"}};
    slow.postinst = "#!/bin/sh\nexec 3<>/tmp/qvt-go\necho $$ > /tmp/qvt-held\nread go <&3\nexit 0\n";
    return slow;
  }
  test::TempDir dir;
};

// In a PID namespace of its own, so fuser sees every process it looks at.
TEST_F(PackageLocks, HolderIsSignalledAndFreeLockRemoved) {
  QVT_REQUIRE_SANDBOX();
  auto s = settings({"/tmp/locks/held", "/tmp/locks/free"});
  auto result = test::run_in_sandbox([&] {
    test::ChildChecks checks;
    fs::create_directories("/tmp/locks");
    for (const char* name : {"held", "free"}) std::ofstream(std::string("/tmp/locks/") + name) << "";
    pid_t holder = fork();
    if (holder == 0) {
      execl("/bin/sh", "sh", "-c", "exec 3</tmp/locks/held; exec sleep 60", (char*)nullptr);
      _exit(127);
    }
    // Its descriptor 3 is open once it runs as sleep.
    checks.expect(test::wait_for_exec(holder, "sleep"), "the holder never took the lock");
    pid_t program = fork();  // the holder is no child or parent of the "program"
    if (program == 0) {
      test::ChildChecks inner;
      auto holders = find_lock_holders("/tmp/locks/held", test::REAL_TOOL_LIMIT);
      inner.expect(holders && *holders == std::vector<pid_t>{holder}, "holder not found");
      _ensure_package_manager_ready_before_run(s);
      _exit(inner.exit_code());
    }
    int status = 0;
    waitpid(program, &status, 0);
    checks.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "program checks failed");
    checks.expect(waitpid(holder, &status, 0) == holder && WIFSIGNALED(status), "holder not signalled");
    checks.expect(!fs::exists("/tmp/locks/held"), "released lock kept");
    checks.expect(!fs::exists("/tmp/locks/free"), "free lock kept");
    return checks.exit_code();
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// dpkg at work holds the lock: dpkg itself, or apt-get while its dpkg child
// runs a maintainer script. The release waits for it instead of ending it,
// and the package ends configured. The postinst goes on only once the
// release has begun its wait (its first pause lets it go).
TEST_F(PackageLocks, DpkgAtWorkIsWaitedForNeverSignalled) {
  QVT_REQUIRE_SANDBOX();
  std::string error;
  const test::DebSpec slow = slow_postinst();
  const fs::path deb = test::build_deb(dir.path() / "debs", slow, &error, dir.path() / "scratch");
  ASSERT_FALSE(deb.empty()) << error;
  test::AptRepoSpec repo;
  repo.packages = {slow};
  ASSERT_TRUE(test::make_apt_repository(dir.path() / "repo", repo, &error)) << error;
  struct Case {
    std::string name;
    std::vector<std::string> command;
    bool from_repository;
  };
  const Case cases[] = {
      {"dpkg itself", {"dpkg", "-i", deb.string()}, false},
      {"apt-get while its dpkg runs", {"apt-get", "install", "-y", "qvt-slow-postinst"}, true},
  };
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.timeout = std::chrono::minutes(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(PACKAGE_LOCK_FILES);
    s.sleep = [](std::chrono::milliseconds wait) {
      const int go = ::open("/tmp/qvt-go", O_WRONLY | O_NONBLOCK);
      if (go >= 0) {
        [[maybe_unused]] const auto n = ::write(go, "\n", 1);
        ::close(go);
      }
      std::this_thread::sleep_for(wait);
    };
    auto result = test::run_in_sandbox(
        [&] {
          test::ChildChecks checks;
          std::string why;
          if (c.from_repository &&
              !checks.expect(test::use_only_apt_repository(dir.path() / "repo", repo, &why), "apt source: " + why))
            return checks.exit_code();
          ::mkfifo("/tmp/qvt-go", 0600);
          const pid_t tool = fork();
          if (tool == 0) {
            ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
            std::vector<char*> argv;
            for (const auto& word : c.command) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
          }
          if (!checks.expect(!test::wait_for_line("/tmp/qvt-held").empty(), "the postinst never ran")) {
            ::kill(tool, SIGKILL);
            return checks.exit_code();
          }
          const pid_t program = fork();
          if (program == 0) {
            _ensure_package_manager_ready_before_run(s);
            _exit(0);
          }
          int status = 0;
          waitpid(program, &status, 0);
          checks.expect(waitpid(tool, &status, 0) == tool && WIFEXITED(status) && WEXITSTATUS(status) == 0,
                        "the package tool was ended from outside");
          const auto state = test::run_subprocess({"dpkg-query", "-W", "-f=${Status}", "qvt-slow-postinst"});
          checks.expect(state.out == "install ok installed", "package state: " + state.out);
          for (const auto& lock : PACKAGE_LOCK_FILES) checks.expect(!fs::exists(lock), "lock left: " + lock);
          return checks.exit_code();
        },
        options);
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

// dpkg at work that outlasts the wait (its postinst waits until the test
// lets it go): dpkg holds two lock files, and the wait has one limit for both,
// measured by the clock (not by the sleeps it counted); the release names the
// dpkg and what to do, and the handler's next package command neither waits
// for the same run again nor runs. dpkg is never signalled and ends configured.
TEST_F(PackageLocks, DpkgOutlastingTheWaitIsWaitedForOnceInAll) {
  QVT_REQUIRE_SANDBOX();
  std::string error;
  const test::DebSpec slow = slow_postinst();
  const fs::path deb = test::build_deb(dir.path() / "debs", slow, &error, dir.path() / "scratch");
  ASSERT_FALSE(deb.empty()) << error;
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.timeout = std::chrono::minutes(5);
  const auto limit = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&] {
        test::ChildChecks checks;
        ::mkfifo("/tmp/qvt-go", 0600);
        const pid_t dpkg = fork();
        if (dpkg == 0) {
          execlp("dpkg", "dpkg", "-i", deb.c_str(), (char*)nullptr);
          _exit(127);
        }
        if (!checks.expect(!test::wait_for_line("/tmp/qvt-held").empty(), "the postinst never ran")) {
          ::kill(dpkg, SIGKILL);
          return checks.exit_code();
        }
        const pid_t program = fork();
        if (program == 0) {
          test::ChildChecks inner;
          // Time passes only in the waits' sleeps.
          const auto start = std::chrono::steady_clock::now();
          std::chrono::milliseconds waited{0};
          int sleeps = 0;
          auto s = settings(PACKAGE_LOCK_FILES);
          s.dpkg_wait = limit;
          s.dpkg_poll = std::chrono::seconds(30);
          s.clock = [&] { return start + waited; };
          s.sleep = [&](std::chrono::milliseconds wait) {
            waited += wait;
            ++sleeps;
          };
          const PackageLockRelease first = _ensure_package_manager_ready_before_run(s);
          inner.expect(first.busy_dpkg == dpkg, "the busy dpkg is named");
          inner.expect(waited <= limit, "waited " + std::to_string(waited.count()) + " ms in all, more than the limit");
          const int sleeps_before = sleeps;
          UniversalProcessRunner runner;
          HandlerOptions o;
          o.universal_runner = &runner;
          o.package_locks = s;
          TestHandler handler(o);
          inner.expect(handler._run_process({"dpkg", "--configure", "-a"}) == PACKAGE_MANAGER_BUSY,
                       "the next package command is refused");
          inner.expect(sleeps == sleeps_before, "the same dpkg run was waited for again");
          _exit(inner.exit_code());
        }
        int status = 0;
        waitpid(program, &status, 0);
        checks.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "program checks failed");
        const int go = ::open("/tmp/qvt-go", O_WRONLY);
        if (go >= 0) {
          [[maybe_unused]] const auto n = ::write(go, "\n", 1);
          ::close(go);
        }
        checks.expect(waitpid(dpkg, &status, 0) == dpkg && WIFEXITED(status) && WEXITSTATUS(status) == 0,
                      "dpkg was ended from outside");
        const auto state = test::run_subprocess({"dpkg-query", "-W", "-f=${Status}", "qvt-slow-postinst"});
        checks.expect(state.out == "install ok installed", "package state: " + state.out);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
  EXPECT_NE(result.all().find("[PKG_LOCK] dpkg (PID "), std::string::npos) << result.all();
  EXPECT_NE(result.all().find("Дождитесь окончания этого dpkg"), std::string::npos) << result.all();
}

TEST_F(PackageLocks, UnknownHoldersKeepTheFile) {
  auto lock = dir.write("lock", "");
  test::FakeTools tools;
  tools.add("fuser", {.exit_code = 2, .stderr_text = "fuser: cannot stat\n", .read_stdin = false});
  tools.use_on_path();
  _ensure_package_manager_ready_before_run(settings({lock.string()}));
  EXPECT_TRUE(fs::exists(lock));
  tools.add("fuser", {.exit_code = 1, .stderr_text = "error\n", .read_stdin = false});
  _ensure_package_manager_ready_before_run(settings({lock.string()}));
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(PackageLocks, NotRootTouchesNothing) {
  auto lock = dir.write("lock", "");
  auto s = settings({lock.string()});
  s.is_root = [] { return false; };
  _ensure_package_manager_ready_before_run(s);
  EXPECT_TRUE(fs::exists(lock));
}

}  // namespace
}  // namespace qvt
