// How the packages tab runs dpkg-query, apt-cache, apt-get and apt: plain
// children of the program (not the process runner), argv only, standard
// input the null device, output captured, and a limit on the time without
// output rather than on the total time, so a long but working transaction
// is never cut off while one that hangs still ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/process/child_process.h"

namespace qvt {

// What apt and dpkg need so that no question can wait for an answer.
const std::vector<std::string>& noninteractive_apt_env();
// "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold".
const std::vector<std::string>& keep_config_options();

// Runs argv with the program's environment plus `extra_env`. Standard output
// goes line by line to `on_line` when given (and is then not kept), else into
// the result; standard error is captured. A child that writes no line for
// `idle_limit` is ended with its group: the result's end is then timed_out.
ChildRun run_package_command(const std::vector<std::string>& argv, std::chrono::milliseconds idle_limit,
                             const std::vector<std::string>& extra_env = {},
                             const std::function<void(const std::string& line)>& on_line = {});

}  // namespace qvt
