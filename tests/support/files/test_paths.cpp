/*
 * Finds the build tree by climbing from the running executable to the nearest folder with a
 * CMakeCache.txt, then takes the source tree's path from that cache. Both results are
 * function-local statics, so each search runs once per process. The other paths are joined onto
 * these two without checking that they exist. A failed search prints its reason and aborts.
 */
#include "support/files/test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void lost(const std::string& what) {
  std::fprintf(stderr, "test paths: %s\n", what.c_str());
  std::abort();
}

fs::path find_build_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) lost("cannot read /proc/self/exe");
  for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt")) return dir;
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (dir == dir.root_path()) break;
  }
  lost("no CMakeCache.txt above " + self.string());
}

fs::path find_source_dir(const fs::path& build) {
  std::ifstream cache(build / "CMakeCache.txt");
  // A line `CMAKE_HOME_DIRECTORY:INTERNAL=/src/app` gives `/src/app`; the key must start the line.
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  lost("CMakeCache.txt in " + build.string() + " names no source tree");
}

}  // namespace

const fs::path& test_build_dir() {
  static const fs::path dir = find_build_dir();
  return dir;
}

const fs::path& test_source_dir() {
  static const fs::path dir = find_source_dir(test_build_dir());
  return dir;
}

fs::path test_data_dir() { return test_source_dir() / "tests" / "data"; }
fs::path test_bin_dir() { return test_build_dir() / "bin"; }
fs::path test_only_bin_dir() { return test_build_dir() / "test-bin"; }
fs::path resource_probe_path() { return test_build_dir() / "tests" / "qvt_resource_probe"; }
fs::path fake_qvt_path() { return test_only_bin_dir() / "fake_qvt"; }
fs::path test_key_program() { return test_only_bin_dir() / "test-key" / "QVT-Morvane"; }

}  // namespace qvt::test
