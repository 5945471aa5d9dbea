#include "core/process/operator_launch.h"

#include <sys/wait.h>

#include <cerrno>

#include "core/process/child_process.h"
#include "core/process/named_thread.h"

namespace qvt {

pid_t launch_for_operator(const std::vector<std::string>& argv, std::string* error) {
  ChildStart start;
  start.argv = argv;
  start.out = ChildOutput::discarded;
  start.err = ChildOutput::discarded;
  start.outlives_program = true;
  const pid_t pid = ChildProcess::launch(start, error);
  if (pid <= 0) return -1;
  start_daemon_thread("OperatorProgramReaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return pid;
}

}  // namespace qvt
