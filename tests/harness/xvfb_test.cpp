/*
 * Checks the X displays that tests draw on: two alive at once have different names, a requested
 * size reaches the server, and Tk can show a window. The size is read back through xdpyinfo, run
 * as a separate client. Tk runs in a forked child whose exit code tells how far it got: 1 for
 * loading or initialisation, 2 for a failed Tcl command, 3 for a window that is not viewable.
 */
#include "support/window/xvfb.h"

#include <gtest/gtest.h>

#include "gui/tk/tcl_tk_library.h"
#include "support/process/subprocess.h"

namespace qvt::test {
namespace {

TEST(Xvfb, GivesEachTestItsOwnDisplay) {
  QVT_XVFB_OR_SKIP(x);
  XvfbDisplay second;
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(second.display(), x.display());
  // Starting the second display leaves DISPLAY at the first one, so xdpyinfo below, run without
  // options, connects to x.
  EXPECT_EQ(std::getenv("DISPLAY"), x.display());
  auto r = run_subprocess({"xdpyinfo"});
  EXPECT_EQ(r.exit_code, 0) << r.all();
  EXPECT_NE(r.out.find("dimensions:    1280x1024"), std::string::npos) << r.out;
}

TEST(Xvfb, TakesAScreenSize) {
  for (const char* size : {"1920x1080", "1024x768"}) {
    XvfbDisplay display(std::string(size) + "x24");
    ASSERT_TRUE(display.ok()) << display.error();
    SubprocessOptions options;
    // Set for this command only; the test process keeps its own DISPLAY.
    options.env["DISPLAY"] = display.display();
    auto r = run_subprocess({"xdpyinfo"}, options);
    EXPECT_NE(r.out.find(std::string("dimensions:    ") + size + " pixels"), std::string::npos) << r.all();
  }
}

TEST(Xvfb, TkOpensAWindowOnIt) {
  QVT_XVFB_OR_SKIP(x);
  // In a child: Tk keeps per-process state that must not outlive the display.
  auto r = run_forked([] {
    std::string error;
    const TclFunctions* tcl = load_tcl_library(&error);
    // Tk is loaded only once Tcl is there; otherwise error keeps the message about Tcl.
    const TkFunctions* tk = tcl ? load_tk_library(&error) : nullptr;
    if (!tk) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    Tcl_Interp* interp = tcl->CreateInterp();
    // Tcl has to be initialised before Tk, whose initialisation creates the main window ".".
    if (tcl->Init(interp) != TCL_OK || tk->Init(interp) != TCL_OK) {
      std::fprintf(stderr, "%s\n", tcl->GetStringResult(interp));
      return 1;
    }
    // Each word becomes its own object, so Tcl does not parse them and no quoting is needed.
    auto eval = [&](std::vector<std::string> words) {
      std::vector<Tcl_Obj*> objv;
      for (const auto& w : words) objv.push_back(tcl->NewStringObj(w.c_str(), -1));
      return tcl->EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), 0) == TCL_OK;
    };
    // "update" handles the waiting events, so the window is mapped before its state is asked. The
    // last command leaves its answer as the interpreter's result, which is read next.
    if (!eval({"wm", "title", ".", "probe"}) || !eval({"update"}) || !eval({"winfo", "viewable", "."})) return 2;
    return std::string(tcl->GetStringResult(interp)) == "1" ? 0 : 3;
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt::test
