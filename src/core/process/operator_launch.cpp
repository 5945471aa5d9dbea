#include "core/process/operator_launch.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "core/process/child_process.h"
#include "core/process/named_thread.h"

namespace qvt {

namespace {

// Waits for the child's end; true with its status, false when it cannot be
// collected (someone else reaped it).
bool collect(pid_t pid, int* status) {
  while (true) {
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

pid_t launch_for_operator(const std::vector<std::string>& argv, std::string* error) {
  ChildStart start;
  start.argv = argv;
  return launch_for_operator(start, error, std::chrono::milliseconds(0), {});
}

pid_t launch_for_operator(const ChildStart& request, std::string* error, std::chrono::milliseconds settle,
                          OperatorProgramSettled settled) {
  ChildStart start = request;
  start.out = ChildOutput::discarded;
  start.err = ChildOutput::discarded;
  start.outlives_program = true;
  const pid_t pid = ChildProcess::launch(start, error);
  if (pid <= 0) return -1;
  start_daemon_thread("OperatorProgramReaper", [pid, settle, settled = std::move(settled)] {
    int status = 0;
    if (settled) {
      // Looked at now and then until `settle` has passed: an opener that
      // fails ends within it, one that stays with what it opened does not.
      const auto deadline = std::chrono::steady_clock::now() + settle;
      while (true) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
          settled(status);
          return;
        }
        if (ended < 0 && errno != EINTR) {
          settled(std::nullopt);
          return;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      settled(std::nullopt);
    }
    collect(pid, &status);
  });
  return pid;
}

}  // namespace qvt
