// Running a child directly: exit codes and signals, captured output, the added
// or full environment, stdin, session or group, time-out and cancel ending the
// whole process group; children that die with the program; the PATH search
// and the environment helpers.
#include "core/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "core/process/proc_info.h"
#include "core/process/process_runner.h"
#include "core/transfer/download_settings.h"
#include "core/transfer/download_transport.h"
#include "core/transfer/download_url.h"
#include "core/transfer/git_transport.h"
#include "core/transfer/smb/smb_transport.h"
#include "support/peers/http_test_server.h"
#include "support/files/scoped_env.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ChildProcessRun, EndsAndOutputs) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ChildRun::End end;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0 with output", {"sh", "-c", "printf out; printf err >&2"}, ChildRun::End::exited, 0, "out", "err"},
      {"exit code", {"sh", "-c", "exit 3"}, ChildRun::End::exited, 3, "", ""},
      {"killed by a signal", {"sh", "-c", "kill -SEGV $$"}, ChildRun::End::exited, -SIGSEGV, "", ""},
      {"stdin is /dev/null", {"cat"}, ChildRun::End::exited, 0, "", ""},
      {"missing program", {"/nonexistent/tool"}, ChildRun::End::not_started, -1, "", ""},
  };
  for (const auto& c : cases) {
    auto run = ChildProcess::run(c.argv, 10s);
    EXPECT_EQ(run.end, c.end) << c.name;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
  auto missing = ChildProcess::run({"/nonexistent/tool"}, 10s);
  EXPECT_NE(missing.error.find("/nonexistent/tool"), std::string::npos) << missing.error;
}

TEST(ChildProcessRun, AddedEnvironmentReplacesOwnValue) {
  ::setenv("QVT_CHILD_TEST", "own", 1);
  auto run = ChildProcess::run({"sh", "-c", "printf %s \"$QVT_CHILD_TEST\""}, 10s, {"QVT_CHILD_TEST=given"});
  ::unsetenv("QVT_CHILD_TEST");
  EXPECT_EQ(run.out, "given");
}

// More input than a pipe holds while the child also writes: neither side blocks.
TEST(ChildProcessRun, StdinIsFedWhileOutputIsRead) {
  const std::string big(1 << 20, 'x');
  ChildStart start;
  start.argv = {"cat"};
  start.stdin_text = big;
  auto run = ChildProcess::run(start, ChildLimits{});
  EXPECT_TRUE(run.exited());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_GT(run.out.size(), 0u);
  EXPECT_LE(run.out.size(), 256u * 1024) << "only the tail of a long output is kept";

  // A child that stops reading early does not end this program with SIGPIPE.
  ChildStart early;
  early.argv = {"head", "-c", "5"};
  early.stdin_text = big;
  auto head = ChildProcess::run(early, ChildLimits{});
  EXPECT_TRUE(head.exited());
  EXPECT_EQ(head.out, "xxxxx");
}

// Time-out and cancel end the child and what it started in its group.
TEST(ChildProcessRun, TimeOutAndCancelEndTheGroup) {
  test::TempDir tmp;
  const auto pid_file = tmp / "grandchild.pid";
  const std::vector<std::string> argv = {"sh", "-c", "sleep 300 & echo $! > " + pid_file.string() + "; wait"};
  auto grandchild_gone = [&] {
    const std::string pid = test::wait_for_line(pid_file);
    if (pid.empty()) return false;
    if (test::wait_for_process_end(std::stoi(pid))) return true;
    ::kill(std::stoi(pid), SIGKILL);
    return false;
  };

  // The limit leaves the shell ample time to start the grandchild and note its id.
  auto start = std::chrono::steady_clock::now();
  auto timed = ChildProcess::run(argv, 3s);
  EXPECT_EQ(timed.end, ChildRun::End::timed_out);
  EXPECT_EQ(timed.error, "таймаут 3 сек");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(grandchild_gone());

  // Cancelled once the grandchild is there.
  std::filesystem::remove(pid_file);
  ChildLimits limits;
  limits.cancelled = [&] { return !test::TempDir::read(pid_file).empty(); };
  ChildStart request;
  request.argv = argv;
  auto cancelled = ChildProcess::run(request, limits);
  EXPECT_EQ(cancelled.end, ChildRun::End::cancelled);
  EXPECT_TRUE(grandchild_gone());
}

// Two tools joined by a pipe the program does not keep: the second reads
// what the first writes, and sees its end once the program closed its copy.
TEST(ChildProcessRun, StdinFromAnotherChildsOutput) {
  ChildStart writer;
  writer.argv = {"printf", "a\\nb\\n"};
  writer.out = ChildOutput::streamed;
  writer.err = ChildOutput::discarded;
  std::string error;
  auto first = spawn_child(writer, &error);
  ASSERT_TRUE(first) << error;
  ChildStart reader;
  reader.argv = {"wc", "-l"};
  reader.stdin_fd = first->out_fd;
  reader.stdin_text = "ignored";
  auto second = ChildProcess::start(reader, &error);
  ::close(first->out_fd);
  ASSERT_TRUE(second) << error;
  EXPECT_TRUE(second->ensure_process_terminated(std::chrono::seconds(60)));
  EXPECT_EQ(second->out(), "2\n");
  int status = 0;
  EXPECT_EQ(::waitpid(first->pid, &status, 0), first->pid);
}

TEST(ChildProcessRun, FullEnvironmentStdinAndCapturedOutput) {
  ChildStart start;
  start.argv = {"sh", "-c", "read -r line; echo \"got:$line:$QVT_X\"; echo err >&2; exit 3"};
  start.env = env_set(environment_entries(), "QVT_X", "[$(x)]");
  start.stdin_text = "  pw  \n";
  ChildLimits limits;
  limits.timeout = 10s;
  auto run = ChildProcess::run(start, limits);
  ASSERT_TRUE(run.exited()) << run.error;
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "got:pw:[$(x)]\n");  // `read -r` drops the blanks; the value is not expanded
  EXPECT_EQ(run.err, "err\n");
}

// A child that keeps the program's session still leads a group of its own,
// and its time-out ends that group.
TEST(ChildProcessRun, TimeOutEndsTheWholeProcessGroup) {
  test::TempDir tmp;
  const auto ids = tmp / "ids";
  ChildStart start;
  start.argv = {"sh", "-c", "sleep 60 & echo \"$$ $! $(cut -d' ' -f5,6 /proc/$$/stat)\" > " + ids.string() + "; wait"};
  start.group = ChildGroup::process_group;
  ChildLimits limits;
  limits.timeout = 1s;
  limits.now = test::clock_running_out_once_written(ids);
  auto run = ChildProcess::run(start, limits);
  EXPECT_EQ(run.end, ChildRun::End::timed_out);
  std::istringstream in(test::TempDir::read(ids));
  pid_t shell = 0, sleeper = 0, group = 0, session = 0;
  in >> shell >> sleeper >> group >> session;
  EXPECT_EQ(group, shell);
  EXPECT_EQ(session, ::getsid(0)) << "the program's session is kept";
  for (int i = 0; i < 100 && !process_exited(sleeper); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_exited(sleeper));
}

// A descendant that leads a session of its own (as `su -c` makes one) is
// ended with the child's group.
TEST(ChildProcessRun, TimeOutEndsGroupsItsDescendantsLead) {
  test::TempDir tmp;
  const auto pid_file = tmp / "pid";
  ChildStart start;
  start.argv = {"sh", "-c", "setsid sh -c 'echo $$ > " + pid_file.string() + "; sleep 60; :' & wait"};
  ChildLimits limits;
  limits.timeout = 1s;
  limits.now = test::clock_running_out_once_written(pid_file);
  auto run = ChildProcess::run(start, limits);
  EXPECT_EQ(run.end, ChildRun::End::timed_out);
  const pid_t leader = static_cast<pid_t>(std::stol(test::wait_for_line(pid_file)));
  EXPECT_TRUE(test::wait_for_process_end(leader));
}

// A descendant that was in the child's group when the tree was listed but
// has left it for a session of its own before the signals came (here it
// does so on the SIGTERM; an installer that starts a daemon with setsid just
// as its time runs out does it on its own) is still ended. The child itself
// outlives the SIGTERM, so the descendant has the whole grace to leave.
TEST(ChildProcessRun, TimeOutEndsADescendantThatLeftTheGroup) {
  test::TempDir tmp;
  const auto pid_file = tmp / "pid";
  ChildStart start;
  start.argv = {"sh", "-c",
                "trap : TERM; sh -c 'trap \"exec setsid sleep 1000\" TERM; echo $$ > " + pid_file.string() +
                    "; while :; do sleep 1; done' & while :; do wait; done"};
  ChildLimits limits;
  limits.timeout = 1s;
  limits.now = test::clock_running_out_once_written(pid_file);
  auto run = ChildProcess::run(start, limits);
  EXPECT_EQ(run.end, ChildRun::End::timed_out);
  const pid_t leaver = static_cast<pid_t>(std::stol(test::wait_for_line(pid_file)));
  EXPECT_TRUE(test::wait_for_process_end(leaver));
  ::kill(leaver, SIGKILL);  // what a failed check leaves behind
}

// Lines arrive while the child still runs (it then waits on a FIFO), stderr
// merged when asked, and a last line without a line end at the end.
TEST(ChildStreamThreads, LinesArriveWhileTheChildRuns) {
  test::TempDir tmp;
  const auto fifo = tmp / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildStart start;
  start.argv = {"sh", "-c", "for i in $(seq 1 3000); do echo line $i; done; echo err >&2; read x < " + fifo.string() +
                               "; printf 'tail'"};
  start.out = ChildOutput::streamed;
  start.err = ChildOutput::to_stdout;
  std::mutex mutex;
  std::vector<std::string> lines;
  ChildRun run;
  std::thread worker([&] {
    run = ChildProcess::run_streamed(start, ChildLimits{}, [&](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return lines.size();
  };
  EXPECT_TRUE(test::wait_until([&] { return count() == 3001; }));
  std::ofstream(fifo) << "x\n";
  worker.join();
  EXPECT_EQ(run.end, ChildRun::End::exited);
  ASSERT_EQ(lines.size(), 3002u);
  EXPECT_EQ(lines[0], "line 1");
  EXPECT_EQ(lines[2999], "line 3000");
  EXPECT_EQ(lines[3000], "err");
  EXPECT_EQ(lines[3001], "tail");
  EXPECT_TRUE(run.out.empty());
}

TEST(ChildProcessRun, NewSessionAndMissingProgram) {
  test::TempDir tmp;
  auto out = tmp / "sid";
  ChildStart start;
  start.argv = {"sh", "-c", "cut -d' ' -f6 /proc/$$/stat > " + out.string() + "; echo $$ >> " + out.string()};
  ASSERT_EQ(ChildProcess::run(start, ChildLimits{}).exit_code, 0);
  std::ifstream in(out);
  std::string sid, pid;
  in >> sid >> pid;
  EXPECT_EQ(sid, pid);

  for (const char* missing : {"qvt-no-such-program", "/nonexistent/qvt-no-such-program"}) {
    auto run = ChildProcess::run({missing}, 1s);
    EXPECT_EQ(run.end, ChildRun::End::not_started) << missing;
    EXPECT_NE(run.error.find(missing), std::string::npos) << run.error;
  }
}

// The child gets the account, umask and folder asked for, and signals the
// program ignores at their defaults; no fork handler of any library runs for it
// (one in the child can hang on a lock another thread held at the fork).
int fork_handler_calls = 0;

TEST(ChildProcessRun, SetupBeforeExecWithoutForkHandlers) {
  ::pthread_atfork([] { ++fork_handler_calls; }, nullptr, nullptr);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old);
  test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  ChildStart start;
  start.argv = {"sh", "-c", "id -u; id -g; id -G; umask; pwd; grep SigIgn /proc/$$/status"};
  start.umask = 027;
  start.working_dir = tmp.path().string();
  const bool root = ::geteuid() == 0;
  if (root) start.credentials = ChildCredentials{65534, 65534, {65534}};
  const auto run = ChildProcess::run(start, ChildLimits{});
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string account = root ? "65534\n65534\n65534\n" : std::to_string(::getuid()) + "\n";
  EXPECT_TRUE(run.out.starts_with(account)) << run.out;
  EXPECT_NE(run.out.find("0027\n" + tmp.path().string() + "\nSigIgn:\t0000000000000000\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(fork_handler_calls, 0);

  start.working_dir = (tmp / "missing").string();
  const auto refused = ChildProcess::run(start, ChildLimits{});
  EXPECT_EQ(refused.end, ChildRun::End::not_started);
  EXPECT_NE(refused.error.find("No such file"), std::string::npos) << refused.error;
}

TEST(ChildProcessRun, FindProgramAndEnvironmentHelpers) {
  test::TempDir tmp;
  tmp.write("bin/tool", "#!/bin/sh\n", 0755);
  tmp.write("bin/data", "x", 0644);
  std::filesystem::create_directories(tmp / "bin/dir");
  std::string path = "/nonexistent::" + (tmp / "bin").string();
  EXPECT_EQ(find_program("tool", path), (tmp / "bin/tool").string());
  EXPECT_EQ(find_program("data", path), "");
  EXPECT_EQ(find_program("dir", path), "");
  EXPECT_EQ(find_program("tool", "/nonexistent"), "");
  EXPECT_EQ(find_program((tmp / "bin/tool").string(), ""), (tmp / "bin/tool").string());
  {
    test::ScopedEnv unset("PATH", std::nullopt);
    EXPECT_NE(find_program("sh"), "") << "the standard folders without a PATH";
  }

  auto env = env_set({"A=1", "PATH=/x", "AB=2"}, "A", "3");
  EXPECT_EQ(env_get(env, "A"), "3");
  EXPECT_EQ(env_get(env, "AB"), "2");
  EXPECT_FALSE(env_get(env, "B"));
}

// A program killed mid-work leaves no child running: an SMB transfer, a git
// transfer and a long runner command all end with it. A child started to
// outlive the program (the elevated relaunch) is left alone.
TEST(ChildProcessDeath, KilledProgramTakesItsChildrenAlong) {
  test::TempDir tmp;
  test::HttpTestServer http;
  test::HttpRoute stall;
  stall.body = std::string(1 << 20, 'g');
  stall.stall_after = 1000;
  http.set_route("/stall", stall);
  test::SmbTestServer smb;
  const bool with_smb = smb.ok();
  if (with_smb) {
    smb.put(smb.guest_dir() / "big.bin", std::string(16 << 20, 's'));  // above a minute at this rate
    ASSERT_TRUE(smb.limit_rate(2000));
  } else {
    std::cout << "[ NOTE     ] SMB part left out: " << smb.error() << "\n";
  }
  const auto smb_part = tmp / "smb.part";

  // The driver plays the program: it starts the children, each from a thread
  // that waits for it, and is then killed.
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) {
    const int log = ::open((tmp / "driver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    DownloadSettings settings;
    settings.real_user_home = [&] { return tmp.path(); };
    settings.secret_temp_dir = tmp.path();
    settings.git_idle_timeout = settings.smb_idle_timeout = std::chrono::hours(1);
    std::vector<std::thread> work;
    work.emplace_back([&] { _download_git(*parse_download_url(http.url("/stall")), tmp / "git.part", {settings}); });
    if (with_smb)
      work.emplace_back([&] {
        test::SmbTestServer::NetnsScope in_ns(smb);
        _download_smb(*parse_download_url("smb://127.0.0.1/guest/big.bin"), smb_part, {settings});
      });
    work.emplace_back([] { UniversalProcessRunner().run_process({"sleep", "600"}); });
    ChildStart keeper;
    keeper.argv = {"sleep", "601"};
    keeper.outlives_program = true;
    ChildProcess::launch(keeper);
    for (;;) ::pause();
  }

  // Each child by what it is; smbclient only for the transfer, once bytes arrive.
  std::map<std::string, pid_t> children;
  const std::size_t expected = with_smb ? 4 : 3;
  const bool started = test::wait_until([&] {
    for (const auto& p : list_processes()) {
      if (p.ppid != driver) continue;
      const auto args = read_cmdline(p.pid);
      if (args.size() < 2) continue;
      const std::string tool = std::filesystem::path(args[0]).filename();
      std::error_code ec;
      if (tool == "smbclient" && args.back().starts_with("get ") && std::filesystem::file_size(smb_part, ec) > 0)
        children["smbclient"] = p.pid;
      else if (tool == "curl")
        children["curl"] = p.pid;
      else if (tool == "sleep")
        children["sleep " + args[1]] = p.pid;
    }
    return children.size() == expected;
  });
  ::kill(driver, SIGKILL);
  int status = 0;
  ::waitpid(driver, &status, 0);
  ASSERT_TRUE(started) << test::TempDir::read(tmp / "driver.log");

  const pid_t keeper = children["sleep 601"];
  children.erase("sleep 601");
  for (const auto& [what, pid] : children) {
    EXPECT_TRUE(test::wait_for_process_end(pid)) << what << " outlived the killed program";
    if (!process_exited(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_FALSE(process_exited(keeper)) << "the child meant to outlive the program was ended";
  ::kill(keeper, SIGKILL);
  EXPECT_TRUE(test::wait_for_process_end(keeper));
}

}  // namespace
}  // namespace qvt
