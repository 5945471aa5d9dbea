/*
 * Runs real shell commands through run_child and checks what comes back in ChildResult: streams,
 * exit code, time-out and a failed start. Effects that the result cannot show, such as a
 * grandchild's process id, go through files in a temporary folder. The last test uses the program
 * search and the environment list helpers without starting anything.
 */
#include "runtime/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace qvt {
namespace {

TEST(ChildProcess, RunsWithStdinEnvironmentAndCapturedOutput) {
  ChildSpec spec;
  spec.argv = {"sh", "-c", "read -r line; echo \"got:$line:$QVT_X\"; echo err >&2; exit 3"};
  spec.env = env_set(environment_entries(), "QVT_X", "[$(x)]");
  spec.stdin_data = "  pw  \n";
  ChildResult r = run_child(spec, 10);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "got:pw:[$(x)]\n");  // `read -r` drops the blanks; the value is not expanded
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcess, TimeOutEndsTheWholeGroup) {
  test::TempDir tmp;
  auto pid_file = tmp / "grandchild.pid";
  ChildSpec spec;
  // The limit leaves the shell ample time to start the grandchild and note its id.
  spec.argv = {"sh", "-c", "sleep 300 & echo $! > " + pid_file.string() + "; wait"};
  ChildResult r = run_child(spec, 3);
  EXPECT_TRUE(r.timed_out);
  // The sleep is a background child of the shell, so ending the shell alone would leave it
  // running; its id comes from the file.
  const std::string pid = test::wait_for_line(pid_file);
  ASSERT_FALSE(pid.empty()) << "the shell never started its grandchild";
  const pid_t grandchild = std::stoi(pid);
  if (!test::wait_for_process_end(grandchild)) {
    ADD_FAILURE() << "the grandchild outlived the time-out";
    ::kill(grandchild, SIGKILL);
  }
}

TEST(ChildProcess, NewSessionAndMissingProgram) {
  test::TempDir tmp;
  auto out = tmp / "sid";
  ChildSpec spec;
  // Field 6 of /proc/PID/stat is the session id, which equals the process id when the shell leads
  // its own session.
  spec.argv = {"sh", "-c", "cut -d' ' -f6 /proc/$$/stat > " + out.string() + "; echo $$ >> " + out.string()};
  spec.new_session = true;
  ASSERT_EQ(run_child(spec, 10).exit_code, 0);
  std::ifstream in(out);
  std::string sid, pid;
  in >> sid >> pid;
  EXPECT_EQ(sid, pid);

  ChildSpec missing;
  missing.argv = {"qvt-no-such-program"};
  ChildResult r = run_child(missing, 1);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.start_error.find("qvt-no-such-program"), std::string::npos);
}

TEST(ChildProcess, FindProgramAndEnvironmentHelpers) {
  test::TempDir tmp;
  tmp.write("bin/tool", "#!/bin/sh\n", 0755);
  tmp.write("bin/data", "x", 0644);
  std::string path = "/nonexistent:" + (tmp / "bin").string();
  EXPECT_EQ(find_program("tool", path), (tmp / "bin/tool").string());
  // data exists but has no execute bit, so the search passes it over.
  EXPECT_EQ(find_program("data", path), "");
  EXPECT_EQ(find_program("tool", "/nonexistent"), "");

  // Names are matched whole: setting A replaces A=1 and leaves AB=2.
  auto env = env_set({"A=1", "PATH=/x", "AB=2"}, "A", "3");
  EXPECT_EQ(env_get(env, "A"), "3");
  EXPECT_EQ(env_get(env, "AB"), "2");
  EXPECT_FALSE(env_get(env, "B"));
}

}  // namespace
}  // namespace qvt
