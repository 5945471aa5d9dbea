/*
 * Builds the packages and the repository of one fixed upgrade story and brings a dpkg root to the
 * point just before the upgrade. LiveUpgradeScenario::prepare builds and serves the files,
 * live_dpkg_root makes a root inside the scenario's folder, and enter_live_start_state installs
 * the old versions there and switches the process environment. The expected rows and names are
 * written by hand from the package specs in build_apt_scenarios, so a change to either must be
 * carried over to the other.
 */
#include "support/apt/apt_scenarios.h"
#include "support/files/test_paths.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/apt/apt_kit.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

// Bytes xz cannot shrink, so the package is downloaded as large as it is.
std::string incompressible(std::size_t size) {
  std::string data(size, '\0');
  // A fixed start value gives the same bytes in each run, so the package keeps its digest and the
  // kit cache can supply it. It must not be zero: the xorshift steps would then yield zeros
  // forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& c : data) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return data;
}

DebSpec deb(const std::string& package, const std::string& version, const std::string& arch,
            std::map<std::string, std::string> files) {
  DebSpec spec;
  spec.package = package;
  spec.version = version;
  spec.architecture = arch;
  spec.files = std::move(files);
  return spec;
}

// A Multi-Arch: same library for one architecture.
DebSpec library(const std::string& package, const std::string& version, const std::string& arch) {
  // Knows two architectures: anything but "i386" gets the amd64 folder.
  const std::string triplet = arch == "i386" ? "i386-linux-gnu" : "x86_64-linux-gnu";
  // The folder differs per architecture, so both copies can be installed side by side: version 2.0
  // for i386 puts "2.0\n" into usr/lib/i386-linux-gnu/.
  DebSpec spec = deb(package, version, arch, {{"usr/lib/" + triplet + "/" + package + ".so", version + "\n"}});
  spec.control.emplace_back("Multi-Arch", "same");
  return spec;
}

// The same file is named twice, relative as package content and absolute as a conffile, as
// build_deb needs it.
DebSpec conffile_package(const std::string& version, const std::string& content) {
  DebSpec spec = deb("qvt-conf", version, "amd64", {{"etc/qvt/qvt.conf", content}});
  spec.conffiles = {"/etc/qvt/qvt.conf"};
  return spec;
}

bool scenario_fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Runs with the root's own options. `argv` must not be empty; a failure is reported with its first
// two words, such as "apt-get update: ...".
bool run_step(const DpkgRoot& root, const std::vector<std::string>& argv, std::string* error) {
  auto r = run_subprocess(argv, root.run_options());
  if (r.ok()) return true;
  return scenario_fail(error, argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.all() + r.error);
}

std::vector<std::string> debs_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".deb") out.push_back(entry.path().string());
  // Directory order is undefined; sorting gives dpkg the same sequence each time.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// `files` must not be null, and its paths are set before anything is built, so they are filled in
// on failure too.
bool build_apt_scenarios(const fs::path& dir, AptScenarioFiles* files, std::string* error) {
  files->start_debs = dir / "start";
  files->repo = dir / "repo";
  files->broken_debs = dir / "broken";
  DebSpec app1 = deb("qvt-app", "1.0", "amd64", {{"usr/bin/qvt-app", "1\n"}});
  app1.depends = "qvt-libdep";
  DebSpec held1 = deb("qvt-held", "1.0", "amd64", {{"usr/share/qvt/held", "1\n"}});
  const std::vector<DebSpec> start = {
      deb("qvt-libdep", "1.0", "amd64", {{"usr/share/qvt/libdep", "1\n"}}),
      app1,
      library("libqvt-old", "1.0", "amd64"),
      library("libqvt-old", "1.0", "i386"),
      library("libqvt2", "1.0", "amd64"),
      library("libqvt2", "1.0", "i386"),
      deb("qvt-data", "1.0", "all", {{"usr/share/qvt/data", "1\n"}}),
      deb("qvt-big", "1.0", "amd64", {{"usr/share/qvt/big", "1\n"}}),
      conffile_package("1.0", "setting=1\n"),
      held1,
  };
  for (const auto& spec : start) {
    std::string why;
    if (build_deb(files->start_debs, spec, &why, dir / "build").empty()) return scenario_fail(error, why);
  }

  AptRepoSpec repo;
  repo.more_architectures = {"i386"};
  DebSpec app2 = deb("qvt-app", "2.0", "amd64", {{"usr/bin/qvt-app", "2\n"}});
  // Version 1.0 needs qvt-libdep, 2.0 needs qvt-newdep instead. The upgrade thus installs one
  // package and leaves the other without a user.
  app2.depends = "qvt-newdep";
  DebSpec newdep = deb("qvt-newdep", "1.0", "amd64", {{"usr/share/qvt/newdep", "1\n"}});
  // Installing qvt-newdep forces libqvt-old out, which gives the story its removal.
  newdep.control = {{"Conflicts", "libqvt-old"}, {"Replaces", "libqvt-old"}};
  DebSpec held2 = deb("qvt-held", "2.0", "amd64", {{"usr/share/qvt/held", "2\n"}});
  // No package of this name is in the repository, so apt has to keep qvt-held at 1.0.
  held2.depends = "qvt-missing";
  repo.packages = {
      app2,
      newdep,
      library("libqvt2", "2.0", "amd64"),
      library("libqvt2", "2.0", "i386"),
      deb("qvt-data", "2.0", "all", {{"usr/share/qvt/data", "2\n"}}),
      deb("qvt-big", "2.0", "amd64", {{"usr/share/qvt/big", incompressible(1400 * 1000)}}),
      conffile_package("2.0", "setting=2\n"),
      held2,
  };
  if (!make_apt_repository(files->repo, repo, error)) return false;

  DebSpec failing = deb("qvt-fail", "1.0", "all", {{"usr/share/qvt/fail", "1\n"}});
  // The package unpacks, then fails while it is configured.
  failing.postinst = "#!/bin/sh\nexit 1\n";
  DebSpec unmet = deb("qvt-unmet", "1.0", "all", {{"usr/share/qvt/unmet", "1\n"}});
  unmet.depends = "qvt-absent";
  for (const auto& spec : {failing, unmet}) {
    std::string why;
    if (build_deb(files->broken_debs, spec, &why, dir / "build").empty()) return scenario_fail(error, why);
  }
  std::error_code ec;
  fs::remove_all(dir / "build", ec);
  return true;
}

// The foreign architecture must be known before dpkg meets the i386 packages. All packages go into
// one dpkg call, so qvt-app finds its dependency in the same run.
bool install_upgrade_start_state(const DpkgRoot& root, const AptScenarioFiles& files, const std::string& repo_url,
                                 std::string* error) {
  if (!root.add_foreign_architectures(error)) return false;
  std::vector<std::string> install = {"dpkg", "-i"};
  for (const auto& file : debs_in(files.start_debs)) install.push_back(file);
  // Packages installed by dpkg count as manually chosen; the auto mark is what later lets apt
  // offer qvt-libdep for autoremoval.
  if (!run_step(root, install, error) || !run_step(root, {"apt-mark", "auto", "qvt-libdep"}, error)) return false;
  // Now the file differs from both packaged versions ("setting=1" and "setting=2"), so the upgrade
  // meets a real conffile conflict.
  std::ofstream(root.root() / "etc/qvt/qvt.conf", std::ios::trunc) << "setting=local\n";
  // The repository is built unsigned, hence trusted=yes.
  std::ofstream(root.sources_list(), std::ios::trunc) << "deb [trusted=yes] " << repo_url << " stable main\n";
  return run_step(root, {"apt-get", "update"}, error);
}

bool install_broken_state(const DpkgRoot& root, const AptScenarioFiles& files, std::string* error) {
  // dpkg answers 1 for both: the postinst fails, the dependency is missing.
  for (const char* name : {"qvt-fail_1.0_all.deb", "qvt-unmet_1.0_all.deb"}) {
    auto r = run_subprocess({"dpkg", "-i", (files.broken_debs / name).string()}, root.run_options());
    // Anything but 1 means that the broken state was not reached as planned; a success is an error
    // here too.
    if (r.exit_code != 1) return scenario_fail(error, std::string("dpkg -i ") + name + ": " + r.all() + r.error);
  }
  return true;
}

// confdef takes dpkg's default action where there is one and confold keeps the installed file
// otherwise, so no question stops the run and qvt.conf keeps its local edit.
std::vector<std::string> dist_upgrade_command() {
  return {"apt-get", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
          "dist-upgrade"};
}

std::vector<std::string> russian_run_env() { return {"LANG=ru_RU.UTF-8", "LC_ALL=ru_RU.UTF-8"}; }
std::vector<std::string> c_run_env() { return {"LANG=C", "LC_ALL=C"}; }

// libqvt2 is installed for two architectures but has one row, under its bare name.
std::vector<ExpectedRow> expected_upgrade_rows() {
  return {{"qvt-libdep", "AUTOREMOVE"}, {"libqvt-old", "REMOVE"}, {"qvt-newdep", "INSTALL"},
          {"libqvt2", "UPDATE"},        {"qvt-app", "UPDATE"},     {"qvt-big", "UPDATE"},
          {"qvt-conf", "UPDATE"},       {"qvt-data", "UPDATE"}};
}

// qvt-held stays at its version, the i386 names are second copies of libraries that have a row,
// and qvt-missing is only named in a dependency.
std::vector<std::string> upgrade_names_without_rows() {
  return {"qvt-held", "libqvt2:i386", "libqvt-old:i386", "qvt-missing"};
}

// Two ways to fail: a missing locale leaves its reason in `skip_reason`, a failed build leaves
// `error` set and `skip_reason` empty. Routes are taken after the build, when the repository is
// complete.
bool LiveUpgradeScenario::prepare() {
  const auto locale = russian_locale_env(&skip_reason);
  if (locale.empty()) {
    skip_reason = "localedef: " + skip_reason;
    return false;
  }
  skip_reason.clear();
  locpath = locale.front().substr(std::string("LOCPATH=").size());
  if (!build_apt_scenarios(tmp.path(), &files, &error)) return false;
  serve_folder(server, "/repo", files.repo);
  url = server.url("/repo");
  return true;
}

SandboxOptions LiveUpgradeScenario::sandbox_options(std::chrono::minutes timeout) const {
  SandboxOptions options;
  // The locale lies in a temporary folder of its own, outside tmp, so it is shared separately.
  options.share = {tmp.path().string(), locpath};
  options.timeout = timeout;
  return options;
}

DpkgRoot live_dpkg_root(const LiveUpgradeScenario& scenario, const std::string& name) {
  return DpkgRoot(scenario.tmp / name, {"amd64", "i386"}, scenario.locpath);
}

// The environment changes only after the installation succeeded. From then on child processes
// inherit the root's wrapped PATH and the Russian locale.
bool enter_live_start_state(const DpkgRoot& root, const LiveUpgradeScenario& scenario, std::string* error) {
  if (!install_upgrade_start_state(root, scenario.files, scenario.url, error)) return false;
  ::setenv("PATH", root.wrapped_path().c_str(), 1);
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
  return true;
}

// A recording that cannot be opened yields an empty string, not an error.
std::string read_apt_recording(const std::string& name) {
  std::ifstream in(qvt::test::test_data_dir() / "apt_output" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qvt::test
