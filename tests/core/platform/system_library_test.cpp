/*
 * Checks that a library is found by its bare soname in system folders, then opened and searched
 * for symbols. A failed path search gives an empty string, while a failed open or symbol lookup
 * gives a null pointer and puts the requested name into the error text. The tests load real
 * libraries, which must be installed.
 */
#include "core/platform/system_library.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  // The size check comes first: with a shorter string the subtraction would wrap around and
  // compare would throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), std::string::npos, suffix) == 0;
}

TEST(SystemLibrary, FindsSonamesOnlyInSystemFolders) {
  for (const char* soname : {"libtcl8.6.so", "libtk8.6.so", "libcrypto.so.3"}) {
    const std::string path = system_library_path(soname);
    EXPECT_TRUE(starts_with(path, "/usr/lib/") || starts_with(path, "/lib/")) << soname << " -> " << path;
    // The added slash demands the whole file name, so a path ending in /xlibtk8.6.so would not
    // pass for libtk8.6.so.
    EXPECT_TRUE(ends_with(path, std::string("/") + soname)) << path;
  }
  struct Case {
    const char* name;
    const char* why;
  };
  for (const Case& c : {Case{"", "empty"}, Case{"/tmp/libtcl8.6.so", "absolute path"},
                        Case{"../tmp/libtcl8.6.so", "relative path"}, Case{"./libtk8.6.so", "relative path"},
                        Case{"libqvt-nonexistent.so.9", "not installed"}})
    EXPECT_EQ(system_library_path(c.name), "") << c.name << " (" << c.why << ")";
}

TEST(SystemLibrary, OpensAndResolvesOrSaysWhy) {
  std::string error;
  void* handle = open_system_library("libz.so.1", error);
  ASSERT_NE(handle, nullptr) << error;
  EXPECT_NE(system_library_symbol(handle, "zlibVersion", error), nullptr) << error;
  EXPECT_EQ(system_library_symbol(handle, "qvt_no_such_function", error), nullptr);
  EXPECT_NE(error.find("qvt_no_such_function"), std::string::npos) << error;

  error.clear();
  EXPECT_EQ(open_system_library("libqvt-nonexistent.so.9", error), nullptr);
  EXPECT_NE(error.find("libqvt-nonexistent.so.9"), std::string::npos) << error;
}

}  // namespace
}  // namespace qvt
