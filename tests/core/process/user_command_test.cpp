#include "core/process/user_command.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"
#include "core/text/shell_quote.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildChecks;
using test::TEST_USER;

ChildLimits limit_of(std::chrono::milliseconds timeout) {
  ChildLimits limits;
  limits.timeout = timeout;
  return limits;
}

// The hostile values of the quoting table come back byte-exact from the
// user's login shell, captured and streamed alike.
TEST(UserCommand, HostileValuesSurviveSuLogin) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions options;
  options.create_test_user = true;
  auto r = test::run_in_sandbox(
      [] {
        ChildChecks c;
        const std::string values[] = {"plain", "",     "it's", "$(touch /tmp/qvt-pwned)", "`id`", "a b\tc",
                                      "x;rm -rf /", "\"dq\"", "back\\slash", "new\nline", "'", "''",
                                      "-n",         "*",    "~",    "$HOME"};
        for (const auto& v : values) {
          auto run = run_user_command(TEST_USER, "printf %s " + shell_quote(v), limit_of(60s));
          c.expect(run.exited() && run.exit_code == 0, "su ran for [" + v + "]: " + run.error + run.err);
          c.expect(run.out == v, "echoed [" + v + "] as [" + run.out + "]");
        }
        std::vector<std::string> lines;
        auto run = run_user_command_streamed(TEST_USER, "printf '%s\\n' " + shell_join({"a b", "c'd", "$x"}) + " >&2; id -un",
                                             limit_of(60s), [&](const std::string& line) { lines.push_back(line); });
        c.expect(run.exited() && run.exit_code == 0, "streamed su ran");
        c.expect(lines == std::vector<std::string>{"a b", "c'd", "$x", TEST_USER}, "stderr merged, line by line, as the user");
        c.expect(!fs::exists("/tmp/qvt-pwned"), "no value ran as a command");
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

// `su -c` puts the command in a session of its own: a time-out still ends
// the command and what it started in the background, and nothing of the
// user is left running.
TEST(UserCommand, TimeOutEndsWhatSuStarted) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions options;
  options.create_test_user = true;
  auto r = test::run_in_sandbox(
      [] {
        ChildChecks c;
        const passwd* pw = ::getpwnam(TEST_USER);
        if (!c.expect(pw != nullptr, "test user exists")) return c.exit_code();
        const uid_t uid = pw->pw_uid;
        // The limit is reached on the test's own clock, once both sleeps run.
        const fs::path marker = fs::path(pw->pw_dir) / "started";
        ChildLimits limits;
        limits.timeout = 1s;
        limits.now = test::clock_running_out_once_written(marker);
        auto run = run_user_command(TEST_USER, "sleep 1000 & echo $! > " + shell_quote(marker.string()) + "; sleep 1000",
                                    limits);
        c.expect(run.end == ChildRun::End::timed_out, "timed out");
        c.expect(test::wait_until([&] { return test::live_processes_of(uid).empty(); }),
                 "no process of the user left");
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

// An argv child started with the account's uid, gid and every group.
TEST(UserCommand, ArgvChildRunsWithTheUsersIds) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions options;
  options.create_test_user = true;
  auto r = test::run_in_sandbox(
      [] {
        ChildChecks c;
        c.expect(test::run_subprocess({"groupadd", "qvtextra"}).exit_code == 0, "groupadd");
        c.expect(test::run_subprocess({"usermod", "-aG", "qvtextra", TEST_USER}).exit_code == 0, "usermod");
        auto account = lookup_account(TEST_USER);
        if (!c.expect(account.has_value(), "account")) return c.exit_code();
        auto creds = credentials_of(*account);
        if (!c.expect(creds.has_value(), "group list")) return c.exit_code();
        ChildStart start;
        start.argv = {"/bin/sh", "-c", "id -u; id -g; id -Gn"};
        start.credentials = creds;
        ChildLimits limits = limit_of(60s);
        auto run = ChildProcess::run(start, limits);
        std::ostringstream want;
        want << account->uid << "\n" << account->gid << "\n" << TEST_USER << " qvtextra\n";
        c.expect(run.out == want.str(), "ids: " + run.out + run.err);

        // Without a real user there is nothing to drop to; with one, it is that user.
        ::unsetenv("SUDO_USER");
        c.expect(!real_user_credentials(), "no real user");
        ::setenv("SUDO_USER", TEST_USER, 1);
        auto real = real_user_credentials();
        c.expect(real && real->uid == account->uid && real->groups.size() == 2, "real user's credentials");
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

}  // namespace
}  // namespace qvt
