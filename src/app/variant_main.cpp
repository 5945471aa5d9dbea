// One executable per build variant; they differ only in this marker.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "release_key.h"
#include "runtime/console/console_mode.h"
#include "runtime/console_update_check.h"
#include "runtime/entry.h"
#include "runtime/gui_monitor.h"
#include "runtime/run_mode_hooks.h"
#include "updater/build_facts.h"

int main(int argc, char** argv) {
  // An executable built from here is the installed program, and trusts the
  // release key it was built with.
  qvt::set_runs_as_installed_executable(true);
  qvt::set_release_public_key_pem(QVT_RELEASE_PUBLIC_KEY_PEM);
  // --console runs the console pipeline; without it the program opens its main window.
  qvt::RunModeHooks hooks = qvt::get_run_mode_hooks();
  hooks.console_pipeline = [] { return qvt::run_console_mode(); };
  hooks.gui_launch = [] { return qvt::run_gui_monitor(); };
  hooks.console_update_check = [] { qvt::check_updates_console(); };
  qvt::set_run_mode_hooks(std::move(hooks));
#ifdef QVT_VARIANT_MARKER
  const int code = qvt::program_main(argc, argv, QVT_VARIANT_MARKER);
#else
  const int code = qvt::program_main(argc, argv, nullptr);
#endif
  // Worker threads are not waited for. The log files are closed by now, so the
  // process ends here, without the global destructors a running worker could
  // still meet.
  std::fflush(nullptr);
  std::_Exit(code);
}
