// Children that run for the real user: a command text through
// `su -l <user> -c <text>` (a login shell, so the user's own environment), or
// an argv vector started directly with the user's uid, gid and groups.
// Both run through ChildProcess: a time-out or cancel ends everything the
// child started, also what `su -c` put in a session of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/process/child_process.h"
#include "core/platform/real_user.h"

namespace qvt {

// The account's uid, primary gid and supplementary groups; nothing when the
// group list cannot be read.
std::optional<ChildCredentials> credentials_of(const AccountInfo& account);
// credentials_of the real user (get_real_user_account); nothing without one.
std::optional<ChildCredentials> real_user_credentials();

// su_command(user, text) with its output captured.
ChildRun run_user_command(const std::string& user, const std::string& text, const ChildLimits& limits);
// su_command(user, text) with standard error merged into standard output,
// handed over line by line as it comes.
ChildRun run_user_command_streamed(const std::string& user, const std::string& text, const ChildLimits& limits,
                                   const std::function<void(const std::string& line)>& on_line);

}  // namespace qvt
