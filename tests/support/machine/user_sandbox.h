// The handler system tests' run as the test user: root in a fresh sandbox
// with TEST_USER made, the way a handler runs under sudo from a console.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>

#include <chrono>
#include <functional>

#include "support/machine/sandbox.h"

namespace qvt::test {

// Runs `body` in the sandbox with SUDO_USER naming the test user, root's HOME
// and no display; `body` gets the user's account entry and records its
// checks. The test fails with the child's output when a check failed, and
// is skipped with the reason when there is no sandbox.
inline void run_as_test_user(const std::function<void(ChildChecks&, const passwd&)>& body,
                             std::chrono::seconds limit = std::chrono::seconds(600)) {
  QVT_REQUIRE_SANDBOX();
  SandboxOptions options;
  options.create_test_user = true;
  options.timeout = limit;
  auto r = run_in_sandbox(
      [&] {
        ChildChecks c;
        ::setenv("SUDO_USER", TEST_USER, 1);
        ::setenv("HOME", "/root", 1);
        ::unsetenv("DISPLAY");
        const passwd* pw = ::getpwnam(TEST_USER);
        if (!c.expect(pw != nullptr, "test user")) return c.exit_code();
        const passwd copy = *pw;
        body(c, copy);
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

}  // namespace qvt::test
