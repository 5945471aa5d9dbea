// The sandbox's apt pointed at one local repository of the kit: apt installs
// from it and sees nothing else, and a package's prerm runs on removal.
#include "support/machine/sandbox_apt.h"

#include <gtest/gtest.h>

#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

TEST(SandboxApt, OnlyTheLocalRepositoryServesAptAndPrermRuns) {
  std::string error;
  TempDir tmp;
  AptRepoSpec spec;
  DebSpec dep, top;
  dep.package = "qvt-kit-dep";
  dep.files = {{"usr/share/qvt-kit/dep", "dep"}};
  top.package = "qvt-kit-top";
  top.depends = "qvt-kit-dep";
  top.files = {{"usr/share/qvt-kit/top", "top"}};
  // The script exits with 1, so dpkg has to give up the removal, and the word it prints shows that
  // this script caused the failure.
  top.prerm = "#!/bin/sh\necho refusing >&2\nexit 1\n";
  spec.packages = {dep, top};
  ASSERT_TRUE(make_apt_repository(tmp / "repo", spec, &error)) << error;
  // This first call runs in the test process itself and has to return false; the same call has to
  // succeed inside the sandbox below.
  EXPECT_FALSE(use_only_apt_repository(tmp / "repo", spec, &error)) << "must refuse outside the sandbox";

  QVT_REQUIRE_SANDBOX();
  SandboxOptions options;
  // The repository lies in this folder, so it is shared for the child to find it under the same
  // path.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  auto r = run_in_sandbox(
      [&]() -> int {
        ChildChecks c;
        std::string why;
        // The checks after this one need the new apt setup, so a failed setup returns at once with
        // its reason recorded.
        if (!c.expect(use_only_apt_repository(tmp / "repo", spec, &why), "set up: " + why)) return c.exit_code();
        auto policy = run_subprocess({"apt-cache", "policy"});
        c.expect(policy.out.find("file:" + (tmp / "repo").string()) != std::string::npos, "repository listed");
        // An https source contains "http" as well, so one search covers both.
        c.expect(policy.out.find("http") == std::string::npos, "no other source: " + policy.out);
        auto install = run_subprocess({"apt-get", "install", "-y", "qvt-kit-top"});
        c.expect(install.ok(), "install with its dependency: " + install.all());
        c.expect(fs::exists("/usr/share/qvt-kit/dep") && fs::exists("/usr/share/qvt-kit/top"), "files in place");
        // Nothing depends on qvt-kit-top, so a dependency cannot be what stops the removal.
        auto remove = run_subprocess({"dpkg", "--remove", "qvt-kit-top"});
        c.expect(!remove.ok() && remove.all().find("refusing") != std::string::npos, "prerm fails: " + remove.all());
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

}  // namespace
}  // namespace qvt::test
