// Fixtures of the Wine package handler tests: tiny .deb files made by the apt
// test kit into one local repository (built once per test program), and the
// sandbox set-up that makes that repository the only entry of apt's lists.
//
//   qvt-fake-wine 1.0 and 2.0   /opt/wine-qvttest/bin/wine, depends on qvt-fake-wine-dep
//   qvt-fake-wine-dep 1.0       /opt/qvt-wine-dep/lib.txt
//   qvt-fake-wine-other 1.0     a second Wine build, /opt/wine-qvtother/bin/wine
//   qvt-fake-wine-badpost 1.0   /opt/wine-qvtbad/bin/wine; postinst fails while POSTINST_FAILS exists
//   qvt-fake-wine-badrm 1.0     /opt/wine-qvtrm/bin/wine; prerm always fails
//   qvt-fake-trig-watch 1.0     interest in the trigger qvt-wine-trigger
//   qvt-fake-trig-fire 1.0      activates qvt-wine-trigger
#pragma once

#include <filesystem>
#include <string>

#include "support/machine/sandbox.h"

namespace qvt::test {

inline constexpr const char* POSTINST_FAILS = "/var/tmp/qvt-postinst-fails";

struct WinePackageRepo {
  std::filesystem::path root;  // pool/ and dists/; empty when it could not be built
  std::string error;
  // <root>/pool/main/<package>_<version>_all.deb
  std::filesystem::path deb(const std::string& package, const std::string& version = "1.0") const;
};

// Built on first use (the test program keeps it until it ends).
const WinePackageRepo& wine_package_repo();

// Sandbox options for these tests: the repository shared in, the test user
// made, a generous limit.
SandboxOptions wine_sandbox_options();

// Inside the sandbox: every list of apt removed (the host's debian.sources
// too), `folder` entered as the one trusted file: repository, and
// `apt-get update` run. False with `error` when apt refused.
bool use_only_repository(const std::filesystem::path& folder, std::string* error = nullptr);
// The same for a copy of the repository at the offline repository's place.
bool use_only_offline_repository(const std::filesystem::path& repo, std::string* error = nullptr);

// Status and version of a package as dpkg-query reports them ("" when unknown).
std::string dpkg_status(const std::string& package);

}  // namespace qvt::test
