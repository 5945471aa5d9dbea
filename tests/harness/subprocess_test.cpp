// The harness's command runner: every option reaches the command, whether it
// is spawned or (where a spawn cannot do it) forked and executed.
#include "support/process/subprocess.h"

#include <gtest/gtest.h>

#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"

namespace qvt::test {
namespace {

TEST(Subprocess, OptionsReachTheCommand) {
  TempDir tmp;
  // The file is executable but has no "#!" line, so the kernel refuses to execute it directly and
  // a shell has to run it.
  tmp.write("no-interpreter-line", "echo run by sh\n", 0755);
  // Both variables are set in the test process: this one has to reach the command, the next one
  // has to be taken away by unset_env.
  ScopedEnv inherited("QVT_SUBPROCESS_INHERITED", "kept");
  ScopedEnv removed("QVT_SUBPROCESS_REMOVED", "present");

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    SubprocessOptions options;
    int exit_code;
    std::string out;
    // Searched for as a part of stderr. An empty string is found in any text, so cases that leave
    // it empty do not check stderr.
    std::string err_part;
  };
  SubprocessOptions env;
  env.env = {{"QVT_SUBPROCESS_SET", "set"}};
  env.unset_env = {"QVT_SUBPROCESS_REMOVED"};
  SubprocessOptions cwd;
  cwd.cwd = tmp.path().string();
  SubprocessOptions merged;
  merged.merge_stderr = true;
  SubprocessOptions fed;
  fed.stdin_text = "fed\n";
  SubprocessOptions bad_cwd;
  bad_cwd.cwd = (tmp / "missing").string();
  // ${NAME-unset} prints "unset" only when the variable is absent. One that was merely emptied
  // would print nothing, so the two cannot be confused.
  const std::string print_env =
      "echo $QVT_SUBPROCESS_SET ${QVT_SUBPROCESS_REMOVED-unset} $QVT_SUBPROCESS_INHERITED";
  // In the process group case, field 5 of /proc/PID/stat is the group id, which equals the shell's
  // own id only if it leads the group. A missing program gives 127 and a missing working folder
  // 126, each with the failed step on stderr.
  const std::vector<Case> cases = {
      {"environment set, unset and inherited", {"sh", "-c", print_env}, env, 0, "set unset kept\n", ""},
      {"working folder", {"pwd"}, cwd, 0, tmp.path().string() + "\n", ""},
      {"stderr into stdout", {"sh", "-c", "echo a; echo b >&2; echo c"}, merged, 0, "a\nb\nc\n", ""},
      {"stdin", {"cat"}, fed, 0, "fed\n", ""},
      {"exit code", {"sh", "-c", "exit 7"}, {}, 7, "", ""},
      {"own process group", {"sh", "-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader"}, {}, 0,
       "leader\n", ""},
      {"script without an interpreter line", {(tmp / "no-interpreter-line").string()}, {}, 0, "run by sh\n", ""},
      {"missing program", {"qvt-no-such-program"}, {}, 127, "", "exec qvt-no-such-program"},
      {"missing working folder", {"pwd"}, bad_cwd, 126, "", "chdir " + bad_cwd.cwd},
  };
  for (const auto& c : cases) {
    const auto r = run_subprocess(c.argv, c.options);
    // This holds for the missing program and folder too: those failures show in the exit code and
    // stderr, not in error.
    EXPECT_TRUE(r.error.empty()) << c.what << ": " << r.error;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.all();
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.what << ": " << r.err;
  }
}

}  // namespace
}  // namespace qvt::test
