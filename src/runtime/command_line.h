// The command line of this process, kept for relaunches: every argument after
// the program name is passed on unchanged to each re-execution. It is judged
// first of all, so a mistyped option ends the start before anything happens.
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

enum class CommandLineRequest {
  run,      // every argument is known
  help,     // --help came before any fault
  invalid,  // an unknown option, a stray argument or a missing value
};

struct CommandLineVerdict {
  CommandLineRequest request = CommandLineRequest::run;
  std::string problem;  // for `invalid`: one Russian line naming the argument
};

// Judges the arguments after the program name, in order: the first --help or
// fault decides. Known: --console, --check-sudo, --update-restart,
// --log-file <path>, --help.
CommandLineVerdict check_command_line(const std::vector<std::string>& args);

// The short usage text (Russian, ends with a line break) for `program`.
std::string command_line_usage(const std::string& program);

}  // namespace qvt
