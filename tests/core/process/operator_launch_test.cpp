// Programs started for the operator: nothing waits for them at the start,
// and once one ends it is collected, so no zombie stays.
#include "core/process/operator_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

TEST(OperatorLaunch, NotWaitedForAndCollectedOnceEnded) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program holds until the test writes to the fifo.
  const pid_t pid = launch_for_operator({"dd", "if=" + fifo.string(), "of=/dev/null", "count=1", "status=none"});
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(test::process_ended(pid)) << "returned while the program runs";
  { std::ofstream(fifo) << "go"; }
  // Gone from /proc altogether, not left as a zombie.
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));

  std::string error;
  EXPECT_EQ(launch_for_operator({(dir.path() / "missing").string()}, &error), -1);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace qvt
