// The apt test kit itself: the guard, a repository apt accepts as a file:
// folder and over HTTP, signed and plain, and the Russian locale.
#include "support/apt/apt_kit.h"

#include <gtest/gtest.h>

#include "core/process/process_runner.h"
#include "support/apt/dpkg_root.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

// The guard stands first on PATH for the whole test program, before any test runs.
const fs::path installed_guard = apt_guard_dir();

// Splits each "NAME=value" at its first '=', so "A=b=c" sets A to "b=c". An entry without '='
// becomes a variable whose value is its own name, because npos + 1 wraps to 0. A name given twice
// keeps the later value.
SubprocessOptions with_env(const std::vector<std::string>& entries) {
  SubprocessOptions o;
  for (const auto& e : entries) o.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  o.timeout = std::chrono::minutes(3);
  return o;
}

TEST(AptKit, GuardRefusesAptOutsideTheSandboxAndItsConfigRoots) {
  ASSERT_FALSE(installed_guard.empty());
  SubprocessOptions plain;
  // Both variables are taken out of the child's environment, so nothing inherited from the test
  // program's own surroundings can make the guard let these commands through.
  plain.unset_env = {"APT_CONFIG", "QVT_IN_SANDBOX"};
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"apt-get", "update"}, {"apt", "list"}, {"dpkg", "-i", "x.deb"}, {"apt-cache", "policy"}}) {
    auto r = run_subprocess(argv, plain);
    EXPECT_EQ(r.exit_code, 100) << argv[0] << ": " << r.all();
    // apt-get itself also ends with 100 on an error, so the exit code alone does not show who
    // refused. The message on stderr does.
    EXPECT_NE(r.err.find("apt guard: refused"), std::string::npos) << r.err;
  }
  TempDir tmp;
  tmp.write("apt.conf", "Dir \"/\";\n");  // a config that is no test root
  plain.env["APT_CONFIG"] = (tmp / "apt.conf").string();
  EXPECT_EQ(run_subprocess({"apt-get", "check"}, plain).exit_code, 100);
  // Drops APT_CONFIG again; unset_env still holds, so the two queries below run with neither a
  // config nor the sandbox mark. They only print information, and the guard lets them pass.
  plain.env.clear();
  EXPECT_TRUE(run_subprocess({"dpkg", "--print-architecture"}, plain).ok());
  EXPECT_TRUE(run_subprocess({"apt-config", "dump"}, plain).ok());
}

TEST(AptKit, DebCarriesItsMaintainerScriptsAndTriggers) {
  TempDir tmp;
  DebSpec spec{.package = "qvt-kit-scripts", .depends = "qvt-kit-a"};
  spec.postinst = "#!/bin/sh\nexit 0\n";
  spec.prerm = "#!/bin/sh\nexit 1\n";
  spec.triggers = "interest qvt-kit-trigger\n";
  std::string error;
  const fs::path deb = build_deb(tmp / "out", spec, &error);
  ASSERT_FALSE(deb.empty()) << error;
  // Without a file name, dpkg-deb -I prints the list of control files together with the control
  // fields, so this one output can be searched for the script names as well as for the Depends
  // line.
  auto info = run_subprocess({"dpkg-deb", "-I", deb.string()});
  ASSERT_TRUE(info.ok()) << info.all();
  for (const char* part : {"postinst", "prerm", "triggers", "Depends: qvt-kit-a"})
    EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;
  // With a control file's name added, dpkg-deb -I prints just that file, which allows an exact
  // comparison of its content.
  auto triggers = run_subprocess({"dpkg-deb", "-I", deb.string(), "triggers"});
  EXPECT_EQ(triggers.out, "interest qvt-kit-trigger\n");
}

TEST(AptKit, RepositoriesWorkAsFileFoldersAndOverHttpSignedOrPlain) {
  TempDir tmp;
  AptRepoSpec plain_spec;
  plain_spec.packages = {{.package = "qvt-kit-a"}};
  std::string error;
  ASSERT_TRUE(make_apt_repository(tmp / "plain", plain_spec, &error)) << error;
  // Same package, other distribution name: policy output then shows "stable/main" or
  // "signed/main", which tells the two repositories apart.
  AptRepoSpec signed_spec = plain_spec;
  signed_spec.distribution = "signed";
  signed_spec.sign = true;
  ASSERT_TRUE(make_apt_repository(tmp / "signed", signed_spec, &error)) << error;
  HttpTestServer server;
  // Serves the same folder that is also listed as a file: source, so two repositories make three
  // sources.
  serve_folder(server, "/repo", tmp / "plain");

  AptConfigRoot apt(tmp / "root");
  const std::string key = apt_signing_keyring(&error).string();
  ASSERT_FALSE(key.empty()) << error;
  tmp.write("root/etc/apt/sources.list",
            "deb [trusted=yes] file:" + (tmp / "plain").string() + " stable main\n"
            "deb [signed-by=" + key + "] file://" + (tmp / "signed").string() + " signed main\n"
            "deb [trusted=yes] " + server.url("/repo") + " stable main\n");
  auto update = run_subprocess({"apt-get", "update"}, with_env({apt.env_entry()}));
  ASSERT_TRUE(update.ok()) << update.all();
  // apt-get update can succeed and still print warnings, so the output is searched for them as
  // well.
  EXPECT_EQ(update.all().find("W:"), std::string::npos) << update.all();
  auto policy = run_subprocess({"apt-cache", "policy", "qvt-kit-a"}, with_env({apt.env_entry()}));
  EXPECT_NE(policy.out.find("stable/main"), std::string::npos) << policy.all();
  EXPECT_NE(policy.out.find("signed/main"), std::string::npos) << policy.all();
  // "stable/main" above could come from the folder or from HTTP. Only the server's address shows
  // that the HTTP source was read too.
  EXPECT_NE(policy.out.find(server.url("/repo")), std::string::npos) << policy.all();
  // Nothing of this host's apt was read: the main list is the root's.
  EXPECT_EQ(policy.out.find("/var/lib/dpkg/status"), std::string::npos) << policy.all();
}

// Packages and indexes come from the kit's cache when made before: a pool
// whose package differs only in a file's content must still get its own index.
TEST(AptKit, RepositoryIndexFollowsThePoolThroughTheCache) {
  TempDir tmp;
  // Takes the 64 hex digits after the 8 characters of "SHA256: ", or an empty string when the
  // index has no such field. The first match is enough, since each index here describes one
  // package.
  auto sha256_field = [](const std::string& index) {
    const auto at = index.find("SHA256: ");
    return at == std::string::npos ? std::string() : index.substr(at + 8, 64);
  };
  std::string first_digest;
  int made = 0;
  // "one\n" and "two\n" have the same length, and name and version do not change either, so only
  // the content can tell the packages apart. The third round repeats the first to meet whatever
  // the cache kept from it.
  for (const char* content : {"one\n", "two\n", "one\n"}) {
    AptRepoSpec spec;
    spec.packages = {{.package = "qvt-kit-cached", .files = {{"usr/share/qvt-kit-cached/file", content}}}};
    // A new folder for each round (repo1, repo2, repo3), so an index left by an earlier round
    // cannot be read by mistake.
    const fs::path root = tmp / ("repo" + std::to_string(++made));
    std::string error;
    ASSERT_TRUE(make_apt_repository(root, spec, &error)) << error;
    const std::string index = TempDir::read(root / "dists/stable/main/binary-amd64/Packages");
    const auto deb_digest = run_subprocess({"sha256sum", (root / "pool/main/qvt-kit-cached_1.0_all.deb").string()});
    ASSERT_TRUE(deb_digest.ok()) << deb_digest.all();
    // The index must describe the package that really lies in its pool. sha256sum prints the file
    // name after the digest, hence the cut at 64 characters.
    EXPECT_EQ(sha256_field(index), deb_digest.out.substr(0, 64)) << content << index;
    // Round one stores its digest. Round two must differ from it, and round three must equal it,
    // so equal specs have to end in byte-identical packages.
    if (first_digest.empty()) first_digest = sha256_field(index);
    else EXPECT_EQ(sha256_field(index) == first_digest, std::string(content) == "one\n") << content;
  }
}

TEST(AptKit, RussianLocaleGivesAptRussianOutput) {
  std::string error;
  auto env = russian_locale_env(&error);
  // An empty environment means the locale could not be made on this machine; that is a skip, not a
  // failure.
  if (env.empty()) GTEST_SKIP() << "localedef: " << error;
  TempDir tmp;
  AptConfigRoot apt(tmp / "root");
  env.push_back(apt.env_entry());
  auto r = run_subprocess({"apt-get", "check"}, with_env(env));
  ASSERT_TRUE(r.ok()) << r.all();
  EXPECT_NE(r.all().find("Чтение списков пакетов"), std::string::npos) << r.all();
}

TEST(AptKit, RecorderReadsBothStreamsThroughOnePipeAndSplitsLikeTheRunner) {
  // One pipe keeps the order in which the child wrote to its two streams.
  auto r = record_output({"sh", "-c", "echo one; echo two >&2; printf 'three\\r50%%\\rfour\\r\\n\\n  five  \\n'"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.err, "");
  // A bare carriage return ends a line just as a newline does: "three\r50%\rfour\r\n" gives three
  // lines. The empty line is dropped, and "  five  " loses its trailing blanks but keeps the
  // leading ones.
  EXPECT_EQ(split_runner_lines(r.out), (std::vector<std::string>{"one", "two", "three", "50%", "four", "  five"}));
  EXPECT_TRUE(split_runner_lines("").empty());
  // Several carriage returns before a newline add no empty lines, and a last line without a
  // newline still counts.
  EXPECT_EQ(split_runner_lines("a\r\r\nb"), (std::vector<std::string>{"a", "b"}));
}

// A dpkg database of the test's own, reached by the runner's reduced
// environment through the wrappers; this machine's packages stay out of it.
TEST(AptKit, DpkgRootTakesPackagesFromTheRunnersReducedEnvironment) {
  QVT_REQUIRE_SANDBOX();
  TempDir tmp;
  DebSpec spec;
  spec.package = "qvt-kit-conf";
  spec.architecture = "amd64";
  spec.files = {{"etc/qvt/kit.conf", "x=1\n"}};
  spec.conffiles = {"/etc/qvt/kit.conf"};
  spec.control = {{"Multi-Arch", "same"}};
  std::string error;
  const fs::path deb = build_deb(tmp / "debs", spec, &error);
  ASSERT_FALSE(deb.empty()) << error;
  SandboxOptions options;
  // The package was built outside, so its folder must be shared for dpkg to find it inside the
  // sandbox.
  options.share = {tmp.path().string()};
  auto r = run_in_sandbox(
      [&]() {
        // The verdict leaves the sandbox as the body's return value and arrives as r.exit_code, so
        // failures are collected here instead of through EXPECT macros.
        ChildChecks checks;
        DpkgRoot root(tmp / "root", {"amd64", "i386"});
        checks.expect(root.add_foreign_architectures(), "i386 added");
        ::setenv("PATH", root.wrapped_path().c_str(), 1);
        ::unsetenv("APT_CONFIG");
        // The runner is given no options for the root. With APT_CONFIG unset, the wrappers on PATH
        // are its one way there, whereas the queries below use run_options().
        UniversalProcessRunner runner;
        checks.expect(runner.run_process({"dpkg", "-i", deb.string()}) == 0, "dpkg -i through the runner");
        // The doubled backslash hands dpkg-query a literal \n, which it turns into the line break
        // itself.
        auto query = run_subprocess({"dpkg-query", "-W", "-f", "${Package}:${Architecture} ${Status}\\n"},
                                    root.run_options());
        // Compares the whole output, so a single package of this machine showing up in the list
        // would fail it.
        checks.expect(query.out == "qvt-kit-conf:amd64 install ok installed\n", "the root holds only it: " + query.out);
        checks.expect(fs::exists(root.root() / "etc/qvt/kit.conf"), "unpacked into the root");
        checks.expect(!fs::exists("/etc/qvt/kit.conf"), "not into this machine");
        auto arches = run_subprocess({"dpkg", "--print-foreign-architectures"}, root.run_options());
        checks.expect(arches.out == "i386\n", "foreign: " + arches.out);
        auto check = run_subprocess({"apt-get", "check"}, root.run_options());
        checks.expect(check.ok(), "apt-get check in the root: " + check.all());
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt::test
