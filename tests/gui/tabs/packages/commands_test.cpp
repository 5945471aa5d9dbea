#include "gui/tabs/packages/commands.h"

#include <gtest/gtest.h>

#include "support/process/wait.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

// The limit counts time without output: a child that keeps talking for
// longer than the limit runs to its end; one that falls silent is ended
// together with what it started.
TEST(PackageCommands, IdleLimitNotTotalTime) {
  // A line every 50 ms for 1.5 s against a 1 s limit.
  std::vector<std::string> lines;
  ChildRun talking = run_package_command({"sh", "-c", "for i in $(seq 30); do echo $i; sleep 0.05; done; echo err >&2"},
                                         1s, {}, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(talking.end, ChildRun::End::exited);
  EXPECT_EQ(talking.exit_code, 0);
  EXPECT_EQ(lines.size(), 30u);
  EXPECT_EQ(talking.err, "err\n");

  ChildRun kept = run_package_command({"sh", "-c", "echo one; echo two; exit 3"}, 10s);
  EXPECT_EQ(kept.out, "one\ntwo\n");
  EXPECT_EQ(kept.exit_code, 3);

  // Silent after its first line: the shell and the sleep it started both end.
  std::string first;
  ChildRun silent = run_package_command({"sh", "-c", "sleep 600 & echo $!; wait"}, 500ms, {},
                                        [&](const std::string& line) { first = line; });
  EXPECT_EQ(silent.end, ChildRun::End::timed_out);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(test::wait_for_process_end(std::stoi(first))) << "the group is ended";

  ChildRun env = run_package_command({"sh", "-c", "echo $DEBIAN_FRONTEND; read x || echo eof"}, 10s,
                                     noninteractive_apt_env());
  EXPECT_EQ(env.out, "noninteractive\neof\n") << "non-interactive, standard input empty";
}

}  // namespace
}  // namespace qvt
