// Inside the system sandbox: the machine's apt made to see one local
// repository of the apt test kit and nothing else, so real `apt install`
// works offline against packages the test built.
#pragma once

#include <filesystem>
#include <string>

#include "support/apt/apt_kit.h"

namespace qvt::test {

// Removes every list file of /etc/apt/sources.list.d, writes /etc/apt/sources.list
// with one trusted `file:` entry for `root` (made by make_apt_repository with
// `spec`) and runs `apt-get update`. Refuses outside the sandbox. False with
// `error` when a step failed.
bool use_only_apt_repository(const std::filesystem::path& root, const AptRepoSpec& spec, std::string* error = nullptr);

}  // namespace qvt::test
