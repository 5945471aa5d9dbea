// SMB client tools installer: the early answers on the host, the real
// `dpkg -i` of a kit built with dpkg-deb inside the system sandbox, and a kit
// made by the maintainer script from a local repository of stub packages.
#include "support/files/test_paths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/base/slots.h"
#include "support/apt/apt_kit.h"
#include "support/apt/dpkg_root.h"
#include "support/machine/sandbox_apt.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "utils/credentials/smb_deps_installer.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw: a folder that cannot be opened gives an empty iteration
// and counts as having no work folders. The callers create the base folder beforehand.
bool no_work_folders(const fs::path& base) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename().string().rfind("qvt-deps-", 0) == 0) return false;
  return true;
}

using test::build_deb;

// tar does not create the folder of its output file, so that is done first. Archiving "." stores
// the members as "./name", whereas the kit script's archive lists bare names.
bool make_tar_gz(const fs::path& archive, const fs::path& dir) {
  fs::create_directories(archive.parent_path());
  return test::run_subprocess({"tar", "-czf", archive.string(), "-C", dir.string(), "."}).ok();
}

TEST(SmbDepsInstaller, NamesFromDebFilesAndDpkgList) {
  // The package name ends at the first underscore, and the "%3a" in the version is the escaped
  // colon of the epoch. A name without an underscore is returned whole, suffix included.
  EXPECT_EQ(deb_package_name("cifs-utils_2%3a6.11-3.1_amd64.deb"), "cifs-utils");
  EXPECT_EQ(deb_package_name("plain.deb"), "plain.deb");
  const std::string list =
      "Desired=Unknown/Install/Remove/Purge/Hold\n"
      "||/ Name           Version      Architecture Description\n"
      "+++-==============-============-============-=================\n"
      "ii  libc6:amd64    2.36-9       amd64        GNU C Library\n"
      "rc  old-package    1.0          all          removed\n"
      "ii  samba-common   2:4.17       all          common files\n";
  // Only the "ii" rows count as installed: the header rows are skipped, "rc" marks a removed
  // package whose configuration remains, and the ":amd64" suffix is cut from the name.
  EXPECT_EQ(installed_packages_from_dpkg_list(list), (std::vector<std::string>{"libc6", "samba-common"}));
}

TEST(SmbDepsInstaller, EarlyAnswersTouchNoKitAndLeaveNoFolder) {
  test::TempDir tmp;
  tmp.write("tools/mount.cifs", "#!/bin/sh\n", 0755);
  tmp.write("tools/smbclient", "#!/bin/sh\n", 0755);
  // This folder holds one of the two tools, which must not be enough to skip the installation.
  tmp.write("half/smbclient", "#!/bin/sh\n", 0755);
  fs::create_directories(tmp / "work");
  fs::create_directories(tmp / "kitsrc/sub");
  tmp.write("kitsrc/readme.txt", "no packages at the top level");
  tmp.write("kitsrc/sub/hidden_1.0_all.deb", "a package in a subfolder is ignored");
  ASSERT_TRUE(make_tar_gz(tmp / "res/PacketDeps/deps_astra_1-8.tar.gz", tmp / "kitsrc"));

  // Counts how often the installer asks for the resource folder, which shows whether it got as far
  // as looking for a kit.
  int resource_calls = 0;
  auto env_for = [&](const std::string& path, std::optional<std::string> build) {
    SmbDepsEnvironment env;
    env.is_linux = [] { return true; };
    // The build is copied into the callback because the parameter is gone by the time
    // ensure_smb_deps runs it; tmp and the counter are referenced and outlive the call.
    env.astra_build = [build] { return build; };
    env.resource_dir = [&] {
      ++resource_calls;
      return tmp / "res";
    };
    env.search_path = path;
    env.temp_base = tmp / "work";
    env.dpkg_program = (tmp / "no-dpkg-here").string();  // never reached in these cases
    return env;
  };
  // The rows follow the order of the installer's decisions: tools, build, archive, packages. The
  // first two must be settled without asking for the resource folder, hence a count of 0, and the
  // last two ask once. The last row has an empty search path, so no tool is found and the archive
  // is opened.
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> build;
    bool result;
    int resource_calls;
    std::string log;
  } cases[] = {
      {"both tools present", (tmp / "tools").string(), "1-8", true, 0,
       "mount.cifs и smbclient найдены — установка не требуется"},
      {"unsupported build", (tmp / "half").string(), std::nullopt, false, 0,
       "сборка Astra не определена или не поддерживается конфигуратором (astra_build_catalog)"},
      {"no kit for the build", (tmp / "half").string(), "1-7", false, 1,
       "архив не найден: " + (tmp / "res/PacketDeps/deps_astra_1-7.tar.gz").string()},
      {"no packages at the top level", "", "1-8", false, 1, "нет .deb в архиве"},
  };
  for (const auto& c : cases) {
    resource_calls = 0;
    // The installer's debug lines go to stdout, where the reason for an early answer can be read.
    testing::internal::CaptureStdout();
    const bool result = ensure_smb_deps(env_for(c.path, c.build));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(resource_calls, c.resource_calls) << c.what;
    EXPECT_NE(out.find("[DEBUG deps_installer] " + c.log), std::string::npos) << c.what << "\n" << out;
    EXPECT_TRUE(no_work_folders(tmp / "work")) << c.what;
  }
  SmbDepsEnvironment other;
  // No other callback is set, so the answer has to come from the platform check alone; off Linux
  // it is true.
  other.is_linux = [] { return false; };
  EXPECT_TRUE(ensure_smb_deps(other));
}

TEST(SmbDepsInstaller, InstallsMissingPackagesWithRealDpkgInSandbox) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  const fs::path good = tmp / "good", bad = tmp / "bad", scratch = tmp / "scratch";
  fs::create_directories(good);
  fs::create_directories(bad);
  // The script of this package appends a line to a file at each run, which makes repeated
  // installations countable.
  ASSERT_TRUE(build_deb(good, scratch, "qvt-deps-a", {{"usr/share/qvt-deps-a/a.txt", "a"}},
                        "#!/bin/sh\necho installed >> /var/tmp/qvt-deps-a.count\n"));
  // The second package carries both tools, in a folder that the search path below names and that
  // nothing else here fills.
  ASSERT_TRUE(build_deb(good, scratch, "qvt-deps-b",
                        {{"opt/qvt-smbtools/smbclient", "#!/bin/sh\nexit 0\n"},
                         {"opt/qvt-smbtools/mount.cifs", "#!/bin/sh\nexit 0\n"}}));
  ASSERT_TRUE(make_tar_gz(tmp / "res-good/PacketDeps/deps_astra_1-8.tar.gz", good));
  // The name passes for a package but the content is not one, so dpkg itself has to fail on it.
  tmp.write("bad/qvt-deps-c_1.0_all.deb", "not a debian package");
  ASSERT_TRUE(make_tar_gz(tmp / "res-bad/PacketDeps/deps_astra_1-8.tar.gz", bad));
  fs::create_directories(tmp / "work");

  test::SandboxOptions options;
  // The kits and the working folder lie under this path, so it has to be visible inside the
  // sandbox as well.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  auto r = test::run_in_sandbox(
      [&]() -> int {
        // The checks run in a child, where a gtest failure would not reach the parent, so they are
        // collected and handed over through the exit code.
        test::ChildChecks checks;
        auto env_for = [&](const char* res) {
          SmbDepsEnvironment env;
          env.is_linux = [] { return true; };
          env.astra_build = [] { return std::optional<std::string>("1-8"); };
          env.resource_dir = [&tmp, res] { return tmp / res; };
          env.search_path = "/opt/qvt-smbtools";
          env.temp_base = tmp / "work";
          return env;
        };
        checks.expect(test::run_subprocess({"dpkg", "-i", (good / "qvt-deps-a_1.0_all.deb").string()}).ok(),
                      "a installed beforehand");
        // The failing kit goes first, while the tools are still absent; after a successful install
        // the installer would return true without opening a kit.
        checks.expect(!ensure_smb_deps(env_for("res-bad")), "a failing dpkg -i gives false");
        checks.expect(no_work_folders(tmp / "work"), "working folder removed after the failure");
        checks.expect(ensure_smb_deps(env_for("res-good")), "install gives true");
        checks.expect(no_work_folders(tmp / "work"), "working folder removed after the install");
        auto status = test::run_subprocess({"dpkg-query", "-W", "-f=${Status}", "qvt-deps-b"});
        checks.expect(status.out == "install ok installed", "b installed: " + status.out);
        std::ifstream count("/var/tmp/qvt-deps-a.count");
        std::string line;
        int lines = 0;
        while (std::getline(count, line)) ++lines;
        // The one line comes from the direct dpkg call above. A second would mean that the
        // installer had reinstalled a package already present.
        checks.expect(lines == 1, "a not installed again: " + std::to_string(lines));
        auto [mount_ok, smbclient_ok] = _check_tools(env_for("res-good"));
        checks.expect(mount_ok && smbclient_ok, "tools found afterwards");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

const std::string KIT_SCRIPT = std::string(qvt::test::test_source_dir().string()) + "/scripts/make_smb_deps_kit.sh";

TEST(SmbDepsInstaller, KitScriptRefusesBadArgumentsBeforeApt) {
  // Code 2 stands for a malformed command line, an unknown option or an option without its value;
  // code 1 stands for a value that is refused.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--bogus"}, 2},
      {{"--build"}, 2},
      {{"--build", "1-8; touch /tmp/x"}, 1},
      {{"--build", "../1-8"}, 1},
      {{"--build", "1-8", "--status", "/nonexistent/status"}, 1},
  };
  for (const auto& [args, code] : cases) {
    std::vector<std::string> argv = {KIT_SCRIPT};
    // Each argument goes to the script as one element, so the semicolon and the spaces arrive as
    // part of the build name.
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_subprocess(argv);
    EXPECT_EQ(r.exit_code, code) << args.back() << r.all();
    EXPECT_FALSE(r.err.empty()) << args.back();
  }
}

// The script on a "fresh workstation" (a dpkg root of its own) against stub
// packages, then ensure_smb_deps installing from the kit it wrote.
TEST(SmbDepsInstaller, KitFromTheMaintainerScriptInstallsBothTools) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  // A stub without a tool still gets a file, a README under its own name, so that stubs do not
  // share a path.
  auto stub = [](const std::string& name, const std::string& depends, const std::string& tool) {
    test::DebSpec spec{.package = name, .depends = depends};
    spec.files = {{tool.empty() ? "usr/share/" + name + "/README" : "opt/qvt-smbtools/" + tool, "#!/bin/sh\nexit 0\n"}};
    return spec;
  };
  test::AptRepoSpec repo;
  // Each tool package depends on one helper, so a complete kit holds four packages. The fifth is
  // unrelated and must stay out of it.
  repo.packages = {stub("cifs-utils", "qvt-cifs-helper", "mount.cifs"), stub("qvt-cifs-helper", "", ""),
                   stub("smbclient", "samba-common-bin", "smbclient"), stub("samba-common-bin", "", ""),
                   stub("qvt-unrelated", "", "")};
  std::string made_error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo", repo, &made_error)) << made_error;
  const test::DpkgRoot target(tmp / "target");
  fs::create_directories(tmp / "work");

  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(10);
  auto r = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks c;
        std::string error;
        c.expect(test::use_only_apt_repository(tmp / "repo", repo, &error), "repository: " + error);
        // The status file is that of the separate dpkg root, so dependencies are worked out for
        // that workstation and not for the sandbox, where some of them might already be installed.
        auto made = test::run_subprocess({KIT_SCRIPT, "--build", "1-8", "--output-dir",
                                          (tmp / "res/PacketDeps").string(), "--status",
                                          (target.admindir() / "status").string(), "--no-update"},
                                         {.timeout = std::chrono::minutes(5)});
        c.expect(made.ok(), "script: " + made.all() + made.error);
        const fs::path kit = tmp / "res/PacketDeps/deps_astra_1-8.tar.gz";
        // apt's download order is its own; the set is what counts.
        auto listed = test::run_subprocess({"tar", "-tzf", kit.string()});
        std::vector<std::string> members;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) members.push_back(line);
        std::sort(members.begin(), members.end());
        // The list is in sorted order to match the sorted members; it contains both helpers and
        // leaves out qvt-unrelated.
        const std::vector<std::string> expected = {"cifs-utils_1.0_all.deb", "qvt-cifs-helper_1.0_all.deb",
                                                   "samba-common-bin_1.0_all.deb", "smbclient_1.0_all.deb"};
        c.expect(members == expected, "kit members: " + listed.out);
        c.expect(!fs::exists(kit.string() + ".tmp"), "no temporary kit left");

        SmbDepsEnvironment env;
        env.is_linux = [] { return true; };
        env.astra_build = [] { return std::optional<std::string>("1-8"); };
        env.resource_dir = [&] { return tmp / "res"; };
        // The tools are looked for under the separate root, because the dpkg wrapper set below
        // installs there.
        env.search_path = (target.root() / "opt/qvt-smbtools").string();
        env.temp_base = tmp / "work";
        env.dpkg_program = (target.wrapper_dir() / "dpkg").string();
        // This precondition gives the next check its meaning: with both tools present
        // ensure_smb_deps returns true without using the kit.
        c.expect(!_check_tools(env).first && !_check_tools(env).second, "tools missing at first");
        c.expect(ensure_smb_deps(env), "install from the script's kit");
        auto [mount_ok, smbclient_ok] = _check_tools(env);
        c.expect(mount_ok && smbclient_ok, "both tools installed");
        c.expect(no_work_folders(tmp / "work"), "working folder removed");
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
