// Privilege elevation: a process that is not root is only a launcher that
// relaunches the same executable as root through sudo (asking for the password
// in its own small window when needed) or pkexec, and then ends.
#pragma once

#include <string>
#include <vector>

namespace qvt {

// The elevation step of start-up. Does nothing as root; otherwise never
// returns: the process is replaced or ends.
void elevate_if_needed();

// The environment of the GUI path: this process's environment with PATH set to
// "/usr/bin:/bin:/usr/local/bin" when unset or blank and DISPLAY to ":0" when
// unset or empty.
std::vector<std::string> gui_environment(std::vector<std::string> env);

}  // namespace qvt
