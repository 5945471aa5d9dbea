/*
 * Runs a test body in a forked child whose Tcl interpreter is already up, turns the body's checks
 * into the exit code, and lets that body turn the event loop until a condition holds.
 */
#include "support/window/tk_child.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "gui/tk/tk_bridge.h"
#include "support/window/offline_availability.h"

namespace qvt::test {

AvailabilitySources offline_availability() {
  AvailabilitySources offline;
  offline.network_available = [] { return false; };
  offline.probe_sources = [] { return std::map<std::string, bool>(); };
  return offline;
}

SubprocessResult run_tk_child(const std::function<void(ChildChecks&)>& body, bool with_tk) {
  SubprocessOptions options;
  options.timeout = std::chrono::seconds(300);
  return run_forked(
      [&] {
        std::string error;
        // Exit code 2 marks a toolkit that did not start; the body has not run then.
        if (!tcl_init(&error) || (with_tk && !tk_init(&error))) {
          std::fprintf(stderr, "Tk: %s\n", error.c_str());
          return 2;
        }
        // No window of a test reaches the shipped download sources.
        set_default_availability_sources(offline_availability());
        ChildChecks checks;
        body(checks);
        return checks.exit_code();
      },
      options);
}

bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeping only when no event was handled drains a backlog quickly and keeps an idle wait from
    // spinning.
    if (!ui_do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void drain_posted() {
  bool marker = false;
  post_to_ui([&] { marker = true; });
  pump_until([&] { return marker; });
}

std::string tk_value(const std::vector<std::string>& words) {
  TclResult r = tcl_call(words);
  // A failed command gives text rather than an empty value, so a comparison shows Tcl's own
  // message.
  return r.ok ? r.value : "<error: " + r.value + ">";
}

}  // namespace qvt::test
