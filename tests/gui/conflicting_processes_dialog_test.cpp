/*
 * Checks how a process is turned into one line of text, then drives the real dialog in a Tk
 * interpreter on a virtual display. The dialog call returns only once it has an answer, so each
 * scenario first arms a timer that polls from the event loop until the window is mapped and then
 * presses a button. The Tk part runs in a forked child, which reports its checks through the exit
 * code. The last scenario shows the dialog for a worker thread that gives up waiting.
 */
#include "gui/conflicting_processes_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "gui/tk/tk_bridge.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

TEST(ConflictingProcessesDialog, ProcessLines) {
  EXPECT_EQ(conflicting_process_line({4242, "dpkg", "--configure -a"}), "- PID 4242 | dpkg | --configure -a");
  // A missing PID, an empty name and empty details are replaced one by one, so the line keeps its
  // three fields.
  EXPECT_EQ(conflicting_process_line({std::nullopt, "", ""}), "- PID ? | ? | нет деталей");
}

// The open dialog's window, or empty while there is none.
std::string open_dialog() {
  TclResult children = tcl_call({"winfo", "children", "."});
  if (!children.ok) return "";
  for (const auto& word : std::vector<std::string>{children.value}) {
    // The name is matched by prefix and cut at the next space. In ".menu .conflicting_processes_1
    // .x" the match is at 6 and the space at 30, so 24 characters are taken. With no space after
    // it, substr stops at the end of the string.
    size_t at = word.find(".conflicting_processes_");
    if (at == std::string::npos) continue;
    std::string top = word.substr(at, word.find(' ', at) - at);
    // A window that exists but is not mapped yet counts as absent, so the polling goes on.
    TclResult mapped = tcl_call({"winfo", "ismapped", top});
    if (mapped.ok && mapped.value == "1") return top;
  }
  return "";
}

// Once the dialog is up, acts on it.
void when_conflict_dialog_open(std::function<void(const std::string& top)> act) {
  // Re-arms itself every 20 ms and hands `act` on by move, so it runs once. There is no limit
  // here; the child's 300 s timeout ends a wait for a dialog that does not come.
  ui_after(20, [act = std::move(act)]() mutable {
    std::string top = open_dialog();
    if (!top.empty())
      act(top);
    else
      when_conflict_dialog_open(std::move(act));
  });
}

// Invokes `button` once `flag` is set.
void click_when_set(const std::atomic<bool>& flag, const std::string& button) {
  // The timer keeps a reference to `flag`, which must outlive the polling; the button path is
  // copied.
  if (flag.load())
    tcl_call({button, "invoke"});
  else
    ui_after(20, [&flag, button] { click_when_set(flag, button); });
}

// Tk lives in a forked child whose working folder and HOME are a test folder,
// so a Tcl command smuggled in through a process's details would leave a file there.
TEST(ConflictingProcessesDialogThreads, ShowsTheListLiterallyAndReturnsTheAnswer) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(300);
  auto result = test::run_forked(
      [&] {
        test::ChildChecks checks;
        if (chdir(dir.path().c_str()) != 0) return 3;
        setenv("HOME", dir.path().c_str(), 1);
        std::string error;
        if (!tcl_init(&error) || !tk_init(&error)) {
          std::fprintf(stderr, "Tk: %s\n", error.c_str());
          return 2;
        }
        const std::vector<InstallationProcessInfo> processes = {{4242, "dpkg", "[exec touch pwned] $HOME"},
                                                                {std::nullopt, "", ""}};
        std::string shown, title, geometry, minsize;
        when_conflict_dialog_open([&](const std::string& top) {
          // A Tk text widget ends with a newline of its own; "end-1c" leaves it out, so the final
          // newline compared below is the dialog's.
          shown = tcl_call({top + ".body.processes", "get", "1.0", "end-1c"}).value;
          title = tcl_call({"wm", "title", top}).value;
          geometry = tcl_call({"wm", "geometry", top}).value;
          minsize = tcl_call({"wm", "minsize", top}).value;
          tcl_call({top + ".body.dont_ask", "invoke"});
          tcl_call({top + ".body.buttons.cancel", "invoke"});
        });
        ConflictDialogAnswer declined = show_conflicting_processes_dialog(processes);
        checks.expect(!declined.confirmed && declined.dont_ask, "Отмена with the box ticked");
        checks.expect(shown == "- PID 4242 | dpkg | [exec touch pwned] $HOME\n- PID ? | ? | нет деталей\n",
                      "list shown literally: " + shown);
        checks.expect(!std::filesystem::exists(dir / "pwned"), "no Tcl ran from the details");
        checks.expect(title == "Обнаружены конфликтующие процессы", "title: " + title);
        // Tk appends the position to the size, so the prefix alone is compared.
        checks.expect(geometry.rfind("760x420", 0) == 0, "default size: " + geometry);
        checks.expect(minsize == "680 360", "minimum size: " + minsize);

        when_conflict_dialog_open([](const std::string& top) { tcl_call({top + ".body.buttons.confirm", "invoke"}); });
        ConflictDialogAnswer confirmed = show_conflicting_processes_dialog(processes);
        checks.expect(confirmed.confirmed && !confirmed.dont_ask, "confirm button");

        when_conflict_dialog_open([](const std::string& top) {
          // Without a command argument `wm protocol` returns the registered handler, and calling
          // it stands in for the window manager's close button.
          TclResult close = tcl_call({"wm", "protocol", top, "WM_DELETE_WINDOW"});
          tcl_call({close.value});
        });
        ConflictDialogAnswer closed = show_conflicting_processes_dialog(processes);
        checks.expect(!closed.confirmed && !closed.dont_ask, "closing the window declines");

        // From a worker through run_on_ui_thread: unanswered in time, the worker
        // goes on; a click afterwards reaches nobody.
        std::atomic<bool> worker_done{false};
        bool timed_out = false;
        std::thread worker([&] {
          try {
            run_on_ui_thread([&] { show_conflicting_processes_dialog(processes); }, 0.2);
          } catch (const UiTimeoutError&) {
            timed_out = true;
          }
          worker_done.store(true);
        });
        when_conflict_dialog_open([&](const std::string& top) { click_when_set(worker_done, top + ".body.buttons.confirm"); });
        // The dialog is served by this thread, so it keeps pumping until the worker is done and
        // the late click has closed the window. `timed_out` is a plain bool and is read only after
        // the join.
        ui_run_until([&] { return worker_done.load() && open_dialog().empty(); });
        worker.join();
        checks.expect(timed_out, "the worker stopped waiting");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
