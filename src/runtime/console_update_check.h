// The console start's update check: asks each update source in priority
// order, may ask for an SMB login on the terminal, offers the first newer
// build it finds and, when the operator agrees, updates and replaces the
// process with the new executable. Every failure is a warning; start-up then
// goes on.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>

#include "updater/self_updater.h"

namespace qvt {

struct ConsoleUpdateCheckOptions {
  // Every updater of the check is built with a copy of these.
  SelfUpdaterOptions updater;
  // APP_VERSION and APP_BUILD_TIME when unset.
  std::optional<std::string> version;
  std::optional<std::string> build_time;
  // Where the answers come from and where the question is written (the
  // terminal only, not the log).
  std::istream* answers = nullptr;  // std::cin
  std::FILE* prompt = nullptr;      // stdout
};

// Returns unless a confirmed update replaced the process.
void check_updates_console(const ConsoleUpdateCheckOptions& options = {});

}  // namespace qvt
