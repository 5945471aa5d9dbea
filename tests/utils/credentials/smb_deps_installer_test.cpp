// SMB client tools installer: the early answers on the host, and the real
// `dpkg -i` of a kit built with dpkg-deb inside the system sandbox.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/slots.h"
#include "support/apt_kit.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "utils/credentials/smb_deps_installer.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

bool no_work_folders(const fs::path& base) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename().string().rfind("qvt-deps-", 0) == 0) return false;
  return true;
}

using test::build_deb;

bool make_tar_gz(const fs::path& archive, const fs::path& dir) {
  fs::create_directories(archive.parent_path());
  return test::run_subprocess({"tar", "-czf", archive.string(), "-C", dir.string(), "."}).ok();
}

TEST(SmbDepsInstaller, NamesFromDebFilesAndDpkgList) {
  EXPECT_EQ(deb_package_name("cifs-utils_2%3a6.11-3.1_amd64.deb"), "cifs-utils");
  EXPECT_EQ(deb_package_name("plain.deb"), "plain.deb");
  const std::string list =
      "Desired=Unknown/Install/Remove/Purge/Hold\n"
      "||/ Name           Version      Architecture Description\n"
      "+++-==============-============-============-=================\n"
      "ii  libc6:amd64    2.36-9       amd64        GNU C Library\n"
      "rc  old-package    1.0          all          removed\n"
      "ii  samba-common   2:4.17       all          common files\n";
  EXPECT_EQ(installed_packages_from_dpkg_list(list), (std::vector<std::string>{"libc6", "samba-common"}));
}

TEST(SmbDepsInstaller, EarlyAnswersTouchNoKitAndLeaveNoFolder) {
  test::TempDir tmp;
  tmp.write("tools/mount.cifs", "#!/bin/sh\n", 0755);
  tmp.write("tools/smbclient", "#!/bin/sh\n", 0755);
  tmp.write("half/smbclient", "#!/bin/sh\n", 0755);
  fs::create_directories(tmp / "work");
  fs::create_directories(tmp / "kitsrc/sub");
  tmp.write("kitsrc/readme.txt", "no packages at the top level");
  tmp.write("kitsrc/sub/hidden_1.0_all.deb", "a package in a subfolder is ignored");
  ASSERT_TRUE(make_tar_gz(tmp / "res/PacketDeps/deps_astra_1-8.tar.gz", tmp / "kitsrc"));

  int resource_calls = 0;
  auto env_for = [&](const std::string& path, std::optional<std::string> build) {
    SmbDepsEnvironment env;
    env.is_linux = [] { return true; };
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
    testing::internal::CaptureStdout();
    const bool result = ensure_smb_deps(env_for(c.path, c.build));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(resource_calls, c.resource_calls) << c.what;
    EXPECT_NE(out.find("[DEBUG deps_installer] " + c.log), std::string::npos) << c.what << "\n" << out;
    EXPECT_TRUE(no_work_folders(tmp / "work")) << c.what;
  }
  SmbDepsEnvironment other;
  other.is_linux = [] { return false; };
  EXPECT_TRUE(ensure_smb_deps(other));
}

TEST(SmbDepsInstaller, InstallsMissingPackagesWithRealDpkgInSandbox) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  const fs::path good = tmp / "good", bad = tmp / "bad", scratch = tmp / "scratch";
  fs::create_directories(good);
  fs::create_directories(bad);
  ASSERT_TRUE(build_deb(good, scratch, "qvt-deps-a", {{"usr/share/qvt-deps-a/a.txt", "a"}},
                        "#!/bin/sh\necho installed >> /var/tmp/qvt-deps-a.count\n"));
  ASSERT_TRUE(build_deb(good, scratch, "qvt-deps-b",
                        {{"opt/qvt-smbtools/smbclient", "#!/bin/sh\nexit 0\n"},
                         {"opt/qvt-smbtools/mount.cifs", "#!/bin/sh\nexit 0\n"}}));
  ASSERT_TRUE(make_tar_gz(tmp / "res-good/PacketDeps/deps_astra_1-8.tar.gz", good));
  tmp.write("bad/qvt-deps-c_1.0_all.deb", "not a debian package");
  ASSERT_TRUE(make_tar_gz(tmp / "res-bad/PacketDeps/deps_astra_1-8.tar.gz", bad));
  fs::create_directories(tmp / "work");

  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  auto r = test::run_in_sandbox(
      [&]() -> int {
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
        checks.expect(lines == 1, "a not installed again: " + std::to_string(lines));
        auto [mount_ok, smbclient_ok] = _check_tools(env_for("res-good"));
        checks.expect(mount_ok && smbclient_ok, "tools found afterwards");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
