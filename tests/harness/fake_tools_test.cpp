#include "support/machine/fake_tools.h"

#include <gtest/gtest.h>

#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"

namespace qvt::test {
namespace {

TEST(FakeTools, RecordsArgvStdinEnvAndReplies) {
  FakeTools fakes;
  FakeToolBehaviour apt;
  apt.exit_code = 3;
  apt.stdout_text = "Чтение списков пакетов…\n";
  apt.stderr_text = "E: fake\n";
  // NOT_SET is asked for but absent from the child's environment; the record then leaves it out
  // instead of holding an empty value.
  apt.record_env = {"DEBIAN_FRONTEND", "NOT_SET"};
  fakes.add("apt-get", apt);
  fakes.add("systemctl");

  SubprocessOptions o;
  o.env = {{"PATH", fakes.path_env()}, {"DEBIAN_FRONTEND", "noninteractive"}};
  o.stdin_text = "line one\nline 'two'\n";
  // Arguments that careless recording would damage: a blank, an empty string, a line break, and a
  // "$HOME" that must stay unexpanded.
  auto r = run_subprocess({"apt-get", "install", "-y", "a b", "", "multi\nline", "$HOME"}, o);
  EXPECT_EQ(r.exit_code, 3) << r.all();
  EXPECT_EQ(r.out, apt.stdout_text);
  EXPECT_EQ(r.err, apt.stderr_text);

  o.stdin_text.clear();
  EXPECT_EQ(run_subprocess({"systemctl", "mask", "x"}, o).exit_code, 0);

  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "apt-get");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"install", "-y", "a b", "", "multi\nline", "$HOME"}));
  EXPECT_EQ(calls[0].stdin_text, "line one\nline 'two'\n");
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"DEBIAN_FRONTEND", "noninteractive"}}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"mask", "x"}));
  EXPECT_EQ(fakes.calls("systemctl").size(), 1u);
  fakes.clear_calls();
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(FakeTools, UseOnPathIsRestoredAndExtraScriptRuns) {
  std::string before = std::getenv("PATH");
  {
    FakeTools fakes;
    FakeToolBehaviour sudo;
    // Leaves standard input to the command that the script starts.
    sudo.read_stdin = false;
    sudo.extra_script = "exec \"$@\"";  // a sudo that just runs its command
    fakes.add("sudo", sudo);
    fakes.use_on_path();
    // rfind with position 0 matches only at the start, so this is a prefix test: the fakes must
    // come before the real tools.
    EXPECT_EQ(std::string(std::getenv("PATH")).rfind(fakes.bin_dir().string() + ":", 0), 0u);
    auto r = run_subprocess({"sudo", "/bin/echo", "hi"});
    EXPECT_EQ(r.out, "hi\n");
    // exec replaces the script and never returns to it, so the record has to be written before the
    // extra script runs.
    ASSERT_EQ(fakes.calls("sudo").size(), 1u);
    EXPECT_EQ(fakes.calls("sudo")[0].args, (std::vector<std::string>{"/bin/echo", "hi"}));
  }
  EXPECT_EQ(std::getenv("PATH"), before);
}

TEST(FakeTools, WorkInsideTheSandboxForOtherAccounts) {
  QVT_REQUIRE_SANDBOX();
  FakeTools fakes;
  fakes.add("reboot");
  SandboxOptions o;
  // Shares the folder above bin, so that calls made inside can be read out here afterwards.
  o.share = {fakes.bin_dir().parent_path().string()};
  o.create_test_user = true;
  std::string path = fakes.bin_dir().string();
  auto r = run_in_sandbox({"su", "-s", "/bin/sh", TEST_USER, "-c", path + "/reboot now"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
  auto calls = fakes.calls("reboot");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"now"}));
  // Root would be recorded as 0, so this shows that su really changed the account.
  EXPECT_GT(calls[0].uid, 0);
}

TEST(FakeTools, ParallelCallsEachLeaveOneRecord) {
  FakeTools fakes;
  FakeToolBehaviour t;
  t.read_stdin = false;
  fakes.add("tool", t);
  // bash -c puts the first argument after the script into $0, here the tool's path. The final wait
  // keeps bash alive until all 20 background calls have ended, so none is still writing when they
  // are counted.
  std::string script = "for i in $(seq 1 20); do \"$0\" \"$i\" & done; wait";
  auto r = run_subprocess({"/bin/bash", "-c", script, (fakes.bin_dir() / "tool").string()});
  ASSERT_EQ(r.exit_code, 0) << r.all();
  EXPECT_EQ(fakes.calls("tool").size(), 20u);
}

}  // namespace
}  // namespace qvt::test
