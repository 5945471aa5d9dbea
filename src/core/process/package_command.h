// Recognising package-manager commands before they run.
#pragma once

#include <string>
#include <vector>

namespace qvt {

// apt-get, apt or dpkg as the first word (after a leading sudo); apt-cache,
// dpkg-query and dpkg-deb are not.
bool _is_package_manager_command(const std::vector<std::string>& command);
// The same for a command written as one text.
bool _is_package_manager_command(const std::string& command);
// `dpkg -i` / `dpkg --install`, optionally after sudo; only a list counts.
bool _is_dpkg_install_command(const std::vector<std::string>& command);

}  // namespace qvt
