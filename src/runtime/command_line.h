// The command line of this process, kept for relaunches: every argument after
// the program name is passed on unchanged to each re-execution.
#pragma once

#include <string>
#include <vector>

namespace qvt {

// Stores argv (called once by the entry point).
void set_command_line(int argc, char** argv);
// Arguments after the program name.
std::vector<std::string> command_line_args();
bool has_command_line_flag(const std::string& flag);
// The value after `flag` ("--log-file <path>"); empty when absent.
std::string command_line_value(const std::string& flag);
// Drops every occurrence of `flag`.
void remove_command_line_flag(const std::string& flag);

}  // namespace qvt
