#pragma once
// Where the tests find their build and source trees. Found at run time from
// the running program's own path (it lies inside the build tree, which holds
// CMakeCache.txt; the cache names the source tree), so no absolute path is
// compiled into a test and two checkouts share their compiled objects.
#include <filesystem>

namespace qvt::test {

const std::filesystem::path& test_build_dir();   // the CMake build tree
const std::filesystem::path& test_source_dir();  // the checkout
std::filesystem::path test_data_dir();           // tests/data of the checkout
std::filesystem::path test_bin_dir();            // the variant executables
std::filesystem::path test_only_bin_dir();       // test-only executables
std::filesystem::path resource_probe_path();     // an executable carrying the resources
std::filesystem::path fake_qvt_path();           // the stand-in for a release's executable
std::filesystem::path test_key_program();        // the full program trusting the test release key

}  // namespace qvt::test
