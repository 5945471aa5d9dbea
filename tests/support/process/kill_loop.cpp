/*
 * Each round forks a worker and learns through a pipe that its first pass is complete. The parent
 * then pauses, kills the worker and reaps it before calling `after_round`, so the callback never
 * runs beside that worker.
 */
#include "support/process/kill_loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace qvt::test {

std::string kill_at_random_moments(const std::function<void()>& work, const KillLoopOptions& options,
                                   const std::function<void(int round)>& after_round) {
  std::mt19937 rng(options.seed);
  // Both ends of this distribution are inclusive, hence the minus one: 3000 gives 0 to 2999, and a
  // maximum of 0 gives 0.
  std::uniform_int_distribution<long> pause_us(0, std::max<long>(0, options.max_pause.count() - 1));
  for (int round = 0; round < options.rounds; ++round) {
    int ready[2];
    if (::pipe(ready) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
      ::close(ready[0]);
      work();
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      ::close(ready[1]);
      for (;;) work();
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    // Returns 0 instead of blocking when the worker dies early, because the parent has closed its
    // own copy of the write end.
    do n = ::read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n == 1) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Checked only after the reaping, so an early return leaves no zombie.
    if (n != 1) return "round " + std::to_string(round) + ": the worker died before its first pass";
    if (after_round) after_round(round);
  }
  return {};
}

}  // namespace qvt::test
