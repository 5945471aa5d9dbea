// The Programs tab on a whole test machine (support/machine/machine.h), driven as an
// operator drives it: rows ticked and buttons pressed by `event generate`,
// confirmations answered with a key. Real apt and dpkg work a local
// repository, the prefix handler makes a prefix with a fake Wine as the real
// user, archives come from the loopback HTTP server, and the ptrace setting
// meets a locked kernel (its value file read-only, sysctl refusing). The
// machine's network namespace rejects every outside address; the updater is
// also told the network is down, so repository readiness never looks beyond
// the machine. Tk test child inside the machine only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/flows/install.h"
#include "gui/tabs/programs/flows/reinstall.h"
#include "gui/tabs/programs/tab.h"
#include "handlers/archives/archive_download.h"
#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/peers/loopback_downloads.h"
#include "support/machine/machine.h"
#include "support/machine/sandbox.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"

namespace qvt::test {

// The fake Wine's folder inside the machine; its `bin/wine` marks Wine installed.
inline constexpr const char* SCENE_FAKE_WINE = "/opt/qvt-fakewine";

// What the machine is furnished with, on the host side: the repository, the
// folders the machine shares, and where the window keeps its files.
//
// The catalog: `wine` (installed: the fake), `prefix` ("~/Wine test") under
// it, `addon` (qvt-addon) under the prefix, the packages `demo` (qvt-demo),
// `slow` (qvt-slow: its preinst writes its pid to slow_pid() and waits while
// gate() exists; its prerm writes its pid to slow_removal_pid() and waits
// while removal_gate() exists), `tail` (qvt-tail), `absent` (no such package), the setting
// `ptrace_scope` over kernel_file(), and the archive a1, served by the
// loopback HTTP server (300000 bytes, trickled).
struct MachineScene {
  MachineScene();
  TempDir tmp;
  std::filesystem::path repo() const { return tmp / "repo"; }
  std::filesystem::path kernel_file() const { return tmp / "proc/ptrace_scope"; }
  std::filesystem::path gate() const { return tmp / "gate"; }
  std::filesystem::path slow_pid() const { return tmp / "slow.pid"; }
  std::filesystem::path removal_gate() const { return tmp / "removal-gate"; }
  std::filesystem::path slow_removal_pid() const { return tmp / "slow-removal.pid"; }
  std::filesystem::path reboots() const { return tmp / "reboots"; }  // reboot commands that ran
  // The window's folder; the archives lie in Kelmora/Pkg below it.
  std::filesystem::path window_dir() const { return tmp / "window"; }
  std::filesystem::path archive_file() const { return window_dir() / "Kelmora/Pkg/a1.tar.gz"; }
  AptRepoSpec spec;
};

// Where a window's statuses and panel went, caught as Tk runs the widget
// commands: a change between two looks is not missed.
struct SceneWatch {
  std::map<std::string, std::vector<std::string>> rows;  // item -> statuses in order
  std::vector<std::string> stages, colours;
  std::vector<double> bar;
  std::function<void(const std::string& item, const std::string& status)> on_status;
};
std::shared_ptr<SceneWatch> watch_window(Application& app, const std::vector<std::string>& items);

// True when `seen` holds `wanted` in this order (other values between).
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted);
std::string joined(const std::vector<std::string>& items);

// A left click in the middle of a cell, the pointer entering first.
void click_at(const std::string& widget, int x, int y);
// Ticks a row of the Programs tree with a click on its tick box; true when it is ticked then.
bool click_tick(Application& app, const std::string& item);
std::string state_of(const std::string& widget);  // "disabled" or "normal"

// The next confirmation as it was shown, answered with Return (OK) once its
// OK button has the focus, or with Escape when `yes` is false.
struct DialogRow {
  std::string item, parent, tags;
};
struct Confirmation {
  bool seen = false;
  std::string title, summary;
  std::vector<DialogRow> rows;
  std::map<std::string, std::string> tag_colours;  // the tree's tag -> -foreground
  // The listed row of `item`; nullptr when it is not listed.
  const DialogRow* row(const std::string& item) const;
};
std::shared_ptr<Confirmation> confirm_with_return(bool yes = true);

// Answers every message box with `answer` ("yes", "no") where it has that
// button, else "OK", and keeps what they said.
std::shared_ptr<std::vector<BoxSeen>> answer_boxes(const std::string& answer);

// The window inside the machine, with everything a scene needs.
struct SceneWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<HttpTestServer> server;
  std::unique_ptr<LoopbackDownloads> net;
  ArchiveDownloadHooks hooks;
  RecordedPauses pauses;
  std::unique_ptr<Application> app;
  WineInstallSeams seams;
  WineReinstallSeams reinstall_seams;

  std::string gui_log();
  bool logged(const std::string& part);
  // Unticks every row, ticks `items` with clicks, then clicks `button` once
  // it is enabled; false when a row would not tick.
  bool press(ChildChecks& c, const std::string& button, const std::vector<std::string>& items);
  bool install(ChildChecks& c, const std::vector<std::string>& items) {
    return press(c, app->wine_tab->install_wine_button, items);
  }
  // Handles events until the window is idle with one of `lines` in the execution log.
  bool completed_with(const std::vector<std::string>& lines);
  bool completed() {
    return completed_with({"[ERROR] Ошибка установки компонентов", "[OK] Установка компонентов завершена успешно"});
  }
  // Installs `items` through the window, as a scene's starting point, and
  // waits for the install to end; false (said in `c`) unless it succeeded.
  bool installed_first(ChildChecks& c, const std::vector<std::string>& items) {
    install(c, items);
    return c.expect(completed() && gui_log().find("[OK] Установка компонентов завершена успешно") != std::string::npos,
                    "installed first: " + gui_log());
  }
};

// Runs `body` on a fresh machine with the window open over the scene, the
// Programs tab shown.
void on_machine(MachineScene& s, const std::string& display,
                const std::function<void(ChildChecks&, Machine&, SceneWindow&)>& body);

}  // namespace qvt::test
