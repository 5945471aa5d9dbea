/*
 * Starts apt and dpkg tools as child processes and turns a long silence into a timeout. The line
 * callback and the cancel check share one timestamp, so each output line restarts the allowance.
 * The two option lists are built once and handed out by reference for callers to add to their
 * commands.
 */
#include "gui/tabs/packages/commands.h"

#include <atomic>

namespace qvt {

const std::vector<std::string>& noninteractive_apt_env() {
  static const std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none"};
  return env;
}

const std::vector<std::string>& keep_config_options() {
  static const std::vector<std::string> options = {"-o", "Dpkg::Options::=--force-confdef", "-o",
                                                   "Dpkg::Options::=--force-confold"};
  return options;
}

ChildRun run_package_command(const std::vector<std::string>& argv, std::chrono::milliseconds idle_limit,
                             const std::vector<std::string>& extra_env,
                             const std::function<void(const std::string& line)>& on_line) {
  using Clock = std::chrono::steady_clock;
  ChildStart start;
  start.argv = argv;
  start.extra_env = extra_env;
  // The line callback runs on this thread, inside the child's wait.
  Clock::time_point last_output = Clock::now();
  std::string kept;
  ChildLimits limits;
  // Measures silence, not run time: with a 30 second limit, a child that prints every 20 seconds
  // may run on.
  limits.cancelled = [&] { return Clock::now() - last_output > idle_limit; };
  ChildRun run = ChildProcess::run_streamed(start, limits, [&](const std::string& line) {
    last_output = Clock::now();
    if (on_line) {
      on_line(line);
    } else {
      kept += line;
      kept += '\n';
    }
  });
  if (!on_line) run.out = std::move(kept);
  // The idle check is the only cancel condition set here, so a cancelled end means silence.
  if (run.end == ChildRun::End::cancelled) {
    run.end = ChildRun::End::timed_out;
    run.error = "нет вывода " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count()) +
                " сек";
  }
  return run;
}

}  // namespace qvt
