/*
 * Runs the host's `wineboot -i` in a throwaway sandbox that shares the prefix's parent folder, so
 * the finished prefix outlives the run. Both functions answer with a string: empty means success,
 * anything else is the reason.
 */
#include "support/machine/real_wine_prefix.h"

#include <chrono>
#include <cstdio>

#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"

namespace qvt::test {

namespace fs = std::filesystem;

std::string real_wine_unavailable_reason() {
  if (!fs::exists("/usr/bin/wineboot") || !fs::exists("/usr/bin/wineserver"))
    return "Wine is not installed (scripts/deps.sh)";
  const std::string sandbox = sandbox_unavailable_reason();
  return sandbox.empty() ? "" : "sandbox: " + sandbox;
}

std::string make_real_wine_prefix(const fs::path& prefix) {
  SandboxOptions options;
  // The parent is shared because the prefix may not exist yet: a shared path that cannot be opened
  // ends the sandbox setup.
  options.share = {prefix.parent_path().string()};
  options.env["WINEPREFIX"] = prefix.string();
  options.env["WINEDEBUG"] = "-all";
  options.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";  // no Mono or Gecko installer dialogs
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.timeout = std::chrono::minutes(20);  // wineboot takes under a minute on a busy machine
  const SubprocessResult r = run_in_sandbox(
      [] {
        SubprocessOptions wine;
        wine.timeout = std::chrono::minutes(10);
        const SubprocessResult boot = run_subprocess({"wineboot", "-i"}, wine);
        if (!boot.ok()) {
          std::fprintf(stderr, "wineboot -i: exit %d%s\n%s", boot.exit_code, boot.timed_out ? " (timed out)" : "",
                       boot.all().c_str());
          return 1;
        }
        // Wine saves the registry when its server ends: wait for that.
        run_subprocess({"wineserver", "-w"}, wine);
        // Reaching this only means that wineboot succeeded; the registry file is looked for after
        // the sandbox has ended.
        return 0;
      },
      options);
  if (!r.ok()) return "the real wineboot failed: " + r.error + r.all();
  // Looked up on the host side, which also proves that the prefix came out through the share.
  if (!fs::exists(prefix / "system.reg")) return "wineboot made no system.reg: " + r.all();
  return "";
}

}  // namespace qvt::test
