#include "core/process/proc_info.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qvt {
namespace {

pid_t start_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A process reaped between the scan's open and its read makes the read fail
// with ESRCH; the readers give nothing instead of throwing out of the scan.
TEST(ProcInfo, ProcessReapedBetweenOpenAndReadGivesNothing) {
  const pid_t pid = start_sleeper();
  ASSERT_GT(pid, 0);
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(read_proc_stat(pid).has_value());

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  EXPECT_FALSE(read_to_end(fd).has_value());
  ::close(fd);
  EXPECT_FALSE(read_proc_stat(pid).has_value());
  EXPECT_FALSE(read_proc_file(pid, "environ").has_value());
  EXPECT_TRUE(process_exited(pid));
}

TEST(ProcInfo, OwnStatAndFilesAreRead) {
  const auto self = read_proc_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->ppid, ::getppid());
  const auto cmdline = read_proc_file(::getpid(), "cmdline");
  ASSERT_TRUE(cmdline.has_value());
  EXPECT_FALSE(cmdline->empty());
}

}  // namespace
}  // namespace qvt
