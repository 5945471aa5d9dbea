// Real apt runs the system update tests record and replay: the packages, the
// repository and the installed start state of each, built with the apt test
// kit. tests/tools/record_apt_output.cpp records them into tests/data/apt_output
// (scripts/record_apt_output.sh); the tests feed those recordings to the
// parser and run the same scenario live.
//
// The upgrade: a dpkg root for amd64 and i386 with version 1 installed, and a
// repository of the newer versions:
// - qvt-app 1 -> 2: its new version needs the NEW package qvt-newdep and no
//   longer needs qvt-libdep (auto-installed: no longer needed);
// - qvt-newdep conflicts with (and replaces) libqvt-old, a Multi-Arch: same
//   library installed for amd64 and i386: removed by the upgrade;
// - libqvt2, Multi-Arch: same, upgraded for amd64 and i386;
// - qvt-data, Architecture: all; qvt-big, a download over 1000 kB;
// - qvt-conf, whose conffile /etc/qvt/qvt.conf was edited after installation;
// - qvt-held, whose new version needs a package nobody offers: kept back.
// The broken state: qvt-fail, whose postinst fails (half-configured), and
// qvt-unmet, installed without its dependency.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/apt/dpkg_root.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"

namespace qvt::test {

struct AptScenarioFiles {
  std::filesystem::path start_debs;  // the installed versions' .deb files
  std::filesystem::path repo;        // the newer versions as a repository (stable/main, amd64 and i386)
  std::filesystem::path broken_debs; // qvt-fail and qvt-unmet
};

// Builds every .deb and the repository below `dir`. Host side.
bool build_apt_scenarios(const std::filesystem::path& dir, AptScenarioFiles* files, std::string* error);

// Inside the sandbox: registers i386, installs the start state into `root`
// (qvt-libdep marked automatic, the conffile edited), names `repo_url` in its
// sources.list and updates the lists.
bool install_upgrade_start_state(const DpkgRoot& root, const AptScenarioFiles& files, const std::string& repo_url,
                                 std::string* error);
// Inside the sandbox: installs the broken state into `root`.
bool install_broken_state(const DpkgRoot& root, const AptScenarioFiles& files, std::string* error);

// The recorded upgrade: apt-get -y with dpkg's conffile answers, dist-upgrade.
std::vector<std::string> dist_upgrade_command();

// The environment entries of a Russian run (LANG and LC_ALL; LOCPATH comes
// through the wrappers) and of a C-locale run.
std::vector<std::string> russian_run_env();
std::vector<std::string> c_run_env();

// The packages the upgrade changes, as the package table should hold them.
struct ExpectedRow {
  std::string name;
  std::string status;
};
std::vector<ExpectedRow> expected_upgrade_rows();
// Names on the upgrade's lists that must give no row (kept back, the foreign
// architecture's copies).
std::vector<std::string> upgrade_names_without_rows();

// The upgrade run live in the sandbox: its packages built into a temporary
// folder, the repository served over HTTP on 127.0.0.1, the Russian locale
// shared in. Host side; prepare() first.
struct LiveUpgradeScenario {
  TempDir tmp;
  AptScenarioFiles files;
  HttpTestServer server;
  std::string url;      // the repository's URL
  std::string locpath;  // the Russian locale's LOCPATH
  std::string skip_reason;  // set when the locale cannot be built: the test skips
  std::string error;        // set when the packages or the repository failed

  // False with skip_reason or error.
  bool prepare();
  // The sandbox sharing the folder and the locale, with this time limit.
  SandboxOptions sandbox_options(std::chrono::minutes timeout) const;
};

// Inside the sandbox: the upgrade's start state installed into `root` (made
// with the scenario's architectures and locale: see live_dpkg_root), and this
// process set to run apt and dpkg through the root's wrappers, in Russian.
DpkgRoot live_dpkg_root(const LiveUpgradeScenario& scenario, const std::string& name = "root");
bool enter_live_start_state(const DpkgRoot& root, const LiveUpgradeScenario& scenario, std::string* error);

// Reads a recorded file of tests/data/apt_output; empty when missing.
std::string read_apt_recording(const std::string& name);

// What a recording holds in place of the test's temporary folder and server.
inline constexpr const char* RECORDED_DIR = "/var/tmp/qvt-apt";
inline constexpr const char* RECORDED_URL = "http://127.0.0.1:8080/repo";

}  // namespace qvt::test
