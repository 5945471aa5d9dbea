/*
 * Verifies that loading Tcl gives one fully resolved function table, and that Tk and X11 stay out
 * of the process until Tk is requested. The second part depends on what is already mapped, so it
 * runs in a forked child whose distinct exit codes tell which step failed.
 */
#include "gui/tk/tcl_tk_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gui/tk/tk_bridge.h"
#include "support/process/subprocess.h"

namespace qvt {
namespace {

TEST(TclTkLibrary, ResolvesEveryFunctionOfTheTable) {
  std::string error;
  const TclFunctions* tcl = load_tcl_library(&error);
  ASSERT_NE(tcl, nullptr) << error;
// The ASSERT above keeps a null table from being dereferenced; EXPECT here lets one run list every
// unresolved entry.
#define QVT_CHECK_RESOLVED(name) EXPECT_NE(tcl->name, nullptr) << "Tcl_" #name;
  QVT_TCL_FUNCTIONS(QVT_CHECK_RESOLVED)
#undef QVT_CHECK_RESOLVED
  EXPECT_EQ(load_tcl_library(), tcl) << "loaded once";
}

// Yields an empty string if the file cannot be opened, which the child then reports as 2, libtcl
// not found.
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
  if (r.exit_code == 77) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
