/*
 * Builds release folders on disk, signs them through outside programs, and prepares the two things
 * an updater under test consults: process-wide trust settings and a catalog naming a test source.
 * A release is written first and signed afterwards, since signing works on the finished folder.
 * Helpers that run a program return an empty string on success and the program's output otherwise,
 * so a test can compare the result with "".
 */
#include "support/peers/release_fixture.h"
#include "support/files/test_paths.h"

#include <fstream>
#include <sstream>

#include "core/base/catalog_json.h"
#include "release_key.h"
#include "support/process/subprocess.h"
#include "updater/build_facts.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace

// Both settings are process-wide. The destructor sets them to false and an empty key instead of
// restoring earlier values, so two of these scopes must not overlap: the first to end would switch
// off trust for the other.
TestReleaseTrust::TestReleaseTrust() {
  set_runs_as_installed_executable(true);
  set_release_public_key_pem(test_release_public_key());
}

TestReleaseTrust::~TestReleaseTrust() {
  set_runs_as_installed_executable(false);
  set_release_public_key_pem("");
}

std::string test_release_public_key() { return QVT_RELEASE_PUBLIC_KEY_PEM; }
fs::path test_release_private_key() { return test_build_dir() / "test-release-key" / "private.pem"; }

// The tag goes after the executable's own bytes, where the ELF loader ignores it, so the result
// still runs while differing from a copy with another tag.
std::string release_executable(const std::string& tag) {
  std::ifstream in(qvt::test::fake_qvt_path(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str() + tag;
}

bool write_catalog_with_http_source(const fs::path& astra_dir, const std::string& base_url, std::string& error) {
  const fs::path catalog = astra_dir / "Code" / "catalog";
  std::error_code ec;
  fs::create_directories(catalog, ec);
  fs::copy(test_source_dir() / "resources/Code/catalog", catalog,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "catalog copy: " + ec.message();
    return false;
  }
  std::ifstream in(catalog / "extern.dat", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, a parse failure gives a discarded value, which is not an object either,
  // so unreadable text and a wrong top-level type both end in the branch below.
  Json sources = Json::parse(text.str(), nullptr, false);
  if (!sources.is_object()) {
    error = "extern.dat is no JSON object";
    return false;
  }
  sources["update_sources"] = Json::array({{{"id", "test_http"},
                                             {"name", "Источник тест"},
                                             {"type", "http"},
                                             {"priority", 1},
                                             {"params", {{"base_url", base_url}}}}});
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // caller starts a reader.
  std::ofstream(catalog / "extern.dat", std::ios::trunc) << sources.dump(2);
  return true;
}

// The "=" belongs to the prefix: key "arg" takes "--min" from "arg=--min" but skips a line
// "args=x".
std::vector<std::string> record_values(const std::string& record, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  return out;
}

void write_release(const fs::path& dir, const std::string& version, const std::string& build_time,
                   const std::map<std::string, std::string>& files) {
  std::string manifest = "APP_VERSION = " + version + "\n";
  if (!build_time.empty()) manifest += "BUILD_TIME = " + build_time + "\n";
  write_file(dir / "Version.txt", manifest);
  fs::create_directories(dir / "VurIvaviz");
  for (const auto& [name, content] : files) write_file(dir / "VurIvaviz" / name, content);
}

std::string sign_release(const fs::path& dir, const fs::path& key) {
  const auto r = run_subprocess({std::string(qvt::test::test_source_dir().string()) + "/scripts/sign-release", dir.string(), key.string()});
  return r.ok() ? std::string() : r.all() + r.error;
}

std::string make_release_key(const fs::path& path) {
  const auto r = run_subprocess({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path.string()});
  return r.ok() ? std::string() : r.all() + r.error;
}

}  // namespace qvt::test
