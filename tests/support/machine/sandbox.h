// A throwaway copy of this machine for system tests.
//
// run_in_sandbox() runs a command or a function as root in its own mount and
// PID namespaces (what `unshare -m -p -f --mount-proc` makes), after making
// every mount private and putting copy-on-write overlays over /etc, /var,
// /usr, /opt, /home, /root and /boot, private tmpfs on /tmp and /run/lock and
// a private /dev (fresh device nodes, its own pts and shm). Everything written there is
// dropped when the run ends, so the host's files, users and packages never
// change. Host paths a test needs inside (its temp folder, fake tools) are
// listed in SandboxOptions::share and bound in at the same place.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/process/subprocess.h"

namespace qvt::test {

inline constexpr const char* TEST_USER = "qvttest";

struct SandboxOptions : SubprocessOptions {
  // Host files or folders seen at the same path inside, writable, shared.
  std::vector<std::string> share;
  // Creates the test user (TEST_USER, with a home) before the run.
  bool create_test_user = false;
};

// Empty when the sandbox can be made here; otherwise why not. Probed once.
std::string sandbox_unavailable_reason();
inline bool sandbox_available() { return sandbox_unavailable_reason().empty(); }

// Skips the current test with the reason when there is no sandbox.
#define QVT_REQUIRE_SANDBOX()                                                     \
  do {                                                                            \
    const std::string qvt_sandbox_reason = ::qvt::test::sandbox_unavailable_reason(); \
    if (!qvt_sandbox_reason.empty()) GTEST_SKIP() << "sandbox: " << qvt_sandbox_reason; \
  } while (0)

// Runs argv (exec, no shell) inside a fresh sandbox.
SubprocessResult run_in_sandbox(const std::vector<std::string>& argv, const SandboxOptions& options = {});
// Runs `fn` inside a fresh sandbox (in a forked child that is PID 1 of the
// new namespace); its return value is the exit code. gtest assertions do not
// work in there: use ChildChecks and print what failed.
SubprocessResult run_in_sandbox(const std::function<int()>& fn, const SandboxOptions& options = {});

// True inside a sandbox made by run_in_sandbox.
bool in_sandbox();

// Creates TEST_USER (useradd -m) inside the sandbox; refuses outside it.
// Returns the uid, or -1 with `error` set.
int sandbox_create_test_user(std::string* error = nullptr);

// Collects failed checks inside a sandboxed function; each prints
// "FAIL: <what>" to stderr. exit_code() is the number of failures (max 100).
class ChildChecks {
 public:
  bool expect(bool ok, const std::string& what);
  int exit_code() const { return failures_ > 100 ? 100 : failures_; }

 private:
  int failures_ = 0;
};

}  // namespace qvt::test
