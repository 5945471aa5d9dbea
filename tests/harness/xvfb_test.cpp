#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <tk.h>

#include "support/subprocess.h"

namespace qvt::test {
namespace {

TEST(Xvfb, GivesEachTestItsOwnDisplay) {
  QVT_XVFB_OR_SKIP(x);
  XvfbDisplay second;
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(second.display(), x.display());
  EXPECT_EQ(std::getenv("DISPLAY"), x.display());
  auto r = run_subprocess({"xdpyinfo"});
  EXPECT_EQ(r.exit_code, 0) << r.all();
  EXPECT_NE(r.out.find("dimensions:    1280x1024"), std::string::npos) << r.out;
}

TEST(Xvfb, TkOpensAWindowOnIt) {
  QVT_XVFB_OR_SKIP(x);
  // In a child: Tk keeps per-process state that must not outlive the display.
  auto r = run_forked([] {
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
      std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
      return 1;
    }
    if (Tcl_Eval(interp, "wm title . probe; update; winfo viewable .") != TCL_OK) return 2;
    return std::string(Tcl_GetStringResult(interp)) == "1" ? 0 : 3;
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt::test
