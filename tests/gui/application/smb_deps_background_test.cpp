// The background install of the SMB client tools as the window shows it:
// root in the system sandbox with both tools hidden, a kit built with
// dpkg-deb and the shipped placeholder kit, the repositories buttons held
// meanwhile; and the cases in which nothing is visible.
#include "support/files/test_paths.h"
#include <gtest/gtest.h>

#include "gui/application/application.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"
#include "utils/credentials/smb_deps_installer.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// With -C and "." the archive holds the contents of `dir` at its root, without the directory's own
// path. tar does not create missing parents of the archive, so they are made first; false means
// that tar failed.
bool make_tar_gz(const fs::path& archive, const fs::path& dir) {
  fs::create_directories(archive.parent_path());
  return test::run_subprocess({"tar", "-czf", archive.string(), "-C", dir.string(), "."}).ok();
}

// Four stand-ins for the repositories tab's buttons, given to the window.
std::vector<std::string> stand_in_repos_buttons(Application& app) {
  std::vector<std::string> buttons;
  for (std::string* field : {&app.repos_tab->load_repos_button, &app.repos_tab->check_repos_button2,
                             &app.repos_tab->auto_check_repos_button, &app.repos_tab->update_repos_button}) {
    *field = ".repos_stand_in" + std::to_string(buttons.size());
    tcl_call({"button", *field, "-text", "x"});
    buttons.push_back(*field);
  }
  return buttons;
}

// Each state is followed by a space, the last one too, which is why the expected strings end in
// one.
std::string states(const std::vector<std::string>& buttons) {
  std::string out;
  for (const auto& b : buttons) out += tk_value({b, "cget", "-state"}) + " ";
  return out;
}

// Each case goes through the same path: start the install, check the window while it is under way,
// run the event loop until the in-progress flag falls, then check the outcome. The cases differ in
// the resource directory alone, and so in whether a usable kit is found.
TEST(SmbDepsBackground, InstallsFromTheKitAndReportsOnTheStageLine) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  const fs::path kit = tmp / "kit", scratch = tmp / "scratch";
  fs::create_directories(kit);
  // Both tools are scripts that just succeed. They land in /opt/qvt-smbtools, the one directory
  // named in search_path below, so they can be found there once the package is installed.
  ASSERT_TRUE(test::build_deb(kit, scratch, "qvt-smb-tools",
                              {{"opt/qvt-smbtools/smbclient", "#!/bin/sh\nexit 0\n"},
                               {"opt/qvt-smbtools/mount.cifs", "#!/bin/sh\nexit 0\n"}}));
  // The "1-8" in the archive name matches the build that astra_build reports below.
  ASSERT_TRUE(make_tar_gz(tmp / "res/PacketDeps/deps_astra_1-8.tar.gz", kit));
  fs::create_directories(tmp / "work");

  struct Case {
    const char* name;
    fs::path resources;
    std::string stage;
    std::string colour;
    bool missing_after;
  };
  const Case cases[] = {
      {"placeholder kit", qvt::test::test_source_dir() / "resources", "SMB-зависимости не установлены", "red", true},
      {"kit made by dpkg-deb", tmp / "res", "SMB-зависимости готовы", "green", false},
  };
  test::SandboxOptions options;
  // The kit, the work directory and the log directory are all under `tmp`, so the sandboxed
  // process needs access to it.
  options.share = {tmp.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "light";
  options.timeout = std::chrono::minutes(5);
  // One window per process: Tk does not come back after its main window.
  for (const auto& c : cases) {
    auto result = test::run_in_sandbox(
        [&]() -> int {
          ChildChecks checks;
          std::string error;
          // Without Tcl no window can be built, so the child ends here with the failed check in
          // its exit code.
          if (!checks.expect(tcl_init(&error), "Tcl: " + error)) return checks.exit_code();
          set_toolkit_loaded(true);
          auto logger = test::start_window_logger(tmp.path());
          ApplicationOptions window = test::window_options_in(tmp.path());
          // The platform answers are fixed, so the outcome does not depend on the system the test
          // runs on.
          window.smb_deps.is_linux = [] { return true; };
          window.smb_deps.astra_build = [] { return std::optional<std::string>("1-8"); };
          window.smb_deps.resource_dir = [res = c.resources] { return res; };
          window.smb_deps.search_path = "/opt/qvt-smbtools";
          window.smb_deps.temp_base = tmp / "work";
          Application app(std::move(window));
          const auto buttons = stand_in_repos_buttons(app);
          // The start call does its work only while the tools are marked missing, so the flag is
          // set before it.
          set_smb_deps_missing(true);
          app._start_background_smb_dependency_check();
          // The stage text, its colour and the button states are read before the test pumps any
          // events, so they must already be in place when the start call returns.
          const std::string stage = app.panel.wine_stage_label;
          checks.expect(tk_value({stage, "cget", "-text"}) == "Фоновая установка SMB-зависимостей...",
                        "stage while installing");
          checks.expect(tk_value({stage, "cget", "-foreground"}) == "orange", "orange");
          checks.expect(states(buttons) == "disabled disabled disabled disabled ", "buttons held: " + states(buttons));
          // Pumping, rather than just waiting, lets updates posted to the window be handled. The
          // checks that follow rely on the flag falling no sooner than the stage line and the
          // buttons have been updated.
          checks.expect(test::pump_until([&] { return !app._smb_deps_bg_in_progress.load(); }), "finished");
          checks.expect(tk_value({stage, "cget", "-text"}) == c.stage, tk_value({stage, "cget", "-text"}));
          checks.expect(tk_value({stage, "cget", "-foreground"}) == c.colour, "colour");
          checks.expect(states(buttons) == "normal normal normal normal ", "buttons back: " + states(buttons));
          checks.expect(smb_deps_missing() == c.missing_after, "missing flag");
          if (!c.missing_after) {
            // Asked inside the sandbox, since that is where the package was installed. dpkg gives
            // this status for a package that is unpacked and configured, not merely unpacked.
            auto status = test::run_subprocess({"dpkg-query", "-W", "-f=${Status}", "qvt-smb-tools"});
            checks.expect(status.out == "install ok installed", "installed by real dpkg: " + status.out);
          }
          return checks.exit_code();
        },
        options);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.all();
  }
}

// Not root, tools present, or an install already running: nothing visible.
TEST(SmbDepsBackground, NothingVisibleWithoutItsConditions) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  struct Case {
    const char* name;
    bool root;
    bool missing;
    bool running;
  };
  // Each case breaks one condition and keeps the other two: "not root" still has missing tools and
  // no running install, and "already running" has root and missing tools. A visible change
  // therefore points at the one check that let it through.
  for (const Case c : {Case{"not root", false, true, false}, Case{"tools present", true, false, false},
                       Case{"already running", true, true, true}}) {
    auto result = test::with_window("light", [&](ChildChecks& checks) {
      auto logger = test::start_window_logger(dir.path());
      ApplicationOptions options = test::window_options_in(dir.path());
      options.is_root = [root = c.root] { return root; };
      options.smb_deps.resource_dir = [] { return fs::path("/nonexistent"); };
      Application app(std::move(options));
      const auto buttons = stand_in_repos_buttons(app);
      set_smb_deps_missing(c.missing);
      // Set by hand to imitate an install under way; no worker stands behind it, so nothing will
      // clear it.
      app._smb_deps_bg_in_progress = c.running;
      // Counted after the window is built, so that lines logged during construction do not matter.
      const std::size_t lines = logger->get_analysis_buffer().size();
      app._start_background_smb_dependency_check();
      // Work the call might have posted is carried out first; otherwise the checks could pass
      // merely because an update was still waiting.
      test::drain_posted();
      // This is the stage line's text before any install, so it shows that the call returned
      // without touching the label.
      checks.expect(tk_value({app.panel.wine_stage_label, "cget", "-text"}) == "Ожидание...", "stage untouched");
      checks.expect(states(buttons) == "normal normal normal normal ", "buttons untouched");
      checks.expect(logger->get_analysis_buffer().size() == lines, "nothing logged");
    });
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.all();
  }
}

}  // namespace
}  // namespace qvt
