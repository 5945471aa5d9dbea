/*
 * Pins down how libtcl and libtk are found, bound and mapped into a process. Name lookup and the
 * function table are checked in the test process itself. The mapping check forks a child, which
 * reads /proc/self/maps before Tcl, after Tcl and after Tk, and sends its verdict back as an exit
 * code that the parent turns into a pass, a skip or a failure.
 */
#include "gui/tcl_tk_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gui/tk_bridge.h"
#include "support/subprocess.h"

namespace qvt {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(TclTkLibrary, FindsSonamesOnlyInSystemFolders) {
  for (const char* soname : {"libtcl8.6.so", "libtk8.6.so"}) {
    const std::string path = system_library_path(soname);
    EXPECT_TRUE(starts_with(path, "/usr/lib/") || starts_with(path, "/lib/")) << soname << " -> " << path;
    // The length check comes first because the subtraction is unsigned and would wrap for a
    // shorter path. For /lib/libtk8.6.so, 16 characters long, the last 11 are compared from index
    // 5.
    EXPECT_TRUE(path.size() > std::string(soname).size() &&
                path.compare(path.size() - std::string(soname).size(), std::string::npos, soname) == 0)
        << path;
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

TEST(TclTkLibrary, ResolvesEveryFunctionOfTheTable) {
  std::string error;
  const TclFunctions* tcl = load_tcl_library(&error);
  ASSERT_NE(tcl, nullptr) << error;
#define QVT_CHECK_RESOLVED(name) EXPECT_NE(tcl->name, nullptr) << "Tcl_" #name;
  QVT_TCL_FUNCTIONS(QVT_CHECK_RESOLVED)
#undef QVT_CHECK_RESOLVED
  EXPECT_EQ(load_tcl_library(), tcl) << "loaded once";
}

std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The interpreter alone maps libtcl but neither Tk nor X11; those come with
// Tk, and only then. In a child, so the check sees a process of its own.
TEST(TclTkLibrary, TkAndX11AreMappedOnlyWhenTkIsLoaded) {
  auto r = test::run_forked([] {
    const std::string before = own_maps();
    // A forked child inherits the parent's mappings, so Tk loaded by an earlier test would spoil
    // the check; 77 asks the parent to skip.
    if (before.find("libtk8.6") != std::string::npos) {
      std::fprintf(stderr, "Tk is already loaded in the test process\n");
      return 77;
    }
    std::string error;
    if (!tcl_init(&error)) {
      std::fprintf(stderr, "tcl_init: %s\n", error.c_str());
      return 1;
    }
    const std::string with_tcl = own_maps();
    if (with_tcl.find("/libtcl8.6.so") == std::string::npos) return 2;
    if (with_tcl.find("libtk8.6") != std::string::npos || with_tcl.find("libX11") != std::string::npos) return 3;
    if (!load_tk_library(&error)) {
      std::fprintf(stderr, "load_tk_library: %s\n", error.c_str());
      return 4;
    }
    const std::string with_tk = own_maps();
    if (with_tk.find("/libtk8.6.so") == std::string::npos || with_tk.find("libX11") == std::string::npos) return 5;
    return 0;
  });
  // Handled before the comparison with 0, since GTEST_SKIP returns from the test.
  if (r.exit_code == 77) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
