// Releases for the self-update tests: a release folder (Version.txt and the
// published executables under VurIvaviz), signed by scripts/sign-release with
// the build folder's throw-away key, whose public half the test binary trusts
// while a TestReleaseTrust is alive. The executables are fake_qvt with a tag
// appended, so every release's files differ and each records how it started.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qvt::test {

// The process runs as an installed executable and trusts the test release key
// for the scope.
class TestReleaseTrust {
 public:
  TestReleaseTrust();
  ~TestReleaseTrust();
  TestReleaseTrust(const TestReleaseTrust&) = delete;
  TestReleaseTrust& operator=(const TestReleaseTrust&) = delete;
};

std::string test_release_public_key();
std::filesystem::path test_release_private_key();

// fake_qvt's bytes followed by `tag`.
std::string release_executable(const std::string& tag);

// The values of `key` in a record fake_qvt wrote ("uid", "cwd", "parent",
// "arg", "env"), in their order.
std::vector<std::string> record_values(const std::string& record, const std::string& key);

// Writes <dir>/Version.txt ("APP_VERSION = <v>", "BUILD_TIME = <t>" when not
// empty) and <dir>/VurIvaviz/<name> for each file.
void write_release(const std::filesystem::path& dir, const std::string& version, const std::string& build_time,
                   const std::map<std::string, std::string>& files);

// Runs scripts/sign-release on `dir` with `key`; empty on success, else the
// script's output.
std::string sign_release(const std::filesystem::path& dir,
                         const std::filesystem::path& key = test_release_private_key());

// The shipped catalog copied into <astra_dir>/Code/catalog, where the program
// beside it reads it, with its update sources replaced by one HTTP source
// ("test_http") at `base_url`; false with `error`.
bool write_catalog_with_http_source(const std::filesystem::path& astra_dir, const std::string& base_url,
                                    std::string& error);

// A fresh Ed25519 private key at `path` (openssl genpkey); empty or the error.
std::string make_release_key(const std::filesystem::path& path);

}  // namespace qvt::test
