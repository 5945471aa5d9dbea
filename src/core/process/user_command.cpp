/*
 * Turns a command text or an account into what ChildProcess needs to act for that user. Both run
 * functions share su_start and differ in what happens to the output: one captures it, the other
 * merges the two streams and passes on lines. The credentials path looks up the account's groups
 * and gives nothing when that fails.
 */
#include "core/process/user_command.h"

#include <grp.h>

#include "core/text/shell_quote.h"

namespace qvt {

std::optional<ChildCredentials> credentials_of(const AccountInfo& account) {
  ChildCredentials c;
  c.uid = account.uid;
  c.gid = account.gid;
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    c.groups.assign(static_cast<std::size_t>(count), 0);
    int found = count;
    if (::getgrouplist(account.name.c_str(), account.gid, c.groups.data(), &found) >= 0) {
      c.groups.resize(static_cast<std::size_t>(found));
      return c;
    }
    // A list that did not fit reports the needed size in found: an account with 40 groups fails at
    // 32 and fits on the second try. A failure that asks for no more room would not be cured by
    // growing.
    if (found <= count) return std::nullopt;
    count = found;
  }
  return std::nullopt;
}

std::optional<ChildCredentials> real_user_credentials() {
  auto account = get_real_user_account();
  if (!account) return std::nullopt;
  return credentials_of(*account);
}

namespace {

ChildStart su_start(const std::string& user, const std::string& text) {
  ChildStart start;
  start.argv = su_command(user, text);
  start.group = ChildGroup::new_session;
  return start;
}

}  // namespace

ChildRun run_user_command(const std::string& user, const std::string& text, const ChildLimits& limits) {
  return ChildProcess::run(su_start(user, text), limits);
}

ChildRun run_user_command_streamed(const std::string& user, const std::string& text, const ChildLimits& limits,
                                   const std::function<void(const std::string& line)>& on_line) {
  ChildStart start = su_start(user, text);
  start.out = ChildOutput::streamed;
  start.err = ChildOutput::to_stdout;
  return ChildProcess::run_streamed(start, limits, on_line);
}

}  // namespace qvt
