#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/process/proc_info.h"
#include "core/process/process_runner.h"
#include "support/machine/fake_tools.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

extern char** environ;

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands in for the window so the runner's lines are captured without console echo.
class CapturingGui : public GuiInstance, public PrintGuiTarget {
 public:
  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(100000);
  std::shared_ptr<DualStreamLogger> dual_logger() override { return logger; }
  void gui_log(std::string_view message) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(message);
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

// Short enough for quick tests, long enough that a busy child on a loaded machine
// gets at least one clock tick of CPU between two checks.
WatchdogTimings fast_timings() {
  WatchdogTimings t;
  t.silence_check = 0.3;
  t.silence_report = 0.6;
  t.silence_kill = 1.5;
  t.timeout_extension = 0.6;
  t.status_interval = 0.1;
  t.check_interval = 0.3;
  t.pass = 0.02;
  t.prompt_quiet = 0.1;
  return t;
}

bool is_dead(pid_t pid) { return process_exited(pid); }

pid_t read_pid(const fs::path& file) {
  const std::string text = test::wait_for_line(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_gui_instance(&gui_);
    begin_user_operation();
    runner_.set_watchdog_timings(fast_timings());
  }
  void TearDown() override {
    set_gui_instance(nullptr);
    begin_user_operation();
  }
  static std::vector<std::string> texts(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(26));
    return out;
  }
  std::vector<std::string> raw() const { return texts(gui_.logger->get_raw_buffer()); }
  std::vector<std::string> analysis() const { return texts(gui_.logger->get_analysis_buffer()); }
  int count_analysis(const std::string& needle) const {
    const auto a = analysis();
    return static_cast<int>(std::count_if(a.begin(), a.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  bool analysis_has(const std::string& needle) const { return count_analysis(needle) > 0; }

  CapturingGui gui_;
  UniversalProcessRunner runner_;
  test::TempDir dir_;
};

using Runner = RunnerTest;
using RunnerThreads = RunnerTest;

TEST_F(Runner, StreamsEveryLineIntoRawAndReturnsTheExitCode) {
  const int code = runner_.run_process(
      {"sh", "-c", "printf 'a\\nb  \\r\\nc\\rd\\n\\n'; echo err >&2; printf 'bad \\377 byte\\n'; printf tail; exit 3"});
  EXPECT_EQ(code, 3);
  EXPECT_EQ(raw(), (std::vector<std::string>{"[INFO] a", "[INFO] b", "[INFO] c", "[INFO] d", "[INFO] err",
                                             "[INFO] bad \xEF\xBF\xBD byte", "[INFO] tail"}));
  EXPECT_TRUE(analysis_has("[INFO] Начало выполнения: sh -c printf"));
  EXPECT_TRUE(analysis_has("[ERROR] Процесс sh завершен с ошибкой (код: 3)"));
  EXPECT_FALSE(runner_.is_running());
}

// Output is read in blocks: a long burst arrives whole and in order; a line
// cut between two reads is joined, "\r\n" split between reads ends one line,
// and broken UTF-8 is marked in a line of a block.
TEST_F(Runner, BlocksKeepEveryLineInOrderAndJoinLinesCutBetweenReads) {
  gui_.logger = std::make_shared<DualStreamLogger>(300000);
  runner_.set_watchdog_timings(WatchdogTimings{});  // the pauses must not look like a hang
  const int code = runner_.run_process(
      {"sh", "-c", "seq 200000; printf 'par'; sleep 0.2; printf 'tial\\r'; sleep 0.2; printf '\\nnext \\377 \\n'"});
  EXPECT_EQ(code, 0);
  const auto r = raw();
  ASSERT_EQ(r.size(), 200002u);
  for (int i = 0; i < 200000; ++i)
    if (r[i] != "[INFO] " + std::to_string(i + 1)) FAIL() << i << ": " << r[i];
  EXPECT_EQ(r[200000], "[INFO] partial");
  EXPECT_EQ(r[200001], "[INFO] next \xEF\xBF\xBD");
}

// A child killed in the middle of a line leaves a fragment: its whole lines
// reach RAW (where the apt output parser reads), the fragment only the
// analysis log. A child that ends normally keeps its unfinished last line.
TEST_F(Runner, FragmentOfAKilledChildStaysOutOfRaw) {
  EXPECT_EQ(runner_.run_process({"sh", "-c", "echo whole; printf 'Настраивается пакет qvt-cu'; kill -9 $$"}), -9);
  EXPECT_EQ(raw(), std::vector<std::string>{"[INFO] whole"});
  EXPECT_TRUE(analysis_has("Настраивается пакет qvt-cu"));
  EXPECT_EQ(runner_.run_process({"sh", "-c", "printf 'last words'; exit 1"}), 1);
  EXPECT_EQ(raw().back(), "[INFO] last words");
}

TEST_F(Runner, ExitCodesAndStartFailures) {
  EXPECT_EQ(runner_.run_process({"true"}), 0);
  EXPECT_EQ(runner_.run_process({"sh", "-c", "kill -9 $$"}), -9);
  EXPECT_EQ(runner_.run_process({"/nonexistent/tool"}), -1);
  EXPECT_TRUE(analysis_has("Статус: ОШИБКА"));
  EXPECT_TRUE(analysis_has("[ERROR] Ошибка выполнения процесса: "));
  EXPECT_EQ(runner_.run_process({}), -1);
}

TEST_F(Runner, OwnMessagesFollowTheChannels) {
  RunOptions opts;
  opts.channels = {"RAW_only", "gui_log"};
  runner_.run_process({"sh", "-c", "exit 1"}, opts);
  EXPECT_FALSE(analysis_has("Начало выполнения"));
  const auto r = raw();
  EXPECT_NE(std::find(r.begin(), r.end(), "[INFO] Начало выполнения: sh -c exit 1"), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), "[ERROR] Процесс sh завершен с ошибкой (код: 1)"), r.end());
  EXPECT_NE(std::find(gui_.shown.begin(), gui_.shown.end(), "Начало выполнения: sh -c exit 1"), gui_.shown.end());
}

TEST_F(Runner, LongNamesAreCutInMessages) {
  const fs::path tool = dir_.write("a-very-long-tool-name-indeed", "#!/bin/sh\nexit 2\n", 0755);
  runner_.run_process({tool.string()});
  const std::string shown = tool.string().substr(0, 20) + "...";
  EXPECT_TRUE(analysis_has("Процесс " + shown + " завершен с ошибкой (код: 2)"));
}

// The prompts below wait in silence; the watchdog must not end them first.
WatchdogTimings patient_timings() {
  WatchdogTimings t;
  t.pass = 0.02;
  t.prompt_quiet = 0.1;
  return t;
}

TEST_F(Runner, PromptIsAnsweredOnceAndOnlyAfterNewOutput) {
  runner_.set_watchdog_timings(patient_timings());
  // The prompt has no line end; the child then reads once more, briefly.
  const int code = runner_.run_process(
      {"bash", "-c",
       "printf 'Do you want to continue? [Y/n] '; read a; echo \"got:[$a]\"; echo more; echo lines;"
       "if read -t 1 b; then echo \"extra:[$b]\"; else echo 'no extra'; fi"});
  EXPECT_EQ(code, 0);
  const auto r = raw();
  EXPECT_NE(std::find(r.begin(), r.end(), "[INFO] Do you want to continue? [Y/n] got:[y]"), r.end()) << r.front();
  EXPECT_NE(std::find(r.begin(), r.end(), "[INFO] no extra"), r.end());
  EXPECT_EQ(count_analysis("[INFO]   [AUTO] Автоматический ответ: y"), 1);
}

TEST_F(Runner, PromptTableDecidesTheAnswer) {
  struct Case {
    const char* prompt;
    const char* expect;  // what the child read, or "none"
  };
  const Case cases[] = {
      {"Proceed? [y/N] ", "none"},
      {"Press any key ", "none"},
      {"Press ENTER to go on", "got:[]"},
      {"Continue? [y/N] ", "got:[y]"},  // the first matching rule decides
      {"Install these packages [Y/n]? ", "got:[y]"},
  };
  runner_.set_watchdog_timings(patient_timings());
  for (const auto& c : cases) {
    gui_.logger = std::make_shared<DualStreamLogger>(1000);
    // An answer is awaited for long; a prompt that must stay unanswered, briefly.
    const std::string wait = std::string(c.expect) == "none" ? "1" : "60";
    const std::string script = std::string("printf '") + c.prompt + "'; if read -t " + wait +
                               " a; then echo \"got:[$a]\"; else echo none; fi";
    EXPECT_EQ(runner_.run_process({"bash", "-c", script}), 0);
    const auto r = raw();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().substr(r.back().size() - std::string(c.expect).size()), c.expect) << c.prompt;
  }
}

TEST_F(Runner, AnswerToAClosedInputDoesNotKillTheProgram) {
  runner_.set_watchdog_timings(patient_timings());
  const int code = runner_.run_process(
      {"sh", "-c", "exec 0<&-; printf 'Do you want to continue? [Y/n] '; sleep 0.5; echo; echo after"});
  EXPECT_EQ(code, 0);
  const auto r = raw();
  EXPECT_NE(std::find(r.begin(), r.end(), "[INFO] after"), r.end());
  EXPECT_FALSE(analysis_has("Автоматический ответ"));
}

TEST_F(Runner, PackageToolsGetTheReducedEnvironment) {
  test::FakeTools fakes;  // a folder on PATH; apt-get there is env(1) under another name
  fs::create_symlink("/usr/bin/env", fakes.bin_dir() / "apt-get");
  test::ScopedEnv env;
  env.set("PATH", fakes.bin_dir().string() + ":" + std::getenv("PATH"))
      .set("QVT_TEST_SECRET", "x")
      .set("LANG", "ru_RU.UTF-8")
      .set("http_proxy", "http://proxy:3128")
      .set("DEBIAN_FRONTEND", "dialog");
  RunOptions opts;
  opts.env = std::map<std::string, std::string>{{"QVT_TEST_SECRET", "y"}};  // ignored for apt-get
  ASSERT_EQ(runner_.run_process({"apt-get"}, opts), 0);

  std::map<std::string, std::string> got;
  for (const auto& line : raw()) {
    const std::string kv = line.substr(7);  // after "[INFO] "
    got[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  const std::set<std::string> allowed = {
      "PATH",        "LANG",       "LC_ALL",      "SHELL",      "TERM",        "HOME",      "USER",
      "USERNAME",    "LOGNAME",    "UID",         "GID",        "PWD",         "SUDO_USER", "SUDO_UID",
      "SUDO_GID",    "SUDO_COMMAND", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ftp_proxy",
      "FTP_PROXY",   "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY",    "DEBIAN_FRONTEND",
      "DEBIAN_PRIORITY", "APT_LISTCHANGES_FRONTEND", "TMPDIR"};
  for (const auto& [k, v] : got) EXPECT_TRUE(allowed.count(k)) << k;
  EXPECT_EQ(got["DEBIAN_FRONTEND"], "noninteractive");
  EXPECT_EQ(got["DEBIAN_PRIORITY"], "critical");
  EXPECT_EQ(got["APT_LISTCHANGES_FRONTEND"], "none");
  EXPECT_EQ(got["TMPDIR"], "/var/tmp");
  EXPECT_EQ(got["LANG"], "ru_RU.UTF-8");
  EXPECT_EQ(got["http_proxy"], "http://proxy:3128");
  EXPECT_EQ(got["PATH"], std::getenv("PATH"));

  // A full path or a sudo in front keeps the full environment.
  gui_.logger = std::make_shared<DualStreamLogger>(1000);
  ASSERT_EQ(runner_.run_process({(fakes.bin_dir() / "apt-get").string()}), 0);
  const auto r = raw();
  EXPECT_NE(std::find(r.begin(), r.end(), "[INFO] QVT_TEST_SECRET=x"), r.end());
}

TEST(RunnerEnvironment, ReducedEnvironmentTable) {
  EXPECT_TRUE(uses_reduced_environment({"apt-get", "update"}));
  EXPECT_TRUE(uses_reduced_environment({"systemctl"}));
  EXPECT_FALSE(uses_reduced_environment({"/usr/bin/apt-get", "update"}));
  EXPECT_FALSE(uses_reduced_environment({"sudo", "apt-get"}));
  EXPECT_FALSE(uses_reduced_environment({"apt-key"}));
  EXPECT_FALSE(uses_reduced_environment({}));
  const auto env = build_reduced_environment({{"PATH", ""}, {"HOME", "/root"}, {"SECRET", "1"}});
  EXPECT_EQ(env.at("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(env.at("HOME"), "/root");
  EXPECT_EQ(env.count("SECRET"), 0u);
  EXPECT_EQ(build_reduced_environment({}).count("PATH"), 0u);
  EXPECT_EQ(build_reduced_environment({}).size(), 4u);
}

TEST_F(RunnerThreads, CancelEndsChildAndGrandchild) {
  const fs::path pid_file = dir_ / "bg.pid";
  pid_t child = -1, grandchild = -1;
  std::thread canceller([&] {
    grandchild = read_pid(pid_file);
    test::wait_until([&] {  // the registry may lag the child's first output
      const auto procs = runner_.get_running_processes();
      if (!procs.empty()) child = procs[0].pid;
      return child > 0;
    });
    set_cancel_operation(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const int code = runner_.run_process({"sh", "-c", "sleep 100 & echo $! > " + pid_file.string() + "; sleep 100"});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(code, -1);
  EXPECT_LT(took, 30s);  // about 5 s at most; generous for loaded machines
  EXPECT_TRUE(get_cancel_operation());  // the flag stays for the caller to see
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::wait_until([&] { return is_dead(grandchild); }));
  EXPECT_TRUE(is_dead(child));
  EXPECT_TRUE(analysis_has("Статус: ОТМЕНЕН ПОЛЬЗОВАТЕЛЕМ | Завершаем процесс"));

  // Still set before the next command of the operation: that one does not start.
  gui_.logger = std::make_shared<DualStreamLogger>(1000);
  EXPECT_EQ(runner_.run_process({"sh", "-c", "echo started"}), -1);
  EXPECT_TRUE(raw().empty());
  begin_user_operation();
  EXPECT_EQ(runner_.run_process({"sh", "-c", "echo started"}), 0);
}

TEST_F(RunnerThreads, BusyRunnerRefusesASecondCommand) {
  runner_.set_watchdog_timings(WatchdogTimings{});
  // Runs until the cancel below, however slowly this thread gets there.
  std::thread first([&] { runner_.run_process({"sleep", "300"}); });
  std::vector<RunningProcessInfo> procs;
  test::wait_until([&] {
    procs = runner_.get_running_processes();
    return !procs.empty();
  });
  set_cancel_operation(false);
  EXPECT_EQ(runner_.run_process({"true"}), -1);
  EXPECT_FALSE(get_cancel_operation());
  EXPECT_TRUE(analysis_has("[WARNING] Предупреждение: процесс уже выполняется"));
  set_cancel_operation(true);
  // Joined before any fatal check, so a failure cannot end the process with a live thread.
  first.join();

  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].name, "sleep");
  EXPECT_EQ(procs[0].cmdline, "sleep 300");
  EXPECT_EQ(procs[0].process_type, "general");
  EXPECT_GT(procs[0].start_time, 0);
  EXPECT_TRUE(runner_.get_running_processes().empty());
}

TEST_F(Runner, WatchdogEndsASilentIdleChild) {
  // The warning comes from a check between 0.6 s and the kill: a window of
  // several seconds, so a check lands in it even when the loop is starved.
  auto t = fast_timings();
  t.silence_kill = 6.0;
  runner_.set_watchdog_timings(t);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner_.run_process({"sleep", "300"}), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200s);
  EXPECT_TRUE(analysis_has("[WARNING] [КОНТРОЛЬ ПРОЦЕССА] Процесс: sleep | Статус: НЕТ АКТИВНОСТИ"));
  EXPECT_TRUE(analysis_has("[ERROR] [КОНТРОЛЬ ПРОЦЕССА] Процесс: sleep | Статус: ЗАВИС"));
}

// Checks two seconds apart: a busy child gets CPU time within each even on a
// badly overloaded machine, where one clock tick of CPU can take a tenth of a
// second of wall time.
WatchdogTimings busy_child_timings() {
  auto t = fast_timings();
  t.silence_check = 2.0;
  t.check_interval = 2.0;
  t.silence_kill = 4.0;
  t.timeout_extension = 3.0;
  return t;
}

TEST_F(Runner, WatchdogSparesABusyChild) {
  runner_.set_watchdog_timings(busy_child_timings());
  // Silent for 8 s, far past the kill threshold, but burning CPU.
  const int code = runner_.run_process({"timeout", "8", "sh", "-c", "while :; do :; done"});
  EXPECT_EQ(code, 124);  // ended by timeout(1), not by the watchdog
  EXPECT_FALSE(analysis_has("ЗАВИС"));
  EXPECT_TRUE(analysis_has("Статус: АКТИВЕН ("));
}

// A silent child that exits while the watchdog looks is done, not hung: with a
// check on every pass the first look after its exit finds it ended.
TEST_F(Runner, WatchdogTakesAnEndedChildForItsExitCode) {
  auto t = busy_child_timings();
  t.check_interval = 0.001;
  runner_.set_watchdog_timings(t);
  EXPECT_EQ(runner_.run_process({"timeout", "4", "sh", "-c", "while :; do :; done"}), 124);
  EXPECT_FALSE(analysis_has("ЗАВИС"));
}

TEST_F(Runner, TimeoutIsExtendedWhileActiveAndEndsAnIdleChild) {
  runner_.set_watchdog_timings(busy_child_timings());
  RunOptions opts;
  opts.timeout = 2.0;
  EXPECT_EQ(runner_.run_process({"timeout", "6", "sh", "-c", "while :; do :; done"}, opts), 124);
  EXPECT_TRUE(analysis_has("| Продлеваем таймаут на 5 минут"));

  gui_.logger = std::make_shared<DualStreamLogger>(1000);
  auto t = fast_timings();
  t.silence_kill = 1000;  // only the time-out can end it
  runner_.set_watchdog_timings(t);
  EXPECT_EQ(runner_.run_process({"sleep", "30"}, opts), -1);
  EXPECT_TRUE(analysis_has("Статус: ЗАВИС"));
}

TEST_F(Runner, WinetricksEndsWineOfTheRealUserByExactName) {
  test::FakeTools fakes;
  fakes.add("pkill");
  fakes.use_on_path();
  test::ScopedEnv env("SUDO_USER", "operator");
  EXPECT_EQ(runner_.run_process({"sh", "-c", "echo Winetricks done; exit 1"}), 1);
  const auto calls = fakes.calls("pkill");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-9", "-x", "-u", "operator",
                                                     "wine|wine64|wineserver|wineboot|wine-preloader|wine64-preloade"}));
  EXPECT_TRUE(analysis_has("Проверка и завершение оставшихся Wine процессов..."));

  // Not after a cancel.
  fakes.clear_calls();
  set_cancel_operation(true);
  EXPECT_EQ(runner_.run_process({"sh", "-c", "echo winetricks"}), -1);
  EXPECT_TRUE(fakes.calls("pkill").empty());
}

TEST_F(Runner, WinetricksWithoutRealUserEndsOnlyOwnWineProcesses) {
  test::ScopedEnv env("SUDO_USER", std::nullopt);
  fs::create_symlink("/bin/sleep", dir_ / "wineserver");
  fs::create_symlink("/bin/sleep", dir_ / "notwine");
  auto spawn = [&](const fs::path& exe) {
    pid_t pid = -1;
    std::string path = exe.string();
    char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
    posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    return pid;
  };
  const pid_t wine = spawn(dir_ / "wineserver");
  const pid_t other = spawn(dir_ / "notwine");
  ASSERT_TRUE(test::wait_for_exec(wine, "wineserver") && test::wait_for_exec(other, "notwine"));
  EXPECT_EQ(runner_.run_process({"sh", "-c", "echo winetricks"}), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(wine, &status, 0), wine);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST(RunnerTerminate, KillsAChildThatIgnoresSigterm) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("trap '' TERM; exec sleep 30"),
                  nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(test::wait_for_exec(pid, "sleep"));  // SIGTERM is ignored from here on
  const auto start = std::chrono::steady_clock::now();
  terminate_process(pid, 0.3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(is_dead(pid));
  terminate_process(0);  // nothing to do
}

TEST(RunnerCleanup, RemovesTreesWithoutFollowingLinks) {
  test::TempDir keep, dir;
  keep.write("precious", "x");
  dir.write("a/b/c", "y");
  fs::create_symlink(keep.path(), dir / "a/link");
  cleanup_temp_dirs({(dir / "a").string(), (dir / "missing").string()});
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(keep / "precious"));
}

}  // namespace
}  // namespace qvt
